/*
 * Runs one blocking libcurl GET and passes each received piece through a size check, the caller's
 * sink and the optional progress callback. Per-call state lives in a Transfer that the write
 * callback reaches through its user pointer; the outcome becomes the status code or an error,
 * checked in order: oversize, sink error, libcurl failure. http_get is http_get_into with a sink
 * that appends to an in-memory body.
 */
#include "desktop/updater/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tessary_desktop_lib::updater {

namespace {

constexpr const char* kUserAgent = "tessary-desktop-updater";

// The deleters let unique_ptr release the easy handle and header list on every return path.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  const BodySink* sink = nullptr;
  uint64_t received = 0;
  uint64_t max_body = 0;
  bool too_large = false;
  std::optional<tessary::Error> sink_error;
  const ChunkCallback* on_chunk = nullptr;
  CURL* curl = nullptr;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Comparing n with the remaining room cannot overflow, and received never exceeds max_body, so
  // the subtraction cannot wrap; with max_body 0, any nonempty piece fails.
  if (n > t->max_body - t->received) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->received += n;
  if (auto taken = (*t->sink)(std::string_view(data, n)); !taken) {
    t->sink_error = taken.error();
    return 0;
  }
  if (t->on_chunk && *t->on_chunk) {
    // The -1 stays when no length was announced, so total is left empty.
    curl_off_t length = -1;
    std::optional<uint64_t> total;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      total = static_cast<uint64_t>(length);
    (*t->on_chunk)(n, total);
  }
  return n;
}

}  // namespace

tessary::Result<long> http_get_into(const std::string& url, const std::string& accept,
                                    const TransferLimits& limits, const BodySink& sink,
                                    const ChunkCallback& on_chunk) {
  static std::once_flag global_init;
  // curl_global_init must run once before any handle and is not thread-safe; call_once makes
  // concurrent first callers wait.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return tessary::Error{"could not start an HTTP transfer"};
  const std::string accept_header = "Accept: " + accept;
  // The list must stay alive until perform returns, because libcurl keeps only the pointer.
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, accept_header.c_str()));
  if (!headers) return tessary::Error{"could not start an HTTP transfer"};

  Transfer transfer;
  transfer.sink = &sink;
  transfer.max_body = limits.max_body;
  transfer.on_chunk = &on_chunk;
  transfer.curl = curl.get();
  // libcurl writes its detailed message here on failure; if it stays empty, curl_easy_strerror
  // supplies the text.
  char error_text[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Signals are no way to time out a transfer on a thread of a GUI process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // An announced length above the limit fails before the body is fetched.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  // E.g. with the default 60 s, connecting may take 60 s, and a transfer averaging under 1 byte
  // per second for 60 s fails.
  const long stall = static_cast<long>(limits.stall.count());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, stall);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall);

  const CURLcode rc = curl_easy_perform(c);
  // A short write in on_data makes perform report a write error, so the flags it sets are checked
  // before rc to report the real cause.
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return tessary::Error{"the answer from " + url + " is larger than " + std::to_string(limits.max_body) +
                          " bytes; the transfer was stopped"};
  if (transfer.sink_error) return *transfer.sink_error;
  if (rc != CURLE_OK)
    return tessary::Error{error_text[0] ? std::string(error_text) : curl_easy_strerror(rc)};

  long status = 0;
  // With redirects followed, this is the code of the last response received.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

tessary::Result<HttpAnswer> http_get(const std::string& url, const std::string& accept,
                                     const TransferLimits& limits, const ChunkCallback& on_chunk) {
  HttpAnswer answer;
  // Pieces are appended as they come; the limit keeps the doubling bounded.
  const BodySink keep = [&answer](std::string_view piece) -> tessary::Status {
    answer.body.append(piece);
    return {};
  };
  auto status = http_get_into(url, accept, limits, keep, on_chunk);
  if (!status) return status.error();
  answer.status = *status;
  return answer;
}

}  // namespace tessary_desktop_lib::updater
