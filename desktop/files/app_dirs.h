// The application's per-user directories and the one rule that decides which
// page paths the host may touch.
//
// `AppDirs` is built once by `AppDirs::resolve` during setup and is read-only
// afterwards, so any thread may read it without a lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tessary_desktop_lib {
namespace files {

struct AppDirs {
  std::filesystem::path root;       // data directory: kv.json, logs; never reachable by the page
  std::filesystem::path documents;  // root/Documents: the page's lasting files
  std::filesystem::path caches;     // <cache dir>/Caches: the page's passing files

  // Works out the directories for `bundle_id` through the shell's path
  // resolver and creates `documents` and `caches` (and so `root`). The three
  // come back in the resolver's absolute, plain form (a relative HOME taken
  // against the working directory, "." and ".." worked out lexically, links
  // kept), so that the forms the page is given pass `resolve_path`. The error
  // is the resolver's or the system's text; when `documents` cannot be made,
  // `caches` is not attempted.
  static tessary::Result<AppDirs> resolve(std::string_view bundle_id);

  // The file-system path for a page path, or none when the page may not use
  // it. Accepted are absolute paths whose components (ignoring empty and "."
  // ones) start with all components of `documents` or of `caches`, with no
  // ".." anywhere and no NUL byte (the system would cut the path there). A
  // relative directory contains no absolute path. A leading "/" before a
  // drive letter ("/C:/x") is dropped first; on Linux that leaves a relative
  // path, which is refused. The file
  // system is not consulted. An accepted path comes back as given, doubled
  // slashes and "." components included.
  std::optional<std::filesystem::path> resolve_path(std::string_view page_path) const;
};

// The page's form of a file-system path: its bytes as UTF-8 (invalid
// sequences become U+FFFD) with every "\" turned into "/".
std::string to_js_path(const std::filesystem::path& path);

}  // namespace files

using files::AppDirs;

}  // namespace tessary_desktop_lib
