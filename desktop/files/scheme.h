// The file scheme's request handler: the page's "info", "read", "list",
// "write", "mkdir" and "remove" on paths inside the document and cache
// directories. Pure: takes a request, returns the answer; the shell adapter
// runs it on one of the scheme's worker threads and hands the answer to WebKit.
//
// Threads: any thread; requests run in parallel and share only the read-only
// `AppDirs`. Whole-file writes of one target share its temporary file, so
// `handle` serialises every write, whole or append, with the others whose
// files may overlap: those of one name with any number of temporary
// suffixes added or removed (".tmp", ".tmp.<six letters or digits>"), in the
// same canonical directory. A small table of mutexes is picked
// by a hash of that key (unrelated writes that land on one mutex merely wait
// for each other). Reads, listings, mkdir and removals are not ordered
// against anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "desktop/files/app_dirs.h"
#include "webview/webview.h"

namespace tessary_desktop_lib::files {

// Answers one request. `url` is the whole address; only its path (the
// operation) and its query are read. Every answer carries
// "Access-Control-Allow-Origin: *" and "Cross-Origin-Resource-Policy:
// cross-origin", then its "Content-Type", then "Cache-Control: no-store" (no
// engine cache may answer a later request with it). `body_missing`, when set, says why
// the body is not here: a "write" then writes nothing and answers 415 with
// that text when the shell withheld the body, 500 when it could not be read
// whole; the other operations do not use the body. A file, listing
// or answer too large for memory answers 500 with ENOMEM's text. The
// operation is the URL's path whatever the address's form: scheme and host
// are ignored, with or without "//" ("tessary-fs:info?path=..." is "info").
// Whole-file writes make their temporary files through `temporaries` when
// given, so that an ending program can remove those still being written.
webview::HttpResponse handle(const AppDirs& dirs, std::string_view method, std::string_view url,
                             std::string body,
                             std::optional<webview::SchemeRequest::MissingBody> body_missing = std::nullopt,
                             tessary::TemporaryFiles* temporaries = nullptr);

// The percent-decoded value (read as UTF-8, invalid sequences as U+FFFD) of
// the first parameter called `name` in `query`, or none. Names are compared
// undecoded; pieces without "=" are skipped.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// `value` as compact JSON with content type "application/json".
webview::HttpResponse json(uint16_t status, const nlohmann::json& value);

// An answer with the four headers, in their fixed order.
webview::HttpResponse response(uint16_t status, std::string_view content_type, std::string body);

}  // namespace tessary_desktop_lib::files
