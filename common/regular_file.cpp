#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "common/file_io.h"
#include "common/os_error.h"

namespace tessary {
namespace {

// Memory and swap together: a file larger than that can never be held whole.
// The allocator may not say so itself: where the system promises memory
// freely (overcommit), a 1 TiB buffer is granted, and filling it would end
// in the out-of-memory killer instead of an error.
unsigned long long memory_and_swap() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return ~0ull;
  return (static_cast<unsigned long long>(info.totalram) + info.totalswap) * info.mem_unit;
}

// Grows `bytes` to `size`; false when no memory is left for it.
bool grow(std::string& bytes, size_t size) {
  try {
    bytes.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return false;
}

}  // namespace

RegularFile read_regular_file(const std::string& path, size_t limit) {
  RegularFile out;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const Fd owned(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const int fd = owned.get();
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    out.error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    out.error = kNotRegularFile;
  } else if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > limit) {
    out.error = EFBIG;
  } else if (static_cast<unsigned long long>(st.st_size) > memory_and_swap()) {
    out.error = ENOMEM;
  }
  if (out.error != 0) return out;

  // Sized from the file; one byte more sees the end in one call, or shows a
  // file above the limit. A file that grows meanwhile (or tells no size, as
  // some kernel files do) is read on until its end or past the limit.
  const size_t most = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  size_t len = 0;
  if (!grow(out.bytes, std::min(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : size_t{4096}, most))) {
    out.error = ENOMEM;
  }
  while (out.error == 0) {
    if (len == out.bytes.size()) {
      if (len >= most) {
        out.error = EFBIG;
        break;
      }
      if (!grow(out.bytes, std::min(len * 2, most))) {
        out.error = ENOMEM;
        break;
      }
    }
    const ssize_t n = ::read(fd, out.bytes.data() + len, out.bytes.size() - len);
    if (n > 0) {
      len += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      out.error = errno;
      break;
    }
  }
  if (out.error != 0) {
    out.bytes = std::string();
  } else {
    out.bytes.resize(len);
  }
  return out;
}

std::string read_error_text(int error) {
  return error == kNotRegularFile ? "not a regular file" : os_error_text(error);
}

}  // namespace tessary
