// The host's spine: assembles the webview shell, builds the configuration,
// runs the event loop, and the callbacks that run outside the setup step.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "webview/modules.h"
#include "webview/webview.h"

namespace tessary_desktop_lib {

// Assembles and runs the application. Never returns: the process ends in the
// event loop (exit, restart) or with status 101 when start-up stops.
[[noreturn]] void run();

// Another process of the program started: un-minimise and focus "main"
// (never show it). Called off the main thread.
void on_second_instance(webview::AppHandle app, const std::vector<std::string>& args, const std::string& cwd);

// The data directory was moved or removed beneath this process. When this
// process holds the directory now at its path, Documents is made there again
// as setup made it; when another process holds it, the store writes no more,
// so that one store never has two writers. Called off the main thread.
void on_store_change(webview::AppHandle app, webview::StoreChange change);

// Writes the store at the loop's final exit.
void on_run_event(webview::AppHandle app, webview::RunEvent event);

// The setup step (setup.cpp).
tessary::Status setup_app(webview::AppHandle app);

// Page commands (commands.cpp): true when the name is one of the seven.
bool dispatch_command(webview::AppHandle app, webview::Invoke call);

}  // namespace tessary_desktop_lib
