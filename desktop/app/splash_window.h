// The splash window, its watchdog thread and the one-time reveal of "main".
#pragma once

#include <string>

#include "common/result.h"
#include "webview/webview.h"

namespace tessary_desktop_lib {

// Builds "splash" and starts the watchdog. Main thread.
tessary::Status show_splash(webview::AppHandle app, const std::string& version);

// Shows and focuses "main" and closes "splash", at most once per run.
void reveal_app(webview::AppHandle app);

}  // namespace tessary_desktop_lib
