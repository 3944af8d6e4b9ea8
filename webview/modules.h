// The shell's installed modules, each a `Module` for `Builder::module`.
// Plain C++ on top of AppHandle: no GTK here, but they need the shell that
// defines AppHandle (webview_gtk), so they form a library above it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "webview/single_instance.h"
#include "webview/webview.h"

namespace webview {

// Updater: the host drives checks itself (they need the store and the
// dialogs); the module only holds the slot in the assembly order.
Module updater_module();

// Single instance: the process that holds the lock of the store's directory
// (the data directory) runs, and listens on a Unix socket whose address it
// records in that directory; a later process finds the lock held, hands over
// its arguments and working directory and exits with status 0 while the
// application is built. `on_second` runs off the main thread. While the
// holder does not answer (stopped, or busy with its exit writes), a later one
// waits up to `patience` for it to answer or end; after that, when the
// holder refuses the hand-over, or when the store's directory cannot be used
// at all, building the application fails, so that the process ends having
// touched nothing.
//
// While it runs, the holder stays reachable: its socket and record are made
// again when they go. When the data directory's path comes to name another
// directory (the old one moved or removed), it follows: `on_store` learns
// whether this process now holds the directory at the path (`taken`), or
// another one does and this one must write there no more (`lost`). It runs
// off the main thread, or on it at the ready event for a change that came
// before the setup step ended, so that it finds what setup made.
using SecondInstance =
    std::function<void(AppHandle, const std::vector<std::string>& args, const std::string& cwd)>;
using StoreChange = single_instance::StoreChange;
using StoreChanged = std::function<void(AppHandle, StoreChange)>;
Module single_instance_module(SecondInstance on_second, std::chrono::seconds patience,
                              StoreChanged on_store = nullptr);

// Dialogs: the save and message dialogs are AppHandle operations. The module
// adds no page script: the page's own alert and confirm stay the webview's,
// which block until the user answers.
Module dialog_module();

// URL opener. With `link_clicks`, every page gets a script that cancels
// clicks on links meant for a new window or the system and asks the module,
// through the command channel, to open them; the grants refuse that request.
Module opener_module(bool link_clicks);

// Window state: saved at exit to a JSON file in the configuration directory
// for every window but those in `skip`, restored when a window is created;
// never touches visibility.
Module window_state_module(std::vector<std::string> skip);

// The link-click script of the URL opener.
extern const char* const kLinkClickScript;

}  // namespace webview
