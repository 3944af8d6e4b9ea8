// Bytes read as UTF-8 text: each maximal invalid sequence becomes U+FFFD,
// every valid character is copied unchanged.
#pragma once

#include <string>
#include <string_view>

namespace tessary_desktop_lib::files {

std::string lossy_utf8(std::string_view bytes);

}  // namespace tessary_desktop_lib::files
