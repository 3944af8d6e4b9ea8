#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/regular_file.h"

namespace tessary {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(release());
  return rc != 0 && errno != EINTR ? errno : 0;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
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

OpenedFile open_regular_file(const std::string& path, int flags, mode_t mode) {
  OpenedFile out;
  out.fd = Fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!out.fd.valid()) {
    // A FIFO without a reader, or a socket, refuses a non-blocking open for
    // writing with ENXIO.
    out.error = errno == ENXIO ? kNotRegularFile : errno;
    return out;
  }
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0) {
    out.error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    out.error = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
  }
  if (out.error != 0) out.fd.reset();
  return out;
}

OpenedFile open_temporary_file(const std::string& path, mode_t mode) {
  // A link there is not followed: the bytes would land wherever it leads, and
  // the rename would then put the link itself in the target's place.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
  OpenedFile file = open_regular_file(path, kFlags, mode);
  if (file.error != kNotRegularFile && file.error != ELOOP) return file;
  ::unlink(path.c_str());  // a failure shows in the open below
  return open_regular_file(path, kFlags | O_EXCL, mode);
}

}  // namespace tessary
