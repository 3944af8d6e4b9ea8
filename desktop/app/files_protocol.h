// The `tessary-fs` scheme's adapter to the shell: the requests are served on
// a small set of threads of their own (files::WorkerPool), and the exit lets
// the writes under way end.
#pragma once

#include <chrono>

#include "webview/webview.h"

namespace tessary_desktop_lib::files {

// Called by the shell on the main thread for each request; returns at once.
// The request is served on one of the scheme's threads, in the order the
// requests came, and answered exactly once: whatever escapes the handler
// becomes that request's 500, and a request that no thread can take (the
// system starts none, and none runs) is answered 500 with the system's text
// here. The body, when the shell left it to be read, is read there too.
// Requests from a page that is not the application's own are answered 403
// before anything else, so a remote page that ends up in a window cannot
// reach the user's files.
//
// Answers that wait to be taken by the engine hold at most a few tens of
// megabytes together: a thread with a further answer waits until there is
// room (one answer larger than that goes alone).
void protocol(webview::AppHandle app, webview::SchemeRequest request, webview::Responder responder);

// For the exit, on the main thread: takes no further requests, drops those
// not yet started, and waits up to `wait` for those under way. A whole-file
// write still under way after that is abandoned: its temporary file is
// removed, and nothing it would write is put in place. Returns whether every
// request under way ended.
bool finish_requests(std::chrono::milliseconds wait);

}  // namespace tessary_desktop_lib::files
