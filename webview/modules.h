// The shell's installed modules, each a `Module` for `Builder::module`.
// Plain C++ on top of AppHandle: no GTK here.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/webview.h"

namespace webview {

// Updater: the host drives checks itself (they need the store and the
// dialogs); the module only holds the slot in the assembly order.
Module updater_module();

// Single instance: the first process listens on a Unix socket named after the
// configuration's bundle identifier in $XDG_RUNTIME_DIR (else the cache directory); a later
// process hands over its arguments and working directory and exits with
// status 0 while the application is built. `on_second` runs off the main thread.
using SecondInstance =
    std::function<void(AppHandle, const std::vector<std::string>& args, const std::string& cwd)>;
Module single_instance_module(SecondInstance on_second);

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

// ---- the parts of the modules that need no display --------------------------

namespace single_instance {

// What a later process hands to the running one.
struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// The message body: a 4-byte big-endian count of texts, then each text as a
// 4-byte big-endian length and its bytes; the working directory comes first,
// then the arguments. Bytes travel unchanged, valid UTF-8 or not.
std::string encode(const Handover& handover);
// nullopt when `bytes` is not exactly one well-formed body.
std::optional<Handover> decode(std::string_view bytes);

// The first process's hold on the rendezvous: the lock and the listening
// socket, with a thread that reads each later process's handover, answers it
// and then calls `on_second` on that thread. Destroying it stops the thread
// and lets the lock go.
class Listener {
 public:
  using OnSecond = std::function<void(Handover)>;
  Listener(int lock_fd, int listen_fd, OnSecond on_second);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops answering (any thread): a later process then finds no listener and
  // waits for the lock, which goes with this process. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Claim {
  std::unique_ptr<Listener> listener;  // set when this process is the first
  bool handed_over = false;            // a running instance took `mine`
};

// Claims the rendezvous "<dir>/<name>.sock", guarded by "<dir>/<name>.lock"
// (both created 0600): hands `mine` to a process that listens there, or takes
// the lock and listens, removing a socket that a crashed process left. While
// another process holds the lock without answering yet (it is starting at
// the same moment), retries for `patience`. An error means that neither
// happened; the caller may then run unguarded.
tessary::Result<Claim> claim(const std::string& dir, const std::string& name, const Handover& mine,
                             Listener::OnSecond on_second, std::chrono::milliseconds patience);

}  // namespace single_instance

namespace window_state {

// Saved placements by window label.
using Placements = std::map<std::string, WindowPlacement>;

// The state file's name in the configuration directory.
inline constexpr const char* kFileName = "window-state.json";

// Reads the state file's text. Text that is not a JSON object gives no
// placements; an entry that is not a complete, sane placement is left out.
Placements parse(std::string_view text);
std::string serialize(const Placements& placements);

// The placements saved at `path`; none when the file is missing or damaged.
Placements load(const std::string& path);
// Replaces the file at `path` atomically (temporary file, fsync, rename),
// creating its directory when missing.
tessary::Status save(const std::string& path, const Placements& placements);

// Whether a window at this outer position and inner size can be reached: its
// top strip (48 logical pixels high, or the whole window when lower) lies
// within one monitor from top to bottom, with at least 48 pixels of its width
// (or all of it when narrower) on that monitor. Monitors are in physical
// pixels, the placement in logical ones.
bool reachable(const WindowPlacement& placement, const std::vector<Monitor>& monitors);

}  // namespace window_state

}  // namespace webview
