/*
 * Computes reveal timing: page_loaded stores, under the mutex, the delay of the first finished
 * load, and due checks the time elapsed since start against fixed thresholds.
 */
#include "desktop/shell/splash.h"

namespace tessary_desktop_lib {

using namespace std::chrono_literals;

Splash::Splash(Now now) : start(now()), now_(std::move(now)) {}

void Splash::page_loaded() {
  std::lock_guard lock(loaded_mu_);
  Clock::duration elapsed = now_() - start;
  if (!loaded_) loaded_ = elapsed;
}

bool Splash::due() const {
  std::optional<Clock::duration> loaded;
  {
    std::lock_guard lock(loaded_mu_);
    loaded = loaded_;
  }
  Clock::duration elapsed = now_() - start;
  if (elapsed >= 10s) return true;
  if (elapsed < 1200ms) return false;
  if (ready.load()) return true;
  if (!loaded) return false;
  // E.g. a load at 0.8 s makes due true from 3.3 s.
  return elapsed >= *loaded + 2500ms;
}

}  // namespace tessary_desktop_lib
