// The window-state module: restores a window's saved placement when it is
// created and saves every window's placement at the exit.

#include <algorithm>
#include <cstdio>
#include <memory>

#include "webview/modules.h"
#include "webview/paths.h"
#include "webview/window_state.h"

namespace webview {

namespace {

// The module's memory of placements; touched only on the main thread (every
// hook that reaches it runs there).
struct Kept {
  std::vector<std::string> skip;
  std::string path;  // empty when no configuration directory could be found
  window_state::Placements placements;

  bool tracks(const std::string& label) const {
    return !path.empty() && std::find(skip.begin(), skip.end(), label) == skip.end();
  }
  // A window that was never shown (the main window when the application
  // quits during the splash) keeps the entry it was restored from, or none
  // on a first run: it has had no place of its own to remember.
  void remember(const AppHandle& app, const std::string& label) {
    if (!tracks(label)) return;
    if (auto p = app.placement(label)) placements[label] = *p;
  }
};

}  // namespace

Module window_state_module(std::vector<std::string> skip) {
  auto kept = std::make_shared<Kept>();
  kept->skip = std::move(skip);
  Module m;
  m.name = "window-state";
  m.on_build = [kept](AppHandle app) -> Status {
    auto dir = paths::config_dir(app.config().bundle_id);
    if (!dir) {
      fprintf(stderr, "[window-state] %s; window placements are not kept\n", dir.error().text.c_str());
      return {};
    }
    kept->path = *dir + "/" + window_state::kFileName;
    kept->placements = window_state::load(kept->path);
    return {};
  };
  m.on_window_created = [kept](AppHandle app, const std::string& label) {
    if (!kept->tracks(label)) return;
    auto it = kept->placements.find(label);
    if (it == kept->placements.end()) return;
    // A monitor that has gone since must not leave the window out of sight:
    // then only its size and states come back.
    const std::vector<Monitor> monitors = app.monitors();
    const WindowPlacement placement = window_state::bounded(it->second, monitors);
    bool move = window_state::reachable(placement, monitors);
    app.restore_placement(label, placement, move);
  };
  // A window closed before the exit is remembered as it was when it closed.
  m.on_window_closing = [kept](AppHandle app, const std::string& label) { kept->remember(app, label); };
  m.on_event = [kept](AppHandle app, RunEvent event) {
    if (event != RunEvent::exit || kept->path.empty()) return;
    for (const std::string& label : app.window_labels()) kept->remember(app, label);
    if (auto saved = window_state::save(kept->path, kept->placements); !saved)
      fprintf(stderr, "[window-state] %s\n", saved.error().text.c_str());
  };
  return m;
}

}  // namespace webview
