// The page's seven commands. Calls arrive on the main thread one at a time;
// only "save_file_as" leaves it, since its dialog waits for the user.

#include "desktop/app/commands.h"

#include <unistd.h>

#include <cstdio>

#include "desktop/app/run.h"
#include "desktop/app/save_as.h"
#include "desktop/config/host_config.h"
#include "desktop/files/app_dirs.h"
#include "desktop/kv/store.h"
#include "desktop/shell/log.h"
#include "desktop/shell/splash.h"
#include "webview/args.h"
#include "webview/runtime.h"

namespace tessary_desktop_lib {
namespace {

using webview::Args;

void answer(const webview::Invoke& call, const tessary::Status& status) {
  if (status) call.resolve("null");
  else call.reject(status.error().text);
}

void save_file_as_task(webview::AppHandle app, webview::Invoke call) {
  Args args(call.name, call.args_json, call.bytes_payload);
  auto path = args.string("path");
  if (!path) return call.reject(path.error().text);
  auto name = args.string("suggestedName");
  if (!name) return call.reject(name.error().text);
  auto extension = args.string("extension");
  if (!extension) return call.reject(extension.error().text);
  auto saved = files::save_file_as(app, *path, *name, *extension);
  if (saved) call.resolve(*saved ? "true" : "false");
  else call.reject(saved.error().text);
}

}  // namespace

bool dispatch_command(webview::AppHandle app, webview::Invoke call) {
  const std::string& name = call.name;
  if (name == "save_file_as") {
    if (!webview::runtime::spawn([app, call] { save_file_as_task(app, call); }))
      call.reject("failed to spawn thread");
    return true;
  }
  if (name != "kv_set" && name != "kv_remove" && name != "log_error" && name != "app_ready" &&
      name != "open_external" && name != "self_test_done")
    return false;

  Args args(name, call.args_json, call.bytes_payload);
  if (name == "kv_set") {
    auto instance = args.string("instance");
    if (!instance) return call.reject(instance.error().text), true;
    auto key = args.string("key");
    if (!key) return call.reject(key.error().text), true;
    auto value = args.string("value");
    if (!value) return call.reject(value.error().text), true;
    kv::kv_set(*app.state<kv::Store>(), *instance, *key, *value);
    call.resolve("null");
  } else if (name == "kv_remove") {
    auto instance = args.string("instance");
    if (!instance) return call.reject(instance.error().text), true;
    auto key = args.string("key");
    if (!key) return call.reject(key.error().text), true;
    kv::kv_remove(*app.state<kv::Store>(), *instance, *key);
    call.resolve("null");
  } else if (name == "log_error") {
    auto message = args.string("message");
    if (!message) return call.reject(message.error().text), true;
    auto config = app.state<const HostConfig>();
    shell::log_error(app.state<const AppDirs>()->root, config->package.version.to_string(), *message);
    call.resolve("null");
  } else if (name == "app_ready") {
    if (auto splash = app.state<Splash>()) splash->ready = true;
    call.resolve("null");
  } else if (name == "open_external") {
    auto url = args.string("url");
    if (!url) return call.reject(url.error().text), true;
    answer(call, open_external(app, *url));
  } else {  // self_test_done
    auto ok = args.boolean("ok");
    if (!ok) return call.reject(ok.error().text), true;
    auto report = args.string("report");
    if (!report) return call.reject(report.error().text), true;
    self_test_done(app, *ok, *report);
  }
  return true;
}

tessary::Status open_external(webview::AppHandle app, const std::string& url) {
  if (url.compare(0, 8, "https://") != 0) return tessary::Error{"refused to open " + url + ": https only"};
  return app.open_url(url);
}

void self_test_done(webview::AppHandle app, bool ok, const std::string& report) {
  fwrite(report.data(), 1, report.size(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
  if (auto store = app.state<kv::Store>()) kv::write(*store);
  fflush(stderr);
  _exit(ok ? 0 : 1);
}

}  // namespace tessary_desktop_lib
