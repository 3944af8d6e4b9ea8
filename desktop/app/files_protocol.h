// The `tessary-fs` scheme's adapter to the shell: one new thread per request.
#pragma once

#include "webview/webview.h"

namespace tessary_desktop_lib::files {

// Called by the shell on the main thread for each request; returns at once.
// The request's thread answers exactly once; whatever escapes the handler
// becomes that request's 500, and no exception leaves the thread.
// Requests from a page that is not the application's own are answered 403
// before anything else, so a remote page that ends up in a window cannot
// reach the user's files.
void protocol(webview::AppHandle app, webview::SchemeRequest request, webview::Responder responder);

}  // namespace tessary_desktop_lib::files
