// The setup step: directories, store, host object, shared state, the splash
// and the main window, and the update check.

#include <cstdio>

#include <nlohmann/json.hpp>

#include "desktop/app/run.h"
#include "desktop/app/splash_window.h"
#include "desktop/app/update_check.h"
#include "desktop/config/host_config.h"
#include "desktop/files/app_dirs.h"
#include "desktop/kv/store.h"
#include "desktop/shell/build_info.h"
#include "desktop/shell/host_object.h"
#include "desktop/shell/splash.h"

namespace tessary_desktop_lib {
namespace {

constexpr webview::Rgba kMainBackground{0x36, 0x35, 0x3A, 0xFF};

void on_main_page_load(webview::AppHandle app, webview::PageLoad event) {
  if (event != webview::PageLoad::finished) return;
  if (auto splash = app.state<Splash>()) splash->page_loaded();
}

// The main page's web process ended and left the window blank: load the page
// again. A self-test run cannot go on without its page, so it fails instead.
void on_main_web_process_terminated(webview::AppHandle app, webview::WebProcessTermination why,
                                    bool self_test) {
  const char* what = why == webview::WebProcessTermination::exceeded_memory_limit ? "exceeded its memory limit"
                     : why == webview::WebProcessTermination::requested           ? "was ended"
                                                                                  : "crashed";
  fprintf(stderr, "[webview] the web process of window \"main\" %s; %s\n", what,
          self_test ? "the self-test fails" : "reloading the page");
  if (self_test) app.exit(1);
  else app.reload("main");
}

}  // namespace

tessary::Status setup_app(webview::AppHandle app) {
  bool self_test = false;
  for (const std::string& arg : app.args()) {
    if (arg == "--self-test") {
      self_test = true;
      break;
    }
  }
  auto config = app.state<const HostConfig>();
  const std::string version = config->package.version.to_string();

  auto dirs = AppDirs::resolve(config->bundle_id);
  if (!dirs) return dirs.error();
  auto store = kv::Store::open(dirs->root / "kv.json");
  if (!store) return store.error();

  std::string host_script =
      shell::host_object_script(shell::host_object(*dirs, store->snapshot(), self_test, version));

  app.manage(std::make_shared<const AppDirs>(std::move(*dirs)));
  app.manage(std::make_shared<kv::Store>(std::move(*store)));
  app.manage(std::make_shared<Splash>());

  if (!self_test) {
    if (auto shown = show_splash(app, version); !shown) return shown;
  }

  webview::WindowSettings main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Tessary";
  main.visible = self_test;
  main.on_page_load = on_main_page_load;
  main.on_web_process_terminated = [self_test](webview::AppHandle app, webview::WebProcessTermination why) {
    on_main_web_process_terminated(app, why, self_test);
  };
  main.background = kMainBackground;
  main.width = 1280;
  main.height = 820;
  main.min_size = {{900, 600}};
  // The shell has no file-drop handling of its own: drops reach the page as
  // in a browser.
  // The whole store goes only to pages of the application itself.
  main.init_scripts.push_back({std::move(host_script), /*local_only=*/true});
  if (auto created = app.create_window(std::move(main)); !created) return created;

  if (!self_test) {
    if (auto spawned = updater::spawn(app); !spawned) return spawned;
  }
  return {};
}

}  // namespace tessary_desktop_lib
