#include "desktop/shell/log.h"

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/regular_file.h"

namespace tessary_desktop_lib::shell {
namespace {

namespace fs = std::filesystem;

std::string error_text(const std::error_code& ec) { return tessary::os_error_text(ec.value()); }

// Steps 2 to 6: returns the text of the first failure, or an empty text.
std::string append_entry(const fs::path& dir, std::string_view version, std::string_view message) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return error_text(ec);

  fs::path current = dir / "tessary.log";
  uintmax_t size = fs::file_size(current, ec);  // follows links; a failure only skips rotation
  if (!ec && size > kLogRotateAbove) {
    fs::rename(current, dir / "tessary.old.log", ec);
    if (ec) return error_text(ec);
  }

  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  std::string entry = "[unix " + std::to_string(secs < 0 ? 0 : secs) + "] v" + std::string(version) + " " +
                      std::string(message) + "\n";

  // Whatever lies at the name is opened at once or refused at once: a FIFO
  // there would otherwise hold the main thread, and every window with it.
  tessary::OpenedFile file = tessary::open_regular_file(current.native(), O_WRONLY | O_APPEND | O_CREAT);
  if (file.error != 0) return tessary::read_error_text(file.error);
  if (int err = tessary::write_all(file.fd.get(), entry)) return tessary::os_error_text(err);
  return {};
}

}  // namespace

void log_error(const fs::path& data_dir, std::string_view version, std::string_view message) {
  std::string failure = append_entry(data_dir / "logs", version, message);
  std::string out;
  if (!failure.empty()) out += "[log] " + failure + "\n";
  out += "[page] " + std::string(message) + "\n";
  fwrite(out.data(), 1, out.size(), stderr);
  fflush(stderr);
}

}  // namespace tessary_desktop_lib::shell
