#include "desktop/files/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace tessary_desktop_lib::files {
namespace {

bool is_dir(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::filesystem::path dir_itself(const std::filesystem::path& path) {
  std::string_view s = path.native();
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.remove_suffix(1);
      continue;
    }
    break;
  }
  return std::string(s);
}

tessary::Status create_dir_all(const std::filesystem::path& path) {
  // mkdir("a/q/.") cannot make q: name the directory itself.
  const std::filesystem::path dir = dir_itself(path);
  if (dir.empty() || is_dir(dir)) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    // An ancestor is missing: make it, then try again.
    std::filesystem::path parent = parent_dir(dir);
    if (parent.empty()) return tessary::os_error(err);
    if (auto made = create_dir_all(parent); !made) return made;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    err = errno;
  }
  // Lost a race with another creator.
  if (err == EEXIST && is_dir(dir)) return {};
  return tessary::os_error(err);
}

std::filesystem::path parent_dir(const std::filesystem::path& path) {
  const std::filesystem::path itself = dir_itself(path);
  std::string_view s = itself.native();
  if (s == "/" || s == ".") return {};
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(s.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace tessary_desktop_lib::files
