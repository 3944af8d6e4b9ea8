#include "desktop/app/files_protocol.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <new>
#include <thread>

#include "common/file_io.h"
#include "common/os_error.h"
#include "desktop/files/app_dirs.h"
#include "desktop/files/scheme.h"
#include "desktop/files/worker_pool.h"
#include "webview/acl.h"

namespace tessary_desktop_lib::files {
namespace {

// Enough threads that writes to several files (each waits for its sync) go
// on side by side, few enough that a burst of requests costs no more than a
// handful of stacks and memory pools.
size_t worker_count() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 8); }

// Room for about a quarter second of what WebKit passes on to the page.
constexpr size_t kWaitingAnswerBytes = 64 * 1024 * 1024;

// Bodies and answers that pass before the heap is given back (see
// give_back_heap).
constexpr size_t kGiveBackAfter = 128 * 1024 * 1024;

void give_back_heap() noexcept;

// The scheme's threads, its answers waiting in the engine and its whole
// writes' temporary files, for the whole process.
struct Scheme {
  WorkerPool pool{{worker_count(), std::chrono::seconds(10), "tessary-fs", {}}};
  ByteBudget waiting_answers{kWaitingAnswerBytes, give_back_heap};
  tessary::TemporaryFiles temporaries;
  std::atomic<size_t> passed{0};  // body and answer bytes since the heap was last given back
};

Scheme& scheme() {
  static auto* kept = new Scheme;  // never destroyed: its threads and the exit use it last
  return *kept;
}

// Once no answer waits in the engine any more, after at least
// kGiveBackAfter bytes: the free memory of the heap goes back to the
// system, on one of the scheme's threads. glibc keeps what a burst of
// requests freed (it serves the next large blocks from it, without fresh
// pages, which keeps steady transfers fast); a burst of 1,000 reads of
// 1 MiB left some 60 MiB in the heap for good.
void give_back_heap() noexcept {
  Scheme& s = scheme();
  if (s.passed.load() < kGiveBackAfter || s.passed.exchange(0) < kGiveBackAfter) return;
  try {
    s.pool.submit([] { ::malloc_trim(0); });
  } catch (...) {
    // Given back after the next burst instead.
  }
}

// The answer to one request. Whatever escapes the handler (memory running
// out above all) becomes this request's 500, never the end of the program.
webview::HttpResponse answer(const webview::AppHandle& app, webview::SchemeRequest& request) {
  try {
    if (request.read_body) {
      auto read = std::move(request.read_body);
      request.read_body = nullptr;
      read(request);
      scheme().passed += request.body.size();
    }
    auto dirs = app.state<const AppDirs>();
    return handle(*dirs, request.method, request.url, std::move(request.body), std::move(request.body_missing),
                  &scheme().temporaries);
  } catch (const std::bad_alloc&) {
    return json(500, {{"error", tessary::os_error_text(ENOMEM)}});
  } catch (const std::exception& e) {
    return json(500, {{"error", e.what()}});
  } catch (...) {
    return json(500, {{"error", "unknown error"}});
  }
}

// One request, on a thread of the scheme: no exception leaves it.
void serve_scheme_request(webview::AppHandle app, webview::SchemeRequest request,
                          webview::Responder responder) noexcept {
  try {
    webview::HttpResponse response = answer(app, request);
    scheme().passed += response.body.size();
    response.body_lease = scheme().waiting_answers.take(response.body.size());
    responder.respond(std::move(response));
  } catch (...) {
    // Not even the error's answer could be made: the responder, dropped
    // unanswered, answers 500 by itself.
  }
}

// Requests that name one path are served one at a time, in the order they
// came: a page that writes a file twice without waiting for the first answer
// (or writes it and then reads it) finds the later write's bytes on disk.
std::string order_key(std::string_view url) {
  const size_t q = url.find('?');
  return q == std::string_view::npos ? std::string() : query_param(url.substr(q + 1), "path").value_or("");
}

}  // namespace

void protocol(webview::AppHandle app, webview::SchemeRequest request, webview::Responder responder) {
  // Nothing leaves for the shell's main loop: memory running out here
  // leaves the responder unanswered, which answers 500 by itself.
  try {
    if (!webview::is_local_page(request.page_url)) {
      responder.respond(json(403, {{"error", "not allowed from this page"}}));
      return;
    }
    // The responder is shared so that it is still ours when no thread takes
    // the request: the request then gets its one answer here.
    auto shared = std::make_shared<webview::Responder>(std::move(responder));
    int refused = 0;
    try {
      std::string key = order_key(request.url);
      refused = scheme().pool.submit(
          [app, request = std::move(request), shared]() mutable {
            serve_scheme_request(app, std::move(request), std::move(*shared));
          },
          std::move(key));
    } catch (const std::bad_alloc&) {
      refused = ENOMEM;
    }
    if (refused != 0) shared->respond(json(500, {{"error", tessary::os_error_text(refused)}}));
  } catch (...) {
  }
}

bool finish_requests(std::chrono::milliseconds wait) {
  Scheme& s = scheme();
  // Answers can no longer be taken: nothing may wait for room.
  s.waiting_answers.close();
  const bool ended = s.pool.finish(std::chrono::steady_clock::now() + wait);
  s.temporaries.abandon();
  return ended;
}

}  // namespace tessary_desktop_lib::files
