#include "desktop/app/save_as.h"

#include <locale.h>
#include <wctype.h>

#include <filesystem>

#include "common/os_error.h"
#include "desktop/files/app_dirs.h"

namespace tessary_desktop_lib::files {
namespace {

// Unicode upper-casing of the filter's display name (png gives PNG), with
// the case tables of the C.UTF-8 locale whatever the process's locale is.
std::string upper(const std::string& text) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > text.size()) {  // not UTF-8: keep the byte
      out += text[i++];
      continue;
    }
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (utf8) cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
    else if (cp >= 'a' && cp <= 'z') cp -= 32;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    i += len;
  }
  return out;
}

}  // namespace

tessary::Result<bool> save_file_as(webview::AppHandle app, const std::string& path,
                                   const std::string& suggested_name, const std::string& extension) {
  auto dirs = app.state<const AppDirs>();
  auto source = dirs->resolve_path(path);
  if (!source) return tessary::Error{"path outside the app directories"};

  std::optional<webview::AppHandle::FileFilter> filter;
  if (!extension.empty()) filter = webview::AppHandle::FileFilter{upper(extension), {extension}};
  auto chosen = app.save_dialog(suggested_name, filter);
  if (!chosen) return chosen.error();
  if (!*chosen) return false;

  const std::string& target = **chosen;
  std::error_code ec;
  std::filesystem::copy_file(*source, target, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return tessary::Error{"copy to " + target + ": " + tessary::os_error_text(ec.value())};
  return true;
}

}  // namespace tessary_desktop_lib::files
