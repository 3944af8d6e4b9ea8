/*
 * Assembles the webview shell and runs it: run registers the modules, the tessary-fs scheme, the
 * command dispatcher and the setup step on the builder, builds the host configuration on a thread
 * with a large stack, copies its names, icon and grants into the shell configuration, builds the
 * app from the process's own command line and hands the configuration over as shared const state
 * before the loop starts. The callbacks react to a second instance, to changes of the data
 * directory and to the loop's exit.
 */
#include "desktop/app/run.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "desktop/app/core_modules.h"
#include "desktop/app/files_protocol.h"
#include "desktop/assets/serve.h"
#include "desktop/config/build_settings.h"
#include "desktop/config/host_config.h"
#include "desktop/files/app_dirs.h"
#include "desktop/kv/store.h"
#include "desktop/updater/install.h"
#include "webview/modules.h"

namespace tessary_desktop_lib {
namespace {

constexpr size_t kConfigStack = 8 * 1024 * 1024;
constexpr std::chrono::seconds kFileRequestsAtExit{5};

// Splits /proc/self/cmdline at its NUL bytes: "app\0--x\0" gives {"app", "--x"}. Bytes after the
// last NUL are dropped, and an unreadable file gives an empty list.
std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

// Builds the configuration on a thread of its own with an 8 MiB stack and
// waits for it, whatever the main thread's stack size.
HostConfig build_config_on_big_stack() {
  // The optional stays empty when the thread never stored a result, which the check after the join
  // tells apart from a failed build.
  struct Job {
    std::optional<tessary::Result<HostConfig>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  // pthread_create returns its error number rather than setting errno, so rc goes to strerror.
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->result.emplace(build_host_config(assets::embedded_frontend()));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) webview::stop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  // Start-up stops both when no result came back and when the build reported an error, naming the
  // error's text when there is one.
  if (!job.result || !job.result->ok()) {
    std::string why = job.result ? job.result->error().text : "no result";
    webview::stop("failed to create the host configuration: " + why);
  }
  return std::move(*job.result).value();
}

}  // namespace

void run() {
  webview::Builder builder;
  builder.module(webview::updater_module())
      .module(webview::single_instance_module(on_second_instance,
                                              std::chrono::seconds(build_settings::instance_wait_seconds()),
                                              on_store_change))
      .module(webview::dialog_module())
      .module(webview::opener_module(true))
      .module(webview::window_state_module({"splash"}))
      .scheme("tessary-fs", files::protocol)
      .commands(dispatch_command)
      .setup(setup_app);
  // The core modules go on the same builder, before the configuration is built and the app is made
  // from it.
  register_core_modules(builder);

  HostConfig config = build_config_on_big_stack();
  webview::ShellConfig shell;
  shell.app_name = config.app_name;
  shell.version = config.package.version.to_string();
  shell.bundle_id = config.bundle_id;
  shell.window_icon = config.window_icon;
  shell.grants = config.grants;
  const assets::EmbeddedFileTable* table = config.embedded_files;
  // The handler captures only the table pointer, so it does not refer to config, which is moved
  // into the app's state below.
  shell.app_scheme = [table](const std::string& url, const std::string& origin, webview::Responder r) {
    assets::serve_app_request(*table, url, origin, std::move(r));
  };

  auto app = builder.build(std::move(shell), command_line());
  if (!app) webview::stop("error while building the Tessary desktop app: " + app.error().text);
  // From here on, code that holds the AppHandle reads the configuration through app.state<const
  // HostConfig>().
  app->manage(std::make_shared<const HostConfig>(std::move(config)));
  webview::run(*app, on_run_event);
}

void on_second_instance(webview::AppHandle app, const std::vector<std::string>&, const std::string&) {
  // With no "main" window there is nothing to bring forward, and the call is ignored.
  if (!app.has_window("main")) return;
  app.unminimize("main");
  app.focus("main");
}

void on_store_change(webview::AppHandle app, webview::StoreChange change) {
  if (change == webview::StoreChange::lost) {
    if (auto store = app.state<kv::Store>()) kv::give_up(*store);
    return;
  }
  // A directory made anew has no Documents: the page finds its document
  // directory in place again, empty.
  std::error_code ignored;
  // Failure to make the directory is ignored; the page then finds no Documents directory.
  if (auto dirs = app.state<const AppDirs>()) std::filesystem::create_directories(dirs->documents, ignored);
}

void on_run_event(webview::AppHandle app, webview::RunEvent event) {
  // Only the final exit writes anything; every other loop event is ignored.
  if (event != webview::RunEvent::exit) return;
  // The page's writes under way end first (a few seconds at most), so that
  // none leaves a temporary file behind; the store is written whatever they do.
  files::finish_requests(kFileRequestsAtExit);
  // The store is written after the file requests end or time out, whatever finish_requests
  // returned.
  if (auto store = app.state<kv::Store>()) kv::write(*store);
  // The process ends without waiting for the updater thread.
  updater::discard_unfinished_packages();
}

}  // namespace tessary_desktop_lib
