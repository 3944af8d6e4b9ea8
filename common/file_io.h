// Writing files without trusting what lies at their paths: every byte written
// or the error told, one flush behaviour, and opens that never wait on a FIFO
// or a device. Errors are errno values; `kNotRegularFile` (regular_file.h)
// stands for "something other than a regular file".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tessary {

// An owned file descriptor, closed when the object goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  // Closes now; 0, or the errno of a close that reported a failure (a file
  // system that writes back late may report a failed write only here). An
  // interrupted close has closed the descriptor all the same and counts as
  // success.
  int close();

 private:
  int fd_;
};

// Writes every byte of `bytes` to `fd`, continuing after short and
// interrupted writes. 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

// Flushes the file's data and metadata to the storage device (fsync). A call
// interrupted by a signal is repeated. 0, or the errno of the failure.
int sync_file(int fd);

struct OpenedFile {
  Fd fd;
  int error = 0;  // 0 when opened; else errno, or kNotRegularFile
};

// Opens the regular file at `path` with `flags` (O_WRONLY, O_APPEND, O_CREAT,
// ...; O_NONBLOCK, O_NOCTTY and O_CLOEXEC are added) without waiting on what
// lies there: a FIFO without a reader refuses at once instead of holding the
// caller until one comes, and anything but a regular file (a FIFO with a
// reader, a device, a socket) is refused as `kNotRegularFile` before a byte
// is written. O_NONBLOCK has no effect on a regular file.
OpenedFile open_regular_file(const std::string& path, int flags, mode_t mode = 0666);

// Opens the temporary file `path`, whose name belongs to the caller's write,
// for writing, emptied, creating it with `mode` (less the file-creation mask)
// when missing. Anything but a regular file at the name (a symbolic link, a
// FIFO, a socket) is removed and a fresh file made in its place: a link would
// lead the bytes elsewhere, and opening a FIFO there would wait for a reader
// for good.
OpenedFile open_temporary_file(const std::string& path, mode_t mode = 0666);

}  // namespace tessary
