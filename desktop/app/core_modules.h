// The shell's nine core modules as the page may call them: read-only window,
// webview and application queries answered from the shell, toggling the
// maximised state and the developer tools, and the path helpers. Menus, tray
// and images have nothing to act on in this host.
#pragma once

#include "webview/webview.h"

namespace tessary_desktop_lib {

void register_core_modules(webview::Builder& builder);

}  // namespace tessary_desktop_lib
