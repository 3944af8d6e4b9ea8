/*
 * Builds the undecorated, fixed-size "splash" window and starts a detached watchdog that polls the
 * shared Splash state every 100 ms. Once that state reports due, reveal_app shows and focuses
 * "main" and closes "splash". The revealed flag makes that reveal run once, whichever caller gets
 * there first.
 */
#include "desktop/app/splash_window.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "desktop/shell/host_object.h"
#include "desktop/shell/splash.h"

namespace tessary_desktop_lib {
namespace {

constexpr webview::Rgba kSplashBackground{0x2B, 0x2D, 0x31, 0xFF};
constexpr auto kPoll = std::chrono::milliseconds(100);

// Keeps polling while no Splash is registered; the loop is left only into reveal_app.
void splash_watchdog(webview::AppHandle app) {
  for (;;) {
    std::this_thread::sleep_for(kPoll);
    auto splash = app.state<Splash>();
    if (splash && splash->due()) break;
  }
  reveal_app(app);
}

}  // namespace

tessary::Status show_splash(webview::AppHandle app, const std::string& version) {
  webview::WindowSettings s;
  s.label = "splash";
  s.page = "splash.html";
  s.title = "Tessary";
  s.width = 560;
  s.height = 320;
  s.resizable = false;
  s.minimizable = false;
  s.maximizable = false;
  s.decorations = false;
  s.focused = true;
  s.background = kSplashBackground;
  s.shadow = true;
  s.centered = true;
  s.visible = true;
  s.init_scripts.push_back({shell::splash_object_script(version), false});
  if (auto built = app.create_window(std::move(s)); !built) return built;
  try {
    std::thread(splash_watchdog, app).detach();
  } catch (const std::system_error& e) {
    return tessary::Error{std::string("failed to spawn thread: ") + e.what()};
  }
  return {};
}

void reveal_app(webview::AppHandle app) {
  auto splash = app.state<Splash>();
  // exchange returns the old value, so only the first caller sees false and goes on.
  if (!splash || splash->revealed.exchange(true)) return;
  app.show("main");
  app.focus("main");
  app.close("splash");
}

}  // namespace tessary_desktop_lib
