// Window placements and their file. Plain C++; the shell module that saves
// and restores them is in modules.h.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "webview/webview.h"

namespace webview {

namespace window_state {

// Saved placements by window label.
using Placements = std::map<std::string, WindowPlacement>;

// The state file's name in the configuration directory.
inline constexpr const char* kFileName = "window-state.json";

// Reads the state file's text. Text that is not a JSON object gives no
// placements; an entry that is not a complete, sane placement is left out.
Placements parse(std::string_view text);
std::string serialize(const Placements& placements);

// The placements saved at `path`; none when the file is missing, damaged or
// cannot be read. Whatever lies at `path` is read at once or not at all: only
// a regular file of modest size is read; anything else (a directory, a FIFO,
// a device) and a failed read are reported in one line on stderr, as a
// damaged file is, and give nothing.
Placements load(const std::string& path);
// Replaces the file at `path` atomically (temporary file, fsync, rename),
// creating its directory when missing.
tessary::Status save(const std::string& path, const Placements& placements);

// The placement with its inner size cut down to what the monitors can show:
// neither side longer than the longest such side of any monitor (in logical
// pixels). A window far larger than any screen is of no use, and makes the
// webview allocate surfaces of that size. Unchanged when no monitor is known.
WindowPlacement bounded(WindowPlacement placement, const std::vector<Monitor>& monitors);

// Whether a window at this outer position and inner size can be reached: its
// top strip (48 logical pixels high, or the whole window when lower) lies
// within one monitor from top to bottom, with at least 48 pixels of its width
// (or all of it when narrower) on that monitor. Monitors are in physical
// pixels, the placement in logical ones.
bool reachable(const WindowPlacement& placement, const std::vector<Monitor>& monitors);

}  // namespace window_state

}  // namespace webview
