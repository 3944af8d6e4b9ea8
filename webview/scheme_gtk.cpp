// The GTK side of the URI schemes: the application scheme, the custom
// schemes, their answers, and the judgement of which document sent a request.
//
// Which document sent a request. The view's address says only what the view
// shows now: during a redirect or a navigation it already shows the new
// address while the old document still runs and sends. A request is judged
// instead by its "Origin" header, which the engine writes for the document
// that made the request and which no page can set. WebKit sends it with every
// cross-origin fetch and XMLHttpRequest (every request of a page on the
// application origin to the file scheme) and every POST; a request without
// it (an image, a navigation, a same-origin GET) names no sender and counts
// as one from no local page, and so does an opaque origin ("null"). A
// request's body is asked for only when the request comes from a local page
// and carries the body key of the application page's own fetch and
// XMLHttpRequest (request_body.h).

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "webview/glib_handles.h"
#include "webview/request_body.h"
#include "webview/shell_parts.h"

namespace webview::detail {

struct Schemes {
  struct Entry {
    std::weak_ptr<AppState> app;
    SchemeHandler handler;
    std::string body_key;
  };
  AppSchemeHandler app_scheme;
  std::vector<std::unique_ptr<Entry>> custom;
};

namespace {

void finish_request(WebKitURISchemeRequest* request, HttpResponse resp) {
  // The body and its lease go together, once WebKit has read the body.
  struct Held {
    std::string body;
    std::shared_ptr<void> lease;
  };
  auto* holder = new Held{std::move(resp.body), std::move(resp.body_lease)};
  GBytes* bytes = g_bytes_new_with_free_func(holder->body.data(), holder->body.size(),
                                             [](gpointer p) { delete static_cast<Held*>(p); }, holder);
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  g_bytes_unref(bytes);
  webkit_uri_scheme_response_set_status(response.get(), resp.status, nullptr);
  // WebKit reads the type from this header map too: without "Content-Type"
  // in it, fetches from workers see no type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const Header& h : resp.headers) {
    soup_message_headers_append(headers, h.name.c_str(), h.value.c_str());
    if (g_ascii_strcasecmp(h.name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response.get(), h.value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  g_object_unref(request);
}

// A responder that hands its answer to WebKit on the main loop.
Responder responder_for(WebKitURISchemeRequest* request) {
  g_object_ref(request);
  return Responder([request](HttpResponse resp) {
    post_main([request, resp = std::move(resp)]() mutable { finish_request(request, std::move(resp)); });
  });
}

// Reads the request's body whole from `in` into `req`. WebKit tells no length
// beforehand (no "Content-Length" in the request's headers, a stream that
// cannot seek), so the body arrives in blocks and is put together once its
// length is known, into a buffer of exactly that length: a buffer that
// doubled as it filled would hold up to twice the body, and three times
// while it moved. Each block goes as soon as it has been copied; the large
// ones are mapped memory of their own, which goes back to the system at once.
// A read that fails is not taken as the body's end: `req.body_missing` then
// says why, and the body is dropped. Memory running out throws.
void read_blocks(GInputStream* in, SchemeRequest& req) {
  struct Block {
    std::unique_ptr<char[]> data;
    size_t filled = 0;
  };
  std::vector<Block> blocks;
  size_t total = 0;
  size_t block_size = 64 * 1024;
  constexpr size_t kLargestBlock = 64 * 1024 * 1024;  // above glibc's largest threshold for mapping
  for (bool more = true; more;) {
    Block block{std::unique_ptr<char[]>(new char[block_size])};
    while (block.filled < block_size) {
      GError* raw = nullptr;
      gssize n = g_input_stream_read(in, block.data.get() + block.filled, block_size - block.filled, nullptr,
                                     &raw);
      GErrorPtr error(raw);
      if (n < 0) {
        req.body_missing = SchemeRequest::MissingBody{
            false, std::string("the request's body could not be read: ") + (error ? error->message : "unknown error")};
        return;
      }
      if (n == 0) {
        more = false;
        break;
      }
      block.filled += static_cast<size_t>(n);
    }
    total += block.filled;
    blocks.push_back(std::move(block));
    block_size = std::min(block_size * 2, kLargestBlock);
  }
  req.body.reserve(total);
  for (Block& b : blocks) {
    req.body.append(b.data.get(), b.filled);
    b.data.reset();
  }
}

// Reads the body on the calling thread; a body that memory cannot hold ends
// only this request, which is then answered with the reason.
void read_body(GInputStream* in, SchemeRequest& req) noexcept {
  try {
    read_blocks(in, req);
  } catch (const std::bad_alloc&) {
    req.body.clear();
    req.body.shrink_to_fit();
    req.body_missing =
        SchemeRequest::MissingBody{false, "the request's body could not be read: " + tessary::os_error_text(ENOMEM)};
  }
}

// The reader of the request's body, for the handler's thread: a body of
// hundreds of megabytes copied on the main loop would stop every window for
// as long. The stream is WebKit's reader of the request's form data, made
// here on the main thread, and released on the main loop: only then does it
// touch the form data's count of holders, which the main thread alone
// changes. In between one thread reads it, which copies out of the form
// data's bytes; those never change while the stream holds them, and a body
// that carries the key is bytes only (the page reads Blobs and Files into
// bytes first), never a file WebKit would open. A request without a body
// gets no reader.
std::function<void(SchemeRequest&)> body_reader(WebKitURISchemeRequest* request) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return {};
  std::shared_ptr<GInputStream> held(in, [](GInputStream* s) { post_main([s] { g_object_unref(s); }); });
  return [held](SchemeRequest& req) { read_body(held.get(), req); };
}

// A request header's value; "" when the request has none.
std::string header_of(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return value ? value : "";
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* schemes = static_cast<Schemes*>(data);
  std::string url = webkit_uri_scheme_request_get_uri(request);
  if (!schemes->app_scheme) {
    finish_request(static_cast<WebKitURISchemeRequest*>(g_object_ref(request)),
                   {404, {{"Content-Type", "text/plain"}}, "no application scheme"});
    return;
  }
  schemes->app_scheme(url, kAppOrigin, responder_for(request));
}

void serve_custom(WebKitURISchemeRequest* request, Schemes::Entry* entry) {
  auto app = entry->app.lock();
  if (!app) return;
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.url = webkit_uri_scheme_request_get_uri(request);
  // The origin of the document that sent the request, as the engine wrote it.
  req.page_url = header_of(request, "Origin");
  // The sender is judged before anything it sent is touched: a body is asked
  // for only from a local page that vouched that the engine can hand it over
  // (asking for a body that holds a Blob ends this process), whatever key a
  // remote page may have come by.
  if (is_local_page(req.page_url) &&
      request_body::vouched(header_of(request, request_body::kKeyHeader), entry->body_key))
    req.read_body = body_reader(request);
  else
    req.body_missing = SchemeRequest::MissingBody{true, request_body::kWithheldText};
  req.webview = label_of(webkit_uri_scheme_request_get_web_view(request));
  entry->handler(AppHandle(std::move(app)), std::move(req), responder_for(request));
}

void on_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<Schemes::Entry*>(data);
  // Served on the next turn of the loop, not while WebKit delivers the
  // request: until that delivery ends WebKit holds the body twice (the
  // message it came in and the request made of it).
  std::shared_ptr<WebKitURISchemeRequest> held(static_cast<WebKitURISchemeRequest*>(g_object_ref(request)),
                                               GObjectUnref());
  post_main([held, entry] { serve_custom(held.get(), entry); });
}

}  // namespace

std::shared_ptr<Schemes> register_schemes(WebKitWebContext* context, std::weak_ptr<AppState> app,
                                          AppSchemeHandler app_scheme,
                                          std::vector<std::pair<std::string, SchemeHandler>> custom,
                                          std::string body_key) {
  auto schemes = std::make_shared<Schemes>();
  schemes->app_scheme = std::move(app_scheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  auto add = [&](const char* name, WebKitURISchemeRequestCallback callback, gpointer data) {
    webkit_web_context_register_uri_scheme(context, name, callback, data, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, name);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name);
  };
  add(kAppScheme, on_app_scheme, schemes.get());
  for (auto& [name, handler] : custom) {
    schemes->custom.push_back(std::make_unique<Schemes::Entry>(Schemes::Entry{app, std::move(handler), body_key}));
    add(name.c_str(), on_custom_scheme, schemes->custom.back().get());
  }
  return schemes;
}

}  // namespace webview::detail
