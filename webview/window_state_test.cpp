/*
 * Tests the window-state functions: the JSON round trip, which entries parse keeps or drops, how
 * load and save behave on disk, and the geometry of bounded and reachable. Each file test works in
 * its own TempDir, so no state passes between tests. The unreadable-file test calls load on a
 * second thread with a ten-second limit while capturing stderr, and checks that every case gives
 * an empty result and exactly one prefixed line.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "webview/window_state.h"

namespace webview::window_state {
namespace {

using namespace std::chrono_literals;
using tessary::testing::TempDir;
using tessary::testing::write_file;

// Compares all seven fields of two placements one by one.
bool same(const WindowPlacement& a, const WindowPlacement& b) {
  return a.inner_size.width == b.inner_size.width && a.inner_size.height == b.inner_size.height &&
         a.outer_position.x == b.outer_position.x && a.outer_position.y == b.outer_position.y &&
         a.maximized == b.maximized && a.decorated == b.decorated && a.fullscreen == b.fullscreen;
}

// Covers a negative coordinate and each flag both true and false.
const Placements kSample = {
    {"main", {{1000, 700}, {-20, 35}, true, false, false}},
    {"other", {{300, 200}, {1930, 0}, false, true, true}},
};

TEST(StateFile, RoundTrips) {
  Placements back = parse(serialize(kSample));
  ASSERT_EQ(back.size(), kSample.size());
  // back.at throws when a label did not survive the round trip.
  for (const auto& [label, p] : kSample) EXPECT_TRUE(same(back.at(label), p)) << label;
}

TEST(StateFile, DamagedTextGivesNothing) {
  // Empty and non-JSON text, truncated JSON, valid JSON that is not an object, and a trailing
  // comma all give an empty map.
  for (const char* text : {"", "not json", "{", "[]", "null", "\"main\"", "{\"main\":{\"width\":10,}"})
    EXPECT_TRUE(parse(text).empty()) << text;
}

TEST(StateFile, KeepsOnlyCompleteSaneEntries) {
  // Each entry but the first breaks one rule: a missing flag, a size as text, a fraction, a width
  // below 1, a width above INT64_MAX, an x beyond ±1048576, a flag as a number, and an array
  // instead of an object.
  const char* text = R"({
    "good":      {"width": 800, "height": 600, "x": 10, "y": 20, "maximized": false, "decorated": true, "fullscreen": false},
    "no_flag":   {"width": 800, "height": 600, "x": 10, "y": 20, "maximized": false, "decorated": true},
    "text_size": {"width": "800", "height": 600, "x": 10, "y": 20, "maximized": false, "decorated": true, "fullscreen": false},
    "fraction":  {"width": 800.5, "height": 600, "x": 10, "y": 20, "maximized": false, "decorated": true, "fullscreen": false},
    "zero":      {"width": 0, "height": 600, "x": 10, "y": 20, "maximized": false, "decorated": true, "fullscreen": false},
    "huge":      {"width": 18446744073709551615, "height": 600, "x": 10, "y": 20, "maximized": false, "decorated": true, "fullscreen": false},
    "far":       {"width": 800, "height": 600, "x": -9999999999, "y": 20, "maximized": false, "decorated": true, "fullscreen": false},
    "flag_num":  {"width": 800, "height": 600, "x": 10, "y": 20, "maximized": 1, "decorated": true, "fullscreen": false},
    "not_obj":   [800, 600]
  })";
  Placements got = parse(text);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(same(got.at("good"), {{800, 600}, {10, 20}, false, true, false}));
}

TEST(StateFile, SaveCreatesTheDirectoryAndLoadReadsItBack) {
  TempDir dir;
  std::string path = (dir / "config/app/window-state.json").string();
  // load runs before the directory exists, so the missing-file path is hit.
  EXPECT_TRUE(load(path).empty()) << "a missing file means nothing saved";

  ASSERT_TRUE(save(path, kSample).ok());
  Placements back = load(path);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(same(back.at("main"), kSample.at("main")));

  // Saving fewer entries replaces the file rather than merging, so "other" is gone.
  ASSERT_TRUE(save(path, {{"main", {{640, 480}, {1, 2}, false, true, false}}}).ok());
  back = load(path);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.at("main").inner_size.width, 640);
  // Nothing but the file itself is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "config/app"),
                          std::filesystem::directory_iterator()), 1);
}

TEST(StateFile, DamagedFileLoadsAsNothingAndIsReplacedBySave) {
  TempDir dir;
  std::string path = (dir / "window-state.json").string();
  // A truncated object is damaged text, so load gives nothing; save then overwrites it.
  write_file(path, "{\"main\": {\"width\": 12");
  EXPECT_TRUE(load(path).empty());
  ASSERT_TRUE(save(path, kSample).ok());
  EXPECT_EQ(load(path).size(), 2u);
}

// Each case puts something unreadable at the path. The far-too-large file holds 2 << 20 spaces,
// twice kMaxFileSize.
TEST(StateFile, WhatCannotBeReadIsIgnoredWithOneLineAndAtOnce) {
  TempDir dir;
  const std::string path = (dir / "window-state.json").string();
  const struct {
    const char* name;
    std::function<void()> make;
    const char* why;
  } cases[] = {
      {"directory", [&] { std::filesystem::create_directory(path); }, "(os error 21)"},
      // Nobody writes to it: waiting for a writer would hold start-up for good.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"device", [&] { std::filesystem::create_symlink("/dev/zero", path); }, "not a regular file"},
      {"far too large", [&] { write_file(path, "{\"main\":" + std::string(2 << 20, ' ') + "{}}"); }, "(os error 27)"},
      {"damaged", [&] { write_file(path, "{\"main\": {\"width\": 12"); }, "not a window-state file"},
  };
  for (const auto& c : cases) {
    // remove_all clears whatever the previous case left, including a directory.
    std::filesystem::remove_all(path);
    c.make();
    ::testing::internal::CaptureStderr();
    // Loading on another thread lets the ten-second wait detect a load that blocks, as opening a
    // FIFO with no writer would.
    auto loaded = std::async(std::launch::async, [&] { return load(path); });
    const bool ready = loaded.wait_for(10s) == std::future_status::ready;
    // Stderr is collected before the assertion below, so capturing ends even when that assertion
    // returns early.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ready) << c.name << " held the load";
    EXPECT_TRUE(loaded.get().empty()) << c.name;
    // rfind at position 0 is a prefix test: the line must start with the tag and the path.
    EXPECT_EQ(err.rfind("[window-state] ignoring " + path + ": ", 0), 0u) << c.name << ": " << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << c.name << ": " << err;
    // Exactly one newline means the report is a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
  }
  std::filesystem::remove_all(path);
  ::testing::internal::CaptureStderr();
  // With nothing at the path, load stays silent.
  EXPECT_TRUE(load(path).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a missing file is no fault";
}

TEST(StateFile, FailedSaveLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = (dir / "window-state.json").string();
  std::filesystem::create_directory(path);  // the rename over it must fail
  auto saved = save(path, kSample);
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().text.find("(os error 21)"), std::string::npos) << saved.error().text;
  // Only the directory remains, so the temporary file was removed after the failure.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(Reachable, OnlyWhereTheUserCanGrabTheWindow) {
  const std::vector<Monitor> two = {
      {"left", {0, 0}, {1920, 1080}, 1},
      {"right", {1920, 0}, {2560, 1440}, 1},
  };
  const std::vector<Monitor> hidpi = {{"hidpi", {0, 0}, {3840, 2160}, 2}};  // 1920 x 1080 logical
  struct Case {
    const char* what;
    Position at;
    Size size;
    const std::vector<Monitor>& monitors;
    bool reachable;
  };
  // Traces: the top strip at y 1040 ends at 1088, past the first monitor's 1080, and that window
  // does not overlap the second in width; at x 1900 on the scaled monitor only 1920 - 1900 = 20
  // pixels overlap, under 48.
  const Case cases[] = {
      {"inside the first", {100, 100}, {800, 600}, two, true},
      {"inside the second", {2000, 300}, {800, 600}, two, true},
      {"partly off the left, 48 px showing", {-752, 10}, {800, 600}, two, true},
      {"only 47 px showing on the left", {-753, 10}, {800, 600}, two, false},
      {"title bar above the top", {100, -5}, {800, 600}, two, false},
      {"top strip below the bottom", {100, 1040}, {800, 600}, two, false},
      {"right of every monitor", {4480, 100}, {800, 600}, two, false},
      {"below the short first monitor, beside the tall second", {100, 1200}, {800, 600}, two, false},
      {"tiny window in a corner", {1910, 1070}, {10, 10}, two, true},
      {"where a removed monitor was", {5000, 5000}, {800, 600}, two, false},
      {"logical position on a scaled monitor", {1500, 900}, {400, 300}, hidpi, true},
      {"beyond the logical size of a scaled monitor", {1900, 100}, {400, 300}, hidpi, false},
  };
  for (const Case& c : cases) {
    WindowPlacement p{c.size, c.at};
    EXPECT_EQ(reachable(p, c.monitors), c.reachable) << c.what;
  }
  // With no monitors reachable is false, while bounded below returns its input unchanged.
  EXPECT_FALSE(reachable({{800, 600}, {0, 0}}, {})) << "no monitor known";
}

TEST(Bounded, NoSideLongerThanTheLargestMonitorShows) {
  const std::vector<Monitor> two = {
      {"landscape", {0, 0}, {2560, 1440}, 1},
      {"portrait", {2560, 0}, {1080, 1920}, 1},
  };
  const std::vector<Monitor> hidpi = {{"hidpi", {0, 0}, {3840, 2160}, 2}};  // 1920 x 1080 logical
  struct Case {
    const char* what;
    Size saved;
    const std::vector<Monitor>& monitors;
    Size restored;
  };
  // The largest case takes its width cap from the landscape monitor and its height cap from the
  // portrait one.
  const Case cases[] = {
      {"fits", {1000, 700}, two, {1000, 700}},
      {"exactly the widest and the tallest", {2560, 1920}, two, {2560, 1920}},
      {"the largest the file may hold", {32767, 32767}, two, {2560, 1920}},
      {"too wide only", {24000, 800}, two, {2560, 800}},
      {"too tall only", {900, 24000}, two, {900, 1920}},
      {"logical size of a scaled monitor", {3000, 2000}, hidpi, {1920, 1080}},
  };
  for (const Case& c : cases) {
    // Position and flags are set to uncommon values to show that bounded changes only the size.
    const WindowPlacement saved{c.saved, {-20, 35}, true, false, true};
    const WindowPlacement got = bounded(saved, c.monitors);
    EXPECT_TRUE(same(got, {c.restored, {-20, 35}, true, false, true})) << c.what;
  }
  EXPECT_TRUE(same(bounded({{32767, 32767}, {0, 0}}, {}), {{32767, 32767}, {0, 0}})) << "no monitor known";
}

}  // namespace
}  // namespace webview::window_state
