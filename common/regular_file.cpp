#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/os_error.h"

namespace tessary {

RegularFile read_regular_file(const std::string& path, size_t limit) {
  RegularFile out;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
  }
  if (out.error != 0) {
    ::close(fd);
    return out;
  }

  // Sized from the file; one byte more sees the end in one call, or shows a
  // file above the limit. A file that grows meanwhile (or tells no size, as
  // some kernel files do) is read on until its end or past the limit.
  const size_t most = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  size_t len = 0;
  out.bytes.resize(std::min(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : size_t{4096}, most));
  for (;;) {
    if (len == out.bytes.size()) {
      if (len >= most) {
        out.error = EFBIG;
        break;
      }
      out.bytes.resize(std::min(len * 2, most));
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
  ::close(fd);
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
