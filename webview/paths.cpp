#include "webview/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/os_error.h"

namespace webview::paths {
namespace {

std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// `dir` absolute (a relative one taken against the working directory), with
// no "." or ".." component and no doubled or trailing separator. Worked out
// lexically, links kept: "x/../share" is "share" whatever x is. The page's
// paths that contain ".." are refused, so directories named through ".."
// would refuse the page its own files; and the single-instance guard locks
// the very directory that the store writes in.
tessary::Result<std::string> plain_absolute(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(dir, ec);
  if (ec) return tessary::os_error(ec.value());
  path = path.lexically_normal();
  if (path.native().size() > 1 && path.native().ends_with('/')) path = path.parent_path();
  return path.string();
}

// The XDG directory when its variable is absolute, else `fallback` under HOME.
tessary::Result<std::string> app_dir(const char* xdg_var, const char* fallback,
                                     std::string_view bundle_id) {
  std::filesystem::path base;
  if (auto xdg = absolute_env(xdg_var)) {
    base = *xdg;
  } else {
    auto home = home_dir();
    if (!home) return home.error();
    base = std::filesystem::path(*home) / fallback;
  }
  return plain_absolute(base / bundle_id);
}

}  // namespace

tessary::Result<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::string(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return tessary::os_error(rc);
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return tessary::Error{"no home directory found"};
    }
    return std::string(found->pw_dir);
  }
}

tessary::Result<std::string> data_dir(std::string_view bundle_id) {
  return app_dir("XDG_DATA_HOME", ".local/share", bundle_id);
}

tessary::Result<std::string> cache_dir(std::string_view bundle_id) {
  return app_dir("XDG_CACHE_HOME", ".cache", bundle_id);
}

tessary::Result<std::string> config_dir(std::string_view bundle_id) {
  return app_dir("XDG_CONFIG_HOME", ".config", bundle_id);
}

std::optional<std::string> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

}  // namespace webview::paths
