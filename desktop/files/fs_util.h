// Small file-system steps shared by the directories, the atomic write and the
// file scheme. Errors carry the system's text (see common/os_error.h).
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace tessary_desktop_lib::files {

// Creates `dir` with every missing ancestor. A directory that already exists
// is no error; new directories get 0777 less the file-creation mask. Trailing
// "." components name the directory they follow ("a/q/." makes q).
tessary::Status create_dir_all(const std::filesystem::path& dir);

// Removes the directory `dir` with everything below it, holding at most a
// few directory descriptors however deep the tree is (a tree thousands of
// levels deep is removed under the usual limit of 1024 descriptors, and
// concurrent requests keep theirs). Symbolic links are removed themselves and
// never followed, also when one replaces a directory meanwhile. A name that
// vanishes meanwhile is no error; any other failure stops the removal and is
// returned (what was removed by then stays removed).
tessary::Status remove_tree(const std::filesystem::path& dir);

// `path` less its trailing separators and trailing "." components: "a/b/./"
// and "a/b/." become "a/b"; "/" and "." stay.
std::filesystem::path dir_itself(const std::filesystem::path& path);

// The directory that holds `path`, read by components: trailing separators
// and "." components do not count, so "a/b/" and "a/b/." lie in "a" (where
// std::filesystem would say "a/b"). Empty for a single relative component
// and for "/".
std::filesystem::path parent_dir(const std::filesystem::path& path);

}  // namespace tessary_desktop_lib::files
