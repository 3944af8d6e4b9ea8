/*
 * Copies a file from the app's directories to a place picked in the save dialog: the path is
 * resolved first, a filter is built from the extension, the dialog's answer decides between cancel
 * and copy, and an existing target is overwritten.
 */
#include "desktop/app/save_as.h"

#include <filesystem>

#include "common/os_error.h"
#include "common/text.h"
#include "desktop/files/app_dirs.h"

namespace tessary_desktop_lib::files {

tessary::Result<bool> save_file_as(webview::AppHandle app, const std::string& path,
                                   const std::string& suggested_name, const std::string& extension) {
  auto dirs = app.state<const AppDirs>();
  auto source = dirs->resolve_path(path);
  // resolve_path gives nothing for a path outside the app directories, so the dialog never opens
  // for it.
  if (!source) return tessary::Error{"path outside the app directories"};

  std::optional<webview::AppHandle::FileFilter> filter;
  // For extension "png" the filter is named "PNG" and matches "png"; with no extension the dialog
  // gets no filter.
  if (!extension.empty()) filter = webview::AppHandle::FileFilter{tessary::unicode_upper(extension), {extension}};
  auto chosen = app.save_dialog(suggested_name, filter);
  if (!chosen) return chosen.error();
  // An empty choice means the user cancelled, which is not an error.
  if (!*chosen) return false;

  const std::string& target = **chosen;
  std::error_code ec;
  std::filesystem::copy_file(*source, target, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return tessary::Error{"copy to " + target + ": " + tessary::os_error_text(ec.value())};
  return true;
}

}  // namespace tessary_desktop_lib::files
