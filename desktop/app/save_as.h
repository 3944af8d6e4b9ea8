// The save-as copy: a file from the page's directories to a place that the
// user picks in the system's save dialog. Runs on a runtime thread, which it
// blocks while the dialog (on the main thread) is open.
#pragma once

#include <string>

#include "common/result.h"
#include "webview/webview.h"

namespace tessary_desktop_lib::files {

// True when copied, false when the user cancelled, or the error text.
tessary::Result<bool> save_file_as(webview::AppHandle app, const std::string& path,
                                   const std::string& suggested_name, const std::string& extension);

}  // namespace tessary_desktop_lib::files
