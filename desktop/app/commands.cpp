// The page's seven commands. Calls arrive on the main thread one at a time;
// only "save_file_as" leaves it, since its dialog waits for the user.

#include "desktop/app/commands.h"

#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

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

// Reads string arguments in the order given; the first one that is missing
// or mistyped rejects the call with the reader's text, and nothing is returned.
std::optional<std::vector<std::string>> strings(const webview::Invoke& call,
                                                std::initializer_list<std::string_view> keys) {
  Args args(call.name, call.args_json, call.bytes_payload);
  std::vector<std::string> values;
  for (std::string_view key : keys) {
    auto value = args.string(key);
    if (!value) {
      call.reject(value.error().text);
      return std::nullopt;
    }
    values.push_back(std::move(*value));
  }
  return values;
}

void save_file_as_task(webview::AppHandle app, webview::Invoke call) {
  auto a = strings(call, {"path", "suggestedName", "extension"});
  if (!a) return;
  auto saved = files::save_file_as(app, (*a)[0], (*a)[1], (*a)[2]);
  if (saved) call.resolve(*saved ? "true" : "false");
  else call.reject(saved.error().text);
}

// Ends the self-test run: `ok` is read before `report`.
void self_test_command(webview::AppHandle app, const webview::Invoke& call) {
  Args args(call.name, call.args_json, call.bytes_payload);
  auto ok = args.boolean("ok");
  if (!ok) return call.reject(ok.error().text);
  auto report = args.string("report");
  if (!report) return call.reject(report.error().text);
  self_test_done(app, *ok, *report);
}

}  // namespace

bool dispatch_command(webview::AppHandle app, webview::Invoke call) {
  const std::string& name = call.name;
  if (name == "save_file_as") {
    // The dialog waits for the user: never on the thread that delivers calls.
    if (!webview::runtime::spawn([app, call] { save_file_as_task(app, call); }))
      call.reject("failed to spawn thread");
  } else if (name == "kv_set") {
    if (auto a = strings(call, {"instance", "key", "value"})) {
      kv::kv_set(*app.state<kv::Store>(), (*a)[0], (*a)[1], (*a)[2]);
      call.resolve("null");
    }
  } else if (name == "kv_remove") {
    if (auto a = strings(call, {"instance", "key"})) {
      kv::kv_remove(*app.state<kv::Store>(), (*a)[0], (*a)[1]);
      call.resolve("null");
    }
  } else if (name == "log_error") {
    if (auto a = strings(call, {"message"})) {
      auto config = app.state<const HostConfig>();
      shell::log_error(app.state<const AppDirs>()->root, config->package.version.to_string(), (*a)[0]);
      call.resolve("null");
    }
  } else if (name == "app_ready") {
    if (auto splash = app.state<Splash>()) splash->ready = true;
    call.resolve("null");
  } else if (name == "open_external") {
    if (auto a = strings(call, {"url"})) answer(call, open_external(app, (*a)[0]));
  } else if (name == "self_test_done") {
    self_test_command(app, call);
  } else {
    return false;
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
