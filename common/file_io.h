// Writing files without trusting what lies at their paths: every byte written
// or the error told, one flush behaviour, and opens that never wait on a FIFO
// or a device. Errors are errno values; `kNotRegularFile` (regular_file.h)
// stands for "something other than a regular file".
#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>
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

// ---- replacing a file through a temporary one ------------------------------
//
// A file that replaces its target whole is written at a temporary name in the
// target's directory, so that a rename puts it in place in one step: the
// usual name `target` + ".tmp", or, where something that may not be reused
// lies there, a fresh name `target` + ".tmp." + six letters or digits +
// ".tmp". Every such name ends in ".tmp", and what lies at the usual name is
// never removed, emptied or followed unless it is a leftover regular file of
// this user's own.

struct TemporaryFile {
  Fd fd;             // open for reading and writing, empty
  std::string path;  // the name it lies at
  int error = 0;     // 0 when made; else errno (nothing was made then)
};

// Makes the temporary file for replacing `target`, with `mode` (less the
// file-creation mask) when created. The usual name is taken when it is free
// or holds a regular file that this user owns, may read and write, and that
// has no other name (a hard link's other name would change with it); that
// file is emptied and reused. Whatever else lies there (a directory, a
// symbolic link, a FIFO, a socket, a device, someone else's file) is left as
// it is, and a fresh name is made with O_EXCL. Never waits on what lies at a
// name. Fails with the system's error when the directory takes no new file.
TemporaryFile open_temporary_file(const std::string& target, mode_t mode = 0666);

// The temporary files that replace_file calls are writing, for a program
// that may end before they are done: `abandon` removes every one of them
// and makes later calls fail with ECANCELED before they make another, so
// that nothing is left at a temporary name once it returns. A call that
// still runs then fails at its rename, leaving its target as it was.
// Thread-safe.
class TemporaryFiles {
 public:
  TemporaryFiles() = default;
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;

  void abandon();

  // open_temporary_file, noting the file made; ECANCELED once abandoned.
  TemporaryFile open(const std::string& target, mode_t mode);
  // The file at `path` has been renamed or removed by its writer.
  void forget(const std::string& path);

 private:
  std::mutex mu_;
  bool abandoned_ = false;           // guarded by mu_
  std::set<std::string> writing_;    // guarded by mu_
};

// Writes `bytes` to the temporary file of `target`, syncs it and renames it
// over `target`. A directory at `target` is refused with EISDIR before
// anything is made. On failure the temporary file is removed, the target is
// as it was, and the errno of the failing step is returned; else 0. The
// target's directory must exist. With `temporaries`, the temporary file is
// made through it, so that an ending program can remove it.
int replace_file(const std::string& target, std::string_view bytes, mode_t mode = 0666,
                 TemporaryFiles* temporaries = nullptr);

// An unnamed file in the directory `dir` (O_TMPFILE), open for reading and
// writing: it lies at no name, so a process that ends before naming it
// leaves nothing behind. Fails (EOPNOTSUPP, or EISDIR on old kernels) where
// the file system has no unnamed files.
OpenedFile open_unnamed_file(const std::string& dir, mode_t mode);

struct TemporaryName {
  std::string path;  // the name given
  int error = 0;     // 0, or errno
};

// Gives the unnamed file `fd` (from open_unnamed_file, in `target`'s
// directory) a temporary name for replacing `target`: the usual one when it
// is free, else a fresh one; nothing that lies at a name is touched.
TemporaryName name_temporary_file(int fd, const std::string& target);

// `name` less every trailing temporary suffix (".tmp", ".tmp.<six letters or
// digits>"): the temporary names of a target all give the target's result,
// so files whose results differ never share a temporary file.
std::string without_temporary_suffixes(std::string name);

}  // namespace tessary
