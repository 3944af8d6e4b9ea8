// Serving the embedded file table on the application scheme: the look-up
// order (a path that names no file gets the page template), content types by
// recognition of the bytes and then by extension, and the scheme handler.
//
// Everything here is pure and thread-safe except `serve_app_request`, which
// hands the work to the async runtime.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/assets/embedded_file_table.h"
#include "webview/webview.h"

namespace tessary_desktop_lib::assets {

struct AppFile {
  std::string bytes;
  std::string content_type;
};

// Finds the file for an address path ("/engine/worker.js", "", "/"): the path
// itself, then with ".html", then with "/index.html", then "index.html".
// Fails with "asset not found: <request path>" only when none of them is in
// the table (that is, when "/index.html" is missing or broken too).
tessary::Result<AppFile> resolve_app_file(const EmbeddedFileTable& table, std::string_view path);

// The content type of the bytes served for `path`: recognised from the
// leading bytes first (not for ".svg"): the front end's own formats, then
// further binary formats (content_sniff.h); else by `type_from_extension`.
std::string content_type_for(std::string_view bytes, std::string_view path);

// The type for the text after the path's last "." (the whole path when it has
// none); "text/html" for anything the table does not list.
std::string type_from_extension(std::string_view path);

// The whole answer to one request of the application scheme: `url` is the full
// address, `origin` the webview's origin (e.g. "tessary://localhost").
// Decompresses; never call it on the main thread.
webview::HttpResponse app_response(const EmbeddedFileTable& table, std::string_view url,
                                   std::string_view origin);

// The application-scheme handler: starts `app_response` on the async runtime
// and returns at once; the responder is answered from the runtime's thread
// (or here, with status 500, when no task could be started). `table` is
// copied (it is a view over constant data).
void serve_app_request(const EmbeddedFileTable& table, std::string url, std::string origin,
                       webview::Responder responder);

}  // namespace tessary_desktop_lib::assets
