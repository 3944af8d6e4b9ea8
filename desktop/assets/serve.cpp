/*
 * Answers application-scheme requests from the embedded table. app_response cuts the query and
 * fragment and keeps the path only under the expected origin. resolve_app_file tries the path,
 * then ".html", then "/index.html", then the template, and content_type_for types the bytes by
 * recognition before extension. serve_app_request runs this on the async runtime.
 */
#include "desktop/assets/serve.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "common/text.h"
#include "desktop/assets/content_sniff.h"
#include "webview/runtime.h"

namespace tessary_desktop_lib::assets {
namespace {


bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// An HTML tag or comment opening the document, after leading white space.
bool looks_like_html(std::string_view bytes) {
  static constexpr std::array<std::string_view, 17> kOpenings = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR",   "<P",   "<!--"};
  // Leading space is tab, line feed, form feed, carriage return or blank; a vertical tab is not
  // skipped.
  size_t i = bytes.find_first_not_of(std::string_view("\t\n\f\r ", 5));
  if (i == std::string_view::npos) return false;
  std::string_view rest = bytes.substr(i);
  for (std::string_view opening : kOpenings) {
    // The byte after the opening must exist, so "<html" alone is not HTML.
    if (rest.size() <= opening.size()) continue;  // needs the terminating byte too
    bool same = true;
    // Only the input is upper-cased, so "<!doctype html>" matches "<!DOCTYPE HTML".
    for (size_t k = 0; k < opening.size() && same; ++k) same = ascii_upper(rest[k]) == opening[k];
    char after = rest[opening.size()];
    // Only ">" or a blank may follow: "<a href=x>" matches, but "<br/>" and "<!--x-->" do not.
    if (same && (after == '>' || after == ' ')) return true;
  }
  return false;
}

// Recognisers for the formats the front end ships, then further binary
// formats that the system's MIME database knows; the first match wins.
std::string recognise(std::string_view bytes) {
  using namespace std::string_view_literals;
  // Only this exact eight-byte header counts; another version byte falls through to the later
  // checks and then the extension.
  if (bytes.starts_with("\0asm\x01\0\0\0"sv)) return "application/wasm";
  if (bytes.starts_with("\x89PNG"sv)) return "image/png";
  if (bytes.starts_with("\0\0\x01\0"sv)) return "image/vnd.microsoft.icon";
  if (bytes.starts_with("OTTO\0"sv)) return "application/font-sfnt";
  if (looks_like_html(bytes)) return "text/html";
  return sniff_binary_type(bytes).value_or(std::string());
}

}  // namespace

std::string type_from_extension(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"csv", "text/csv"},
      {"txt", "text/plain"},
      {"ico", "image/vnd.microsoft.icon"},
      {"svg", "image/svg+xml"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"bin", "application/octet-stream"},
  }};
  size_t dot = path.rfind('.');
  // The last "." decides, so "a.min.js" gives "js". Without a dot the whole path is compared, so
  // "js" alone matches. Case counts.
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "text/html";
}

std::string content_type_for(std::string_view bytes, std::string_view path) {
  // An SVG can begin like HTML, so ".svg" paths skip recognition and take the extension's type.
  if (!ends_with(path, ".svg")) {
    std::string recognised = recognise(bytes);
    if (!recognised.empty() && recognised != "text/plain") return recognised;
  }
  return type_from_extension(path);
}

tessary::Result<AppFile> resolve_app_file(const EmbeddedFileTable& table, std::string_view path) {
  // Only one trailing "/" goes: "/docs/" looks up "docs", then "docs.html", then
  // "docs/index.html".
  if (ends_with(path, "/")) path.remove_suffix(1);
  // Escapes are decoded ("%65ngine" gives "engine", while "+" stays), then invalid UTF-8 is
  // replaced.
  std::string decoded = tessary::lossy_utf8(tessary::percent_decode(path, false));
  std::string request;
  if (decoded.empty()) request = "index.html";
  else if (decoded.front() == '/') request = decoded.substr(1);
  else request = std::move(decoded);

  // With the template last, a client-side route or a missing image still gets a page, and an entry
  // that fails to decode falls through like a missing one.
  const std::string candidates[] = {request, request + ".html", request + "/index.html",
                                    "index.html"};
  for (const std::string& candidate : candidates) {
    std::string key = candidate.starts_with('/') ? candidate : "/" + candidate;
    std::optional<std::string> bytes = table.get(key);
    if (!bytes) continue;
    // Tested on the key, so the template served for "x.png" is converted too.
    if (ends_with(key, ".html")) *bytes = tessary::lossy_utf8(*bytes);
    // The type follows the request, not the candidate: a missing "x.png"
    // answered with the template is recognised as HTML from its bytes.
    std::string type = content_type_for(*bytes, request);
    return AppFile{std::move(*bytes), std::move(type)};
  }
  // Reached only when even the template is missing or broken; the message names the request
  // without its leading "/".
  return tessary::Error{"asset not found: " + request};
}

webview::HttpResponse app_response(const EmbeddedFileTable& table, std::string_view url,
                                   std::string_view origin) {
  // The first "?" or "#" ends the path, so "worker.js#a?b" keeps "worker.js".
  url = url.substr(0, url.find_first_of("?#"));
  // Any other origin gives an empty path, and so the template.
  std::string_view path = url.starts_with(origin) ? url.substr(origin.size()) : std::string_view();

  webview::HttpResponse response;
  tessary::Result<AppFile> file = resolve_app_file(table, path);
  if (file) {
    response.status = 200;
    response.headers = {{"Access-Control-Allow-Origin", std::string(origin)},
                        {"Content-Type", std::move(file->content_type)}};
    response.body = std::move(file->bytes);
  } else {
    response.status = 500;
    response.headers = {{"Content-Type", "text/plain"},
                        {"Access-Control-Allow-Origin", std::string(origin)}};
    response.body = file.error().text;
  }
  return response;
}

void serve_app_request(const EmbeddedFileTable& table, std::string url, std::string origin,
                       webview::Responder responder) {
  // The runtime takes copyable tasks; the responder is move-only.
  auto shared = std::make_shared<webview::Responder>(std::move(responder));
  bool started = webview::runtime::spawn([table, url, origin, shared] {
    shared->respond(app_response(table, url, origin));
  });
  // When the runtime refuses the task, the 500 answer is given here, on the caller's thread.
  if (!started) {
    shared->respond({500,
                     {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", origin}},
                     "could not start a task to serve " + url});
  }
}

}  // namespace tessary_desktop_lib::assets
