// The single-instance module: claims the store while the application is
// built and passes later processes' arguments to the application.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "webview/modules.h"
#include "webview/paths.h"
#include "webview/runtime.h"
#include "webview/single_instance.h"

namespace webview {

namespace {

// $XDG_RUNTIME_DIR when it is a directory this user can make files in.
std::optional<std::string> usable_runtime_dir() {
  auto runtime = paths::runtime_dir();
  struct stat st {};
  if (runtime && ::stat(runtime->c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      ::access(runtime->c_str(), W_OK | X_OK) == 0)
    return runtime;
  return std::nullopt;
}

// The store's directory decides, in the plain form the store itself uses;
// the socket goes to the runtime directory, else the cache directory.
tessary::Result<single_instance::Places> places_of(const std::string& bundle_id) {
  auto store = paths::data_dir(bundle_id);
  if (!store) return store.error();
  single_instance::Places places{*store, {}, bundle_id};
  if (auto runtime = usable_runtime_dir()) places.socket_dirs.push_back(*runtime);
  if (auto cache = paths::cache_dir(bundle_id)) places.socket_dirs.push_back(*cache);
  return places;
}

std::string working_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

Module single_instance_module(SecondInstance on_second, std::chrono::seconds patience, StoreChanged on_store) {
  // Held for the life of the process; stopped at the exit so that a process
  // started while this one ends waits for the lock instead of handing over
  // to an instance that is going away.
  auto held = std::make_shared<std::unique_ptr<single_instance::Listener>>();
  // Changes of the store's directory wait for the ready event, which comes
  // after the setup step: the application acts on them through what setup
  // made (the store, the directories).
  struct Changes {
    std::mutex mu;
    bool ready = false;
    std::vector<StoreChange> waiting;
  };
  auto changes = std::make_shared<Changes>();
  Module m;
  m.name = "single-instance";
  m.on_build = [held, changes, on_second, on_store, patience](AppHandle app) -> Status {
    const std::string& bundle_id = app.config().bundle_id;
    auto deliver = [app, on_second](single_instance::Handover h) {
      if (!on_second) return;
      auto call = [app, on_second, h = std::move(h)] { on_second(app, h.args, h.cwd); };
      if (!runtime::spawn(call)) call();
    };
    auto store_changed = [app, changes, on_store](StoreChange change) {
      if (!on_store) return;
      {
        std::lock_guard lock(changes->mu);
        if (!changes->ready) {
          changes->waiting.push_back(change);
          return;
        }
      }
      on_store(app, change);
    };
    auto claimed = [&]() -> tessary::Result<single_instance::Claim> {
      auto places = places_of(bundle_id);
      if (!places) return places.error();
      auto say = [](const std::string& line) { fprintf(stderr, "[single-instance] %s\n", line.c_str()); };
      return single_instance::claim(*places, {app.args(), working_dir()}, deliver, patience, say, nullptr,
                                    store_changed);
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
  m.on_event = [held, changes, on_store](AppHandle app, RunEvent event) {
    if (event == RunEvent::ready) {
      std::vector<StoreChange> waiting;
      {
        std::lock_guard lock(changes->mu);
        changes->ready = true;
        waiting.swap(changes->waiting);
      }
      for (StoreChange change : waiting) on_store(app, change);
    }
    if (event == RunEvent::exit && *held) (*held)->stop();
  };
  return m;
}

}  // namespace webview
