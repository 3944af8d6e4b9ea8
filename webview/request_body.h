// How the bodies of a local page's requests to the custom schemes reach the
// host: only as bytes, and only when the page's own entry point vouches for
// them. Plain C++; the shell injects the script and checks the header.
//
// Why. WebKit keeps a Blob's bytes (a Blob, a File, a FormData holding one)
// in a registry that only its network process can read; asked for such a body
// in the host's process, it reads a registry that is not there and ends the
// process, or it hands over no bytes at all. Nothing in the request tells such
// a body from any other before the body is asked for. So the host asks for a
// body only when the request carries the body key: a per-process secret that
// only the script below holds, in the top document of a local page. The script
// wraps that document's fetch and XMLHttpRequest: a request whose address is
// one of the custom schemes' when it is sent gets the key, and a body that may
// hold a Blob is first read into bytes in the page (by fetch before it sends;
// by XMLHttpRequest at once, inside send(), so that the request object behaves
// as the engine's own whatever the page does with it next). A FormData holding
// a Blob cannot be turned into bytes there and is refused in the page with an
// exception that says what to send instead. Every other request (a worker's, a
// frame's, a beacon, a form, any remote page) has no key: its body is never
// asked for, and neither is the body of a request from a page that is not
// local, whatever it carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace webview::request_body {

// The request header that carries the body key.
inline constexpr const char* kKeyHeader = "Tessary-Body-Key";

// The text a request without the body key gets in place of its body.
inline constexpr const char* kWithheldText =
    "the request's body was not taken: a body is taken only from the fetch or XMLHttpRequest of the "
    "application page itself; send it from there (as text, an ArrayBuffer, a typed array, a DataView, a "
    "Blob or a File)";

// The script for the top document of every local page, run before the page's
// own scripts: it takes what it uses at once, so that nothing the page
// defines later sees the key. `key` must not need escaping in a JavaScript
// string; `schemes` are the custom schemes' names ("tessary-fs").
std::string page_script(std::string_view key, const std::vector<std::string>& schemes);

// Whether the value of a request's kKeyHeader is the key; compared in a time
// that tells nothing of the key.
bool vouched(std::string_view header_value, std::string_view key);

}  // namespace webview::request_body
