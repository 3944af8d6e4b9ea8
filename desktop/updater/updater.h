// The background update: check the update service, ask the user, download,
// verify, install and restart. Plain C++; what comes from the shell (settings,
// the store, the prompt, the executable's path, the restart) is reached
// through `UpdaterHost`.
//
// Threads: everything here blocks (network, the user's answer) and belongs on
// the updater thread, never on the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/updater/http.h"
#include "desktop/updater/release.h"
#include "desktop/updater/texts.h"

namespace tessary_desktop_lib::updater {

// This build's platform: target "linux", the build's architecture
// ("x86_64", "aarch64", ...), package kind "bin".
Platform current_platform();

// The running executable, from /proc/self/exe.
tessary::Result<std::filesystem::path> running_executable();

struct UpdateSettings {
  std::string endpoint;         // URL template with the {{...}} placeholders
  std::string public_key;       // Base64 text of a minisign public-key file
  std::string current_version;  // the running version, "1.2.4"
  Platform platform = current_platform();
  // What the update service may cost this process. A release is a small JSON
  // object; the package is the executable, which stays far below its limit.
  // No progress for a minute ends either transfer.
  TransferLimits release_limits{1 << 20, std::chrono::seconds(60)};
  TransferLimits package_limits{512u << 20, std::chrono::seconds(60)};
};

// What the updater needs from the host. Called from the updater thread.
class UpdaterHost {
 public:
  virtual ~UpdaterHost() = default;
  virtual UpdateSettings settings() = 0;
  // A copy of the key-value store; asked for only once an update was found.
  virtual Snapshot snapshot() = 0;
  // Shows an informational message dialog with two buttons and blocks until
  // the user answers; true only for the accepting button.
  virtual bool ask(const std::string& title, const std::string& message,
                   const std::string& accept_label, const std::string& decline_label) = 0;
  virtual tessary::Result<std::filesystem::path> executable_path() = 0;
  // Marks the application for restart and asks it to exit; in production the
  // call does not return.
  virtual void restart() = 0;
};

// The updater built from the settings alone.
class Updater {
 public:
  // Fails when the endpoint is empty, or the key or the current version is
  // malformed.
  static tessary::Result<Updater> build(UpdateSettings settings);

  // The release when it is newer than the running version; nullopt for 204
  // and for an equal or older release.
  tessary::Result<std::optional<Release>> check() const;

  // Fetches the package, verifies its signature and signed version, and only
  // then installs it over `executable`. `on_chunk` sees every piece received,
  // `on_finished` the end of the transfer.
  tessary::Status download_and_install(const Release& release,
                                       const std::filesystem::path& executable,
                                       const ChunkCallback& on_chunk,
                                       const std::function<void()>& on_finished) const;

 private:
  explicit Updater(UpdateSettings settings) : settings_(std::move(settings)) {}
  UpdateSettings settings_;
};

// The version text as the prompt shows it: as announced, except that a text
// longer than kShownVersionMax characters keeps only its beginning and its end
// around "…", so that a server's absurd version cannot make the prompt wider
// or taller than the screen, nor keep the main thread laying out text.
constexpr size_t kShownVersionMax = 64;
std::string shown_version(std::string_view version);

// One pass: check; when a newer version exists, prompt in the user's
// language; on yes download, verify, install and restart. No update and a
// declined prompt are success. The error's text is one line.
tessary::Status check_and_offer(UpdaterHost& host);

// The updater thread's body: sleeps `delay`, runs check_and_offer and writes
// "[updater] <error>\n" to standard error when it fails.
void run_update_pass(UpdaterHost& host, std::chrono::milliseconds delay);

}  // namespace tessary_desktop_lib::updater
