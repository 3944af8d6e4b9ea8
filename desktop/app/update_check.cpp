#include "desktop/app/update_check.h"

#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/os_error.h"
#include "desktop/config/host_config.h"
#include "desktop/kv/store.h"
#include "desktop/updater/updater.h"

namespace tessary_desktop_lib::updater {
namespace {

// Keeps the check off the start-up path: splash, main window and page first.
constexpr std::chrono::seconds kCheckDelay{4};

// The updater's view of the running application.
class ShellHost final : public UpdaterHost {
 public:
  explicit ShellHost(webview::AppHandle app) : app_(std::move(app)) {}

  UpdateSettings settings() override {
    UpdateSettings s;
    auto config = app_.state<const HostConfig>();
    if (!config) return s;  // no endpoint: the pass fails with one line
    if (!config->update.update_urls.empty()) s.endpoint = config->update.update_urls.front();
    s.public_key = config->update.public_key;
    s.current_version = config->package.version.to_string();
    return s;
  }

  Snapshot snapshot() override {
    auto store = app_.state<kv::Store>();
    return store ? store->snapshot() : Snapshot{};
  }

  bool ask(const std::string& title, const std::string& message, const std::string& accept_label,
           const std::string& decline_label) override {
    return app_.message_dialog(title, message, accept_label, decline_label);
  }

  tessary::Result<std::filesystem::path> executable_path() override {
    auto path = running_executable();
    // Remembered for the restart: once the new file has been renamed over
    // the old one, /proc/self/exe names the old, deleted file.
    if (path) installed_ = *path;
    return path;
  }

  [[noreturn]] void restart() override {
    if (!installed_) (void)executable_path();
    // /proc/self/exe still runs the file this process started from.
    std::string program = installed_ ? installed_->string() : "/proc/self/exe";
    std::vector<std::string> args = app_.args();
    if (args.empty()) args.push_back(program);
    app_.restart(std::move(program), std::move(args));
    // The main thread now runs the ordinary exit (window state, store) and
    // then executes the installed file; this thread has nothing left to do.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }

 private:
  webview::AppHandle app_;
  std::optional<std::filesystem::path> installed_;
};

void* updater_thread(void* arg) {
  std::unique_ptr<webview::AppHandle> app(static_cast<webview::AppHandle*>(arg));
  ShellHost host(std::move(*app));
  run_update_pass(host, kCheckDelay);
  return nullptr;
}

}  // namespace

tessary::Status spawn(webview::AppHandle app) {
  auto owned = std::make_unique<webview::AppHandle>(std::move(app));
  pthread_t thread;
  // Default attributes: the system's default stack size, no name.
  if (const int rc = pthread_create(&thread, nullptr, updater_thread, owned.get()); rc != 0)
    return tessary::Error{"failed to spawn thread: " + tessary::os_error_text(rc)};
  owned.release();  // the thread owns it now
  pthread_detach(thread);
  return {};
}

}  // namespace tessary_desktop_lib::updater
