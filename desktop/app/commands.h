// Operations behind the page commands that live with the command handler.
#pragma once

#include <string>

#include "common/result.h"
#include "webview/webview.h"

namespace tessary_desktop_lib {

// Hands an "https://" address to the system's default handler; anything else
// is refused with "refused to open <url>: https only".
tessary::Status open_external(webview::AppHandle app, const std::string& url);

// Prints the report, writes the store and ends the process with 0 or 1.
[[noreturn]] void self_test_done(webview::AppHandle app, bool ok, const std::string& report);

}  // namespace tessary_desktop_lib
