// The shell's path resolver on Linux: the user's home directory and the
// per-application directories, named after the bundle identifier.
//
// Each XDG_* variable counts only when it holds an absolute path; otherwise
// the directory lies under the home directory. The home directory is $HOME
// when it is set and not empty, else the account's entry in the user
// database. The three per-application directories come back absolute and
// plain: a relative one (a relative HOME) is taken against the working
// directory, and "." and ".." components (XDG_DATA_HOME=/tmp/x/../share) are
// worked out lexically, links kept, so that every user of a directory names
// it alike. Nothing is created here. Safe to call from any thread, but the
// environment and the working directory must not be changed meanwhile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace webview::paths {

// $HOME, or the home directory of the current user's account.
tessary::Result<std::string> home_dir();

// $XDG_DATA_HOME/<bundle_id>, else $HOME/.local/share/<bundle_id>.
tessary::Result<std::string> data_dir(std::string_view bundle_id);

// $XDG_CACHE_HOME/<bundle_id>, else $HOME/.cache/<bundle_id>.
tessary::Result<std::string> cache_dir(std::string_view bundle_id);

// $XDG_CONFIG_HOME/<bundle_id>, else $HOME/.config/<bundle_id>.
tessary::Result<std::string> config_dir(std::string_view bundle_id);

// $XDG_RUNTIME_DIR when it is an absolute path, else none.
std::optional<std::string> runtime_dir();

}  // namespace webview::paths
