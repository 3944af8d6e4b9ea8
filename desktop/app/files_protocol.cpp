#include "desktop/app/files_protocol.h"

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "common/os_error.h"
#include "desktop/files/app_dirs.h"
#include "desktop/files/scheme.h"
#include "webview/acl.h"

namespace tessary_desktop_lib::files {
namespace {

// The answer to one request. Whatever escapes the handler (memory running
// out above all) becomes this request's 500, never the end of the program.
webview::HttpResponse answer(const webview::AppHandle& app, webview::SchemeRequest& request) {
  try {
    auto dirs = app.state<const AppDirs>();
    return handle(*dirs, request.method, request.url, std::move(request.body), std::move(request.body_missing));
  } catch (const std::bad_alloc&) {
    return json(500, {{"error", tessary::os_error_text(ENOMEM)}});
  } catch (const std::exception& e) {
    return json(500, {{"error", e.what()}});
  } catch (...) {
    return json(500, {{"error", "unknown error"}});
  }
}

// The body of the request's thread: no exception leaves it.
void serve_scheme_request(webview::AppHandle app, webview::SchemeRequest request,
                          webview::Responder responder) noexcept {
  try {
    responder.respond(answer(app, request));
  } catch (...) {
    // Not even the error's answer could be made: the responder, dropped
    // unanswered, answers 500 by itself.
  }
}

}  // namespace

void protocol(webview::AppHandle app, webview::SchemeRequest request, webview::Responder responder) {
  if (!webview::is_local_page(request.page_url)) {
    responder.respond(json(403, {{"error", "not allowed from this page"}}));
    return;
  }
  // The responder is shared so that it is still ours when the thread cannot
  // be started: the request then gets its one answer here.
  auto shared = std::make_shared<webview::Responder>(std::move(responder));
  try {
    std::thread([app, request = std::move(request), shared]() mutable {
      serve_scheme_request(app, std::move(request), std::move(*shared));
    }).detach();
  } catch (const std::system_error& e) {
    shared->respond(json(500, {{"error", tessary::os_error_text(e.code().value())}}));
  }
}

}  // namespace tessary_desktop_lib::files
