// The background update check, wired to the shell.
#pragma once

#include "common/result.h"
#include "webview/webview.h"

namespace tessary_desktop_lib::updater {

// Starts the detached updater thread (no name, default stack) and returns at
// once: 4 s later, one check and, when a newer version exists, the prompt,
// the install and the restart. The thread owns its copy of `app`. Main thread;
// expects the `HostConfig` and the `kv::Store` to be registered already.
// Fails with "failed to spawn thread: <system error>" when the system refuses
// the thread.
tessary::Status spawn(webview::AppHandle app);

}  // namespace tessary_desktop_lib::updater
