/*
 * Drives Splash with a hand-moved clock, polling every 100 ms as the watchdog does, and checks
 * when due first turns true for ready, load and timeout cases, the exact 1.2 s boundary, and
 * ignored reloads.
 */
#include "desktop/shell/splash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary_desktop_lib {
namespace {

using namespace std::chrono_literals;
using Clock = Splash::Clock;

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point t{};
  Splash::Now fn() {
    // The lambda captures the FakeClock itself, so the clock must outlive the Splash holding it.
    return [this] { return t; };
  }
};

// Polls every 100 ms like the watchdog and returns the first due time.
Clock::duration first_due(Splash& s, FakeClock& clock) {
  for (Clock::duration at = 100ms; at <= 11s; at += 100ms) {
    clock.t = Clock::time_point{} + at;
    if (s.due()) return at;
  }
  // max stands for never due within 11 s.
  return Clock::duration::max();
}

TEST(SplashDue, RevealTimes) {
  struct Case {
    std::string name;
    std::optional<Clock::duration> ready_at, loaded_at;
    Clock::duration expected;
  };
  // In the third case the load at 1 s reveals at 3.5 s, ahead of ready at 5 s; in the fifth, ready
  // at 4.05 s is first seen by the 4.1 s poll.
  const std::vector<Case> cases = {
      {"ready early waits for 1.2 s", 300ms, std::nullopt, 1200ms},
      {"load alone reveals 2.5 s after it", std::nullopt, 800ms, 3300ms},
      {"load rule beats a late ready", 5s, 1s, 3500ms},
      {"nothing reveals at 10 s", std::nullopt, std::nullopt, 10s},
      {"ready after 1.2 s reveals at the next poll", 4050ms, std::nullopt, 4100ms},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    Splash s(clock.fn());
    Clock::duration result = Clock::duration::max();
    for (Clock::duration at = 100ms; at <= 11s; at += 100ms) {
      // Signals that happen between polls land before the poll that follows.
      if (c.ready_at && *c.ready_at <= at) s.ready = true;
      // The load fires once, in the poll interval containing its time, with the clock set to that
      // exact time so the recorded mark is precise.
      if (c.loaded_at && *c.loaded_at <= at && *c.loaded_at > at - 100ms) {
        clock.t = Clock::time_point{} + *c.loaded_at;
        s.page_loaded();
      }
      clock.t = Clock::time_point{} + at;
      if (s.due()) {
        result = at;
        break;
      }
    }
    EXPECT_EQ(result, c.expected) << c.name;
  }
}

TEST(SplashDue, BoundaryOfTheReadyRule) {
  FakeClock clock;
  Splash s(clock.fn());
  s.ready = true;
  // One nanosecond short of 1.2 s, ready still does not reveal.
  clock.t = Clock::time_point{} + 1199999999ns;
  EXPECT_FALSE(s.due());
  clock.t = Clock::time_point{} + 1200ms;
  EXPECT_TRUE(s.due());
}

TEST(SplashDue, OnlyTheFirstFinishedLoadCounts) {
  FakeClock clock;
  Splash s(clock.fn());
  clock.t = Clock::time_point{} + 1s;
  s.page_loaded();
  clock.t = Clock::time_point{} + 3s;
  s.page_loaded();  // a reload does not move the mark
  EXPECT_EQ(first_due(s, clock), 3500ms);
}

}  // namespace
}  // namespace tessary_desktop_lib
