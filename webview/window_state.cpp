// Window state: each window's placement, kept in a JSON file in the
// configuration directory between runs.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/regular_file.h"
#include "webview/window_state.h"

namespace webview {
namespace window_state {
namespace {

using nlohmann::json;

// X11 cannot make a window side longer; a bigger number is not a placement.
constexpr int64_t kMaxSide = 32767;
// Both x and y of a saved placement must lie within ±1048576 (1 << 20); an entry outside that
// range is dropped by placement_of.
constexpr int64_t kMaxCoordinate = 1 << 20;
// How much of a window must show for the user to grab it.
constexpr int64_t kGrip = 48;
// A few placements take a few hundred bytes; far more is not a state file.
constexpr size_t kMaxFileSize = 1 << 20;

// Gives the member when it is an integer in [lo, hi], else nullopt. The unsigned check comes
// first: 18446744073709551615 would come back from get<int64_t> as -1 and could then pass the
// range test for x or y.
std::optional<int> int_member(const json& entry, const char* key, int64_t lo, int64_t hi) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(hi)) return std::nullopt;
  int64_t v = it->get<int64_t>();
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<bool> bool_member(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// All seven members must be present and valid; a single bad member drops the whole entry instead
// of leaving a default in its place.
std::optional<WindowPlacement> placement_of(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto width = int_member(entry, "width", 1, kMaxSide);
  auto height = int_member(entry, "height", 1, kMaxSide);
  auto x = int_member(entry, "x", -kMaxCoordinate, kMaxCoordinate);
  auto y = int_member(entry, "y", -kMaxCoordinate, kMaxCoordinate);
  auto maximized = bool_member(entry, "maximized");
  auto decorated = bool_member(entry, "decorated");
  auto fullscreen = bool_member(entry, "fullscreen");
  if (!width || !height || !x || !y || !maximized || !decorated || !fullscreen) return std::nullopt;
  return WindowPlacement{{*width, *height}, {*x, *y}, *maximized, *decorated, *fullscreen};
}

// nullopt when the text is not a JSON object at all.
std::optional<Placements> parse_object(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which fails is_object just as
  // arrays, null and strings do.
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  Placements out;
  for (auto& [label, entry] : doc.items())
    if (auto p = placement_of(entry)) out.emplace(label, *p);
  return out;
}

}  // namespace

// load calls parse_object itself so it can tell a valid empty object from damaged text and report
// only the latter.
Placements parse(std::string_view text) { return parse_object(text).value_or(Placements{}); }

std::string serialize(const Placements& placements) {
  json doc = json::object();
  for (const auto& [label, p] : placements) {
    doc[label] = {{"width", p.inner_size.width}, {"height", p.inner_size.height},
                  {"x", p.outer_position.x},     {"y", p.outer_position.y},
                  {"maximized", p.maximized},    {"decorated", p.decorated},
                  {"fullscreen", p.fullscreen}};
  }
  // Two-space indent plus a trailing newline; the replace handler writes U+FFFD for invalid UTF-8
  // in a label instead of throwing.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Placements load(const std::string& path) {
  tessary::RegularFile file = tessary::read_regular_file(path, kMaxFileSize);
  // A missing file is the ordinary first-run case, so it gives nothing and prints nothing.
  if (file.error == ENOENT) return {};
  if (file.error != 0) {
    fprintf(stderr, "[window-state] ignoring %s: %s\n", path.c_str(), tessary::read_error_text(file.error).c_str());
    return {};
  }
  auto placements = parse_object(file.bytes);
  if (!placements) fprintf(stderr, "[window-state] ignoring %s: not a window-state file\n", path.c_str());
  return placements.value_or(Placements{});
}

tessary::Status save(const std::string& path, const Placements& placements) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return tessary::Error{"cannot create the directory of " + path + ": " + ec.message()};

  // The placements are this user's alone.
  if (const int err = tessary::replace_file(path, serialize(placements), 0600))
    return tessary::Error{"cannot write " + path + ": " + tessary::os_error_text(err)};
  return {};
}

WindowPlacement bounded(WindowPlacement placement, const std::vector<Monitor>& monitors) {
  if (monitors.empty()) return placement;
  // Caps start at 1, the smallest side placement_of accepts, and are taken separately, so
  // 2560x1440 and 1080x1920 at scale 1 give a cap of 2560x1920.
  int64_t widest = 1, tallest = 1;
  for (const Monitor& m : monitors) {
    // A zero or negative scale factor is taken as 1 rather than dividing by it.
    const double scale = m.scale_factor > 0 ? m.scale_factor : 1;
    widest = std::max<int64_t>(widest, std::llround(m.size.width / scale));
    tallest = std::max<int64_t>(tallest, std::llround(m.size.height / scale));
  }
  placement.inner_size.width = static_cast<int>(std::min<int64_t>(placement.inner_size.width, widest));
  placement.inner_size.height = static_cast<int>(std::min<int64_t>(placement.inner_size.height, tallest));
  return placement;
}

bool reachable(const WindowPlacement& placement, const std::vector<Monitor>& monitors) {
  // Widened to int64_t so x + width and y + strip cannot overflow int.
  const int64_t x = placement.outer_position.x, y = placement.outer_position.y;
  const int64_t width = placement.inner_size.width, height = placement.inner_size.height;
  // strip and grip are kGrip unless the window is smaller: a 10x10 window needs only its own 10
  // pixels each way.
  const int64_t strip = std::min(height, kGrip), grip = std::min(width, kGrip);
  for (const Monitor& m : monitors) {
    const double scale = m.scale_factor > 0 ? m.scale_factor : 1;
    // Each monitor's physical rectangle is divided by its scale: 3840x2160 at scale 2 covers
    // 0..1920 by 0..1080 in logical pixels.
    const int64_t left = std::llround(m.position.x / scale), top = std::llround(m.position.y / scale);
    const int64_t right = left + std::llround(m.size.width / scale);
    const int64_t bottom = top + std::llround(m.size.height / scale);
    const bool top_on = y >= top && y + strip <= bottom;
    // Horizontal overlap, negative when disjoint: x = -752, width 800 on a monitor from 0 gives
    // min(48, 1920) - 0 = 48, enough; x = -753 gives 47.
    const int64_t across = std::min(x + width, right) - std::max(x, left);
    if (top_on && across >= grip) return true;
  }
  // Also the answer when no monitor is known, since the loop never runs.
  return false;
}

}  // namespace window_state

}  // namespace webview
