#include "desktop/files/write_atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/os_error.h"
#include "desktop/files/fs_util.h"

namespace tessary_desktop_lib::files {
namespace {

// Writes every byte, continuing after short and interrupted writes.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Writes, syncs and renames; returns 0 or the failing step's errno. The file
// stays open across the rename; the caller closes it.
int fill_and_rename(int fd, std::string_view bytes, const std::string& tmp,
                    const std::filesystem::path& target) {
  if (int err = write_all(fd, bytes)) return err;
  if (int err = sync_file(fd)) return err;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return errno;
  return 0;
}

// Opens the temporary file for writing, emptied. Anything but a regular file
// at its name (a FIFO, a socket) is removed and a fresh file made in its
// place: the name belongs to the write, and opening a FIFO there would wait
// for a reader for good (O_NONBLOCK refuses it at once, and has no effect on
// a regular file).
int open_temp(const std::string& tmp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), kFlags, 0666);
  if (fd < 0 && errno != ENXIO) return -1;
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    ::close(fd);
  }
  ::unlink(tmp.c_str());  // a failure shows in the open below
  return ::open(tmp.c_str(), kFlags | O_EXCL, 0666);
}

}  // namespace

tessary::Status write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  // The system would read such a path only up to the NUL and write another
  // file than the one named.
  if (target.native().find('\0') != std::string::npos) return tessary::os_error(EINVAL);
  if (auto made = create_dir_all(parent_dir(target)); !made) return made;
  const std::string tmp = target.native() + ".tmp";

  int err = 0;
  int fd = open_temp(tmp);
  if (fd < 0) {
    err = errno;
  } else {
    err = fill_and_rename(fd, bytes, tmp, target);
    ::close(fd);
  }
  if (err != 0) {
    ::unlink(tmp.c_str());  // may find nothing, or fail: the error to report is err
    return tessary::os_error(err);
  }
  return {};
}

}  // namespace tessary_desktop_lib::files
