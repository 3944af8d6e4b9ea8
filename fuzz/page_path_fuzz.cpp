// The page-path rule: a query's "path" parameter, decoded, then accepted or
// refused by AppDirs::resolve_path.
// Properties: the decoded value is valid UTF-8; an accepted path names the
// file that the system would use (no NUL byte, which ends a path for every
// system call); that path, the text up to its first NUL, has no ".."
// component and lies inside the document or the cache directory (checked by
// the library's own lexical normalisation, not by the rule's code); and the
// accepted path comes back as the text the page sent (less a slash before a
// drive letter). Each input is judged against absolute directories and
// against relative ones (a relative HOME), which contain no absolute path.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "desktop/files/app_dirs.h"
#include "desktop/files/scheme.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace fs = std::filesystem;
using tessary_desktop_lib::files::AppDirs;

const AppDirs& absolute_dirs() {
  static const AppDirs d{"/home/u/.local/share/com.velmora.tessary.desktop",
                         "/home/u/.local/share/com.velmora.tessary.desktop/Documents",
                         "/home/u/.cache/com.velmora.tessary.desktop/Caches"};
  return d;
}

const AppDirs& relative_dirs() {
  static const AppDirs d{"home/.local/share/com.velmora.tessary.desktop",
                         "home/.local/share/com.velmora.tessary.desktop/Documents",
                         "home/.cache/com.velmora.tessary.desktop/Caches"};
  return d;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Whether `path` lies in `dir` or is `dir`, after lexical normalisation.
bool inside(const fs::path& path, const fs::path& dir) {
  fs::path p = path.lexically_normal(), d = dir.lexically_normal();
  return std::mismatch(d.begin(), d.end(), p.begin(), p.end()).first == d.end();
}

void check(const AppDirs& dirs, const std::string& param) {
  auto resolved = dirs.resolve_path(param);
  if (!resolved) return;
  const std::string& text = resolved->native();
  // What open(), mkdir(), unlink() ... would see.
  const fs::path seen = text.substr(0, text.find('\0'));
  for (const auto& part : seen) FUZZ_CHECK(part != "..");
  FUZZ_CHECK(inside(seen, dirs.documents) || inside(seen, dirs.caches));
  FUZZ_CHECK(seen.native() == text);
  FUZZ_CHECK(text == param || (param.size() >= 4 && param[2] == ':' && text == param.substr(1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  auto param = tessary_desktop_lib::files::query_param(query, "path");
  if (!param) return 0;
  FUZZ_CHECK(valid_utf8(*param));
  check(absolute_dirs(), *param);
  check(relative_dirs(), *param);
  return 0;
}
