// The single-instance module: claims the rendezvous while the application
// is built and passes later processes' arguments to the application.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "common/os_error.h"
#include "webview/modules.h"
#include "webview/paths.h"
#include "webview/runtime.h"
#include "webview/single_instance.h"

namespace webview {

namespace {

// $XDG_RUNTIME_DIR when it is a directory this user can make files in, else
// the cache directory, made private (0700) when it has to be created.
tessary::Result<std::string> rendezvous_dir(const std::string& bundle_id) {
  if (auto runtime = paths::runtime_dir()) {
    struct stat st {};
    if (::stat(runtime->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(runtime->c_str(), W_OK | X_OK) == 0)
      return *runtime;
  }
  auto cache = paths::cache_dir(bundle_id);
  if (!cache) return cache.error();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*cache).parent_path(), ec);
  if (::mkdir(cache->c_str(), 0700) != 0 && errno != EEXIST)
    return tessary::Error{"cannot create " + *cache + ": " + tessary::os_error_text(errno)};
  return *cache;
}

std::string working_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

Module single_instance_module(SecondInstance on_second, std::chrono::seconds patience) {
  // Held for the life of the process; stopped at the exit so that a process
  // started while this one ends waits for the lock instead of handing over
  // to an instance that is going away.
  auto held = std::make_shared<std::unique_ptr<single_instance::Listener>>();
  Module m;
  m.name = "single-instance";
  m.on_build = [held, on_second, patience](AppHandle app) -> Status {
    const std::string& bundle_id = app.config().bundle_id;
    auto deliver = [app, on_second](single_instance::Handover h) {
      if (!on_second) return;
      auto call = [app, on_second, h = std::move(h)] { on_second(app, h.args, h.cwd); };
      if (!runtime::spawn(call)) call();
    };
    auto claimed = [&]() -> tessary::Result<single_instance::Claim> {
      auto dir = rendezvous_dir(bundle_id);
      if (!dir) return dir.error();
      auto say = [](const std::string& line) { fprintf(stderr, "[single-instance] %s\n", line.c_str()); };
      return single_instance::claim(*dir, bundle_id, {app.args(), working_dir()}, deliver, patience, say);
    }();
    // Never without the guard: a process that cannot tell whether another
    // one runs must not open the store that one writes.
    if (!claimed) return claimed.error();
    if (claimed->handed_over) {
      fflush(stdout);
      fflush(stderr);
      _exit(0);
    }
    *held = std::move(claimed->listener);
    return {};
  };
  m.on_event = [held](AppHandle, RunEvent event) {
    if (event == RunEvent::exit && *held) (*held)->stop();
  };
  return m;
}

}  // namespace webview
