#include "desktop/files/app_dirs.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "desktop/files/fs_util.h"
#include "webview/paths.h"

namespace tessary_desktop_lib::files {
namespace {

// Components the way the platform splits a path: repeated separators count as
// one, "." and a trailing separator are ignored. An absolute path starts with
// the root "/" as a component of its own, so that a relative directory is
// never a prefix of an absolute path (a relative HOME gives relative
// directories, and "/home/x" is not "home/x").
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back(path.substr(0, 1));
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

bool starts_with(const std::vector<std::string_view>& path,
                 const std::vector<std::string_view>& dir) {
  return path.size() >= dir.size() && std::equal(dir.begin(), dir.end(), path.begin());
}

}  // namespace

tessary::Result<AppDirs> AppDirs::resolve(std::string_view bundle_id) {
  // Plain and absolute already (see webview/paths.h).
  auto root = webview::paths::data_dir(bundle_id);
  if (!root) return root.error();
  std::filesystem::path documents = std::filesystem::path(*root) / "Documents";

  auto cache = webview::paths::cache_dir(bundle_id);
  if (!cache) return cache.error();
  std::filesystem::path caches = std::filesystem::path(*cache) / "Caches";

  if (auto made = create_dir_all(documents); !made) return made.error();
  if (auto made = create_dir_all(caches); !made) return made.error();
  return AppDirs{std::filesystem::path(std::move(*root)), std::move(documents), std::move(caches)};
}

std::optional<std::filesystem::path> AppDirs::resolve_path(std::string_view page_path) const {
  std::string_view text = page_path;
  if (text.size() >= 4 && text[0] == '/' && text[2] == ':') text.remove_prefix(1);
  if (text.empty() || text[0] != '/') return std::nullopt;
  // System calls end a path at its first NUL byte, so "<documents>/..\0"
  // would reach the data directory although no component here is "..".
  if (text.find('\0') != std::string_view::npos) return std::nullopt;

  const auto parts = components(text);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return std::nullopt;
  if (starts_with(parts, components(documents.native())) ||
      starts_with(parts, components(caches.native()))) {
    return std::filesystem::path(std::string(text));
  }
  return std::nullopt;
}

std::string to_js_path(const std::filesystem::path& path) {
  std::string text = tessary::lossy_utf8(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace tessary_desktop_lib::files
