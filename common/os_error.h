// The operating system's error as a text: its description, then " (os error N)".
#pragma once

#include <cerrno>
#include <string.h>

#include <string>

#include "common/result.h"

namespace tessary {

inline std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

inline Error os_error(int err = errno) { return Error{os_error_text(err)}; }

}  // namespace tessary
