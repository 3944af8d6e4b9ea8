#include "desktop/updater/updater.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "common/os_error.h"
#include "desktop/config/semver.h"
#include "desktop/updater/install.h"
#include "desktop/updater/minisign.h"
#include "desktop/updater/text_util.h"

namespace tessary_desktop_lib::updater {

namespace {

bool success(long status) { return status >= 200 && status <= 299; }

}  // namespace

Platform current_platform() {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#elif defined(__i386__)
  const char* arch = "i686";
#elif defined(__arm__)
  const char* arch = "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  const char* arch = "riscv64";
#else
#error "unknown processor architecture"
#endif
  return Platform{"linux", arch, "bin"};
}

tessary::Result<std::filesystem::path> running_executable() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return tessary::os_error(errno);
  if (static_cast<size_t>(n) == buf.size())
    return tessary::Error{"the executable's path is too long"};
  buf.resize(static_cast<size_t>(n));
  return std::filesystem::path(buf);
}

tessary::Result<Updater> Updater::build(UpdateSettings settings) {
  if (settings.endpoint.empty()) return tessary::Error{"no update endpoint is configured"};
  if (auto key = parse_public_key(settings.public_key); !key) return key.error();
  if (auto v = semver::parse(settings.current_version); !v)
    return tessary::Error{"invalid current version " + settings.current_version + ": " +
                          v.error().text};
  return Updater(std::move(settings));
}

tessary::Result<std::optional<Release>> Updater::check() const {
  const std::string url =
      fill_endpoint(settings_.endpoint, settings_.current_version, settings_.platform);
  auto answer = http_get(url, "application/json", settings_.release_limits);
  if (!answer) return answer.error();
  if (answer->status == 204) return std::optional<Release>{};
  if (!success(answer->status)) return tessary::Error{kInvalidRelease};
  auto release = parse_release(answer->body, settings_.platform);
  if (!release) return release.error();
  auto newer = is_newer(release->version, settings_.current_version);
  if (!newer) return newer.error();
  if (!*newer) return std::optional<Release>{};
  return std::optional<Release>{std::move(*release)};
}

tessary::Status Updater::download_and_install(const Release& release,
                                              const std::filesystem::path& executable,
                                              const ChunkCallback& on_chunk,
                                              const std::function<void()>& on_finished) const {
  auto key = parse_public_key(settings_.public_key);
  if (!key) return key.error();
  // A signature that cannot be read or was made with another key fails
  // before anything is fetched.
  auto check = SignatureCheck::start(*key, release.signature);
  if (!check) return check.error();

  // The package goes to its file beside the executable as it arrives and is
  // hashed on the way, so a package of any size costs little memory. A
  // download that does not end in the install leaves no file.
  auto package = PackageFile::create(executable);
  if (!package) return package.error();
  const BodySink keep = [&](std::string_view piece) -> tessary::Status {
    check->update(piece);
    return package->append(piece);
  };
  auto status = http_get_into(release.url, "application/octet-stream", settings_.package_limits, keep,
                              on_chunk);
  if (!status) return status.error();
  if (!success(*status))
    return tessary::Error{"Download request failed with status: " + std::to_string(*status)};
  if (on_finished) on_finished();

  const auto verify = [&]() -> tessary::Result<std::string> {
    if (!check->needs_whole_data()) return check->finish();
    // The legacy form signs the whole package: it is checked in the file's
    // mapping (pages the system can drop again), not copied into memory.
    auto mapped = package->map();
    if (!mapped) return mapped.error();
    return check->finish(mapped->bytes());
  };
  auto comment = verify();
  if (!comment) return comment.error();
  if (auto signed_for = check_signed_version(*comment, release.version); !signed_for) return signed_for;
  return package->install();
}

std::string shown_version(std::string_view version) {
  // Characters, not bytes, are counted, and a cut never splits one.
  const auto starts_char = [&](size_t i) { return (static_cast<unsigned char>(version[i]) & 0xC0) != 0x80; };
  constexpr size_t kHead = (kShownVersionMax - 1) / 2;
  constexpr size_t kTail = kShownVersionMax - 1 - kHead;
  size_t chars = 0, head_end = version.size();
  for (size_t i = 0; i < version.size() && chars <= kShownVersionMax; ++i) {
    if (!starts_char(i)) continue;
    if (chars == kHead) head_end = i;
    ++chars;
  }
  if (chars <= kShownVersionMax) return std::string(version);
  size_t tail_start = version.size();
  for (size_t seen = 0; seen < kTail && tail_start > 0;)
    if (starts_char(--tail_start)) ++seen;
  return std::string(version.substr(0, head_end)) + "\u2026" + std::string(version.substr(tail_start));
}

tessary::Status check_and_offer(UpdaterHost& host) {
  auto updater = Updater::build(host.settings());
  if (!updater) return updater.error();

  auto found = updater->check();
  if (!found) return found.error();
  if (!*found) return {};
  const Release& release = **found;

  // The language is read only now, so a choice the page stored during the
  // first seconds of the run counts.
  const Texts texts = Texts::for_language(app_language(host.snapshot()));
  const std::string message = replace_all(std::string(texts.prompt), "{version}", shown_version(release.version));
  if (!host.ask("Tessary", message, std::string(texts.update), std::string(texts.later))) return {};

  auto executable = host.executable_path();
  if (!executable) return executable.error();
  // Nothing is shown while the package is fetched and installed.
  if (auto installed = updater->download_and_install(
          release, *executable, [](size_t, std::optional<uint64_t>) {}, [] {});
      !installed)
    return installed;
  host.restart();
  return {};
}

void run_update_pass(UpdaterHost& host, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  if (auto status = check_and_offer(host); !status) {
    // One line: a stray line break in a server's or library's text must not
    // split it.
    std::string line = "[updater] " + status.error().text;
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace tessary_desktop_lib::updater
