// Reading a file that the program keeps for itself (the store, the window
// placements) without trusting what lies at its path: whatever is there is
// read at once or refused at once, never waited on.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace tessary {

// The error of a path that names neither a regular file nor a directory (a
// FIFO, a socket, a device); errno has no value for it.
inline constexpr int kNotRegularFile = -1;

struct RegularFile {
  std::string bytes;
  // 0 when read; else the errno of the step that failed (ENOENT for a missing
  // file, EISDIR for a directory, EFBIG for a file above the limit, ENOMEM
  // for one that memory cannot hold), or kNotRegularFile.
  int error = 0;
};

// The whole content of the regular file at `path`, of at most `limit` bytes.
// It is opened without blocking, so that a FIFO cannot hold the caller, and
// its kind is checked on the open descriptor before anything is read. A file
// larger than the machine's memory and swap is refused before any memory is
// taken; a failed allocation is an error too. Throws nothing.
RegularFile read_regular_file(const std::string& path,
                              size_t limit = std::numeric_limits<size_t>::max());

// The text of a `RegularFile::error`: the system's description and number
// (see os_error.h), or "not a regular file".
std::string read_error_text(int error);

}  // namespace tessary
