// The splash window's timing state: when the hidden main window may be
// revealed. Shared by the page-load handler and the command handler (main
// thread) and the splash watchdog (its own thread).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace tessary_desktop_lib {

class Splash {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `start` is taken now; tests pass their own clock.
  explicit Splash(Now now = Clock::now);

  // Records the first finished page load of "main"; later ones change nothing.
  void page_loaded();

  // True once 10 s have passed, or 1.2 s and "app_ready" was sent, or 2.5 s
  // after the first finished load.
  bool due() const;

  const Clock::time_point start;
  std::atomic<bool> ready{false};     // set by "app_ready"
  std::atomic<bool> revealed{false};  // set once, by the reveal

 private:
  Now now_;
  mutable std::mutex loaded_mu_;
  std::optional<Clock::duration> loaded_;  // guarded by loaded_mu_
};

}  // namespace tessary_desktop_lib
