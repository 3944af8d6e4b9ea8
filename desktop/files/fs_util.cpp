#include "desktop/files/fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/os_error.h"

namespace tessary_desktop_lib::files {
namespace {

bool is_dir(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Directories open at once while removing a tree: the deepest ones of the
// walk. A directory above them is opened again, through "..", when the walk
// comes back to it.
constexpr size_t kOpenDirs = 16;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// One directory on the way from the top of the tree to where the walk is.
struct Level {
  std::string name;  // its name in the level above; empty for the top
  dev_t dev = 0;     // its identity, checked when it is opened again
  ino_t ino = 0;
  DirStream dir;     // open while among the deepest kOpenDirs levels
};

// Takes an open directory descriptor into a level; 0 or errno.
int enter(int fd, std::string name, std::vector<Level>& levels) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  DirStream dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  levels.push_back(Level{std::move(name), st.st_dev, st.st_ino, std::move(dir)});
  // Only the deepest levels stay open.
  if (levels.size() > kOpenDirs) levels[levels.size() - 1 - kOpenDirs].dir.reset();
  return 0;
}

// Opens the level above the deepest one again, through the deepest one's
// "..", and checks that it is the directory it was: one moved away meanwhile
// would lead elsewhere.
int reopen_parent(std::vector<Level>& levels) {
  Level& parent = levels[levels.size() - 2];
  const int fd = ::openat(::dirfd(levels.back().dir.get()), "..", kDirFlags);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
    ::close(fd);
    return ENOENT;
  }
  parent.dir.reset(::fdopendir(fd));
  if (!parent.dir) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  return 0;
}

// Removes one entry that is not a directory, or descends into a directory;
// 0 or errno.
int remove_or_enter(std::vector<Level>& levels, const dirent& entry) {
  const int at = ::dirfd(levels.back().dir.get());
  bool is_dir = entry.d_type == DT_DIR;
  if (entry.d_type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(at, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    is_dir = S_ISDIR(st.st_mode);
  }
  if (!is_dir) {
    if (::unlinkat(at, entry.d_name, 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  // O_NOFOLLOW: a directory replaced by a link meanwhile is not followed.
  const int fd = ::openat(at, entry.d_name, kDirFlags);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    if (errno != ELOOP && errno != ENOTDIR) return errno;
    // No longer a directory: removed as what it is now.
    if (::unlinkat(at, entry.d_name, 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  return enter(fd, entry.d_name, levels);
}

}  // namespace

tessary::Status remove_tree(const std::filesystem::path& top) {
  std::vector<Level> levels;
  const int fd = ::open(top.c_str(), kDirFlags);
  if (fd < 0) return errno == ENOENT ? tessary::Status() : tessary::os_error(errno);
  if (int err = enter(fd, {}, levels)) return tessary::os_error(err);

  while (!levels.empty()) {
    errno = 0;
    const dirent* entry = ::readdir(levels.back().dir.get());
    if (entry == nullptr) {
      if (errno != 0) return tessary::os_error(errno);
      // Emptied: remove it from the level above, opened again if need be.
      if (levels.size() == 1) break;
      if (!levels[levels.size() - 2].dir) {
        if (int err = reopen_parent(levels)) return tessary::os_error(err);
      }
      const std::string name = std::move(levels.back().name);
      levels.pop_back();
      if (::unlinkat(::dirfd(levels.back().dir.get()), name.c_str(), AT_REMOVEDIR) != 0 &&
          errno != ENOENT) {
        return tessary::os_error(errno);
      }
      continue;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (int err = remove_or_enter(levels, *entry)) return tessary::os_error(err);
  }
  levels.clear();
  if (::rmdir(top.c_str()) != 0 && errno != ENOENT) return tessary::os_error(errno);
  return {};
}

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
