// The background update check, wired to the shell.
#pragma once

#include "webview/webview.h"

namespace tessary_desktop_lib::updater {

// Starts the detached updater thread: 4 s later, one check and, when a newer
// version exists, the prompt, install and restart. Main thread.
void spawn(webview::AppHandle app);

}  // namespace tessary_desktop_lib::updater
