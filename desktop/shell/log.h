// The error log: page errors appended to "logs/tessary.log" in the data
// directory, moved aside to "tessary.old.log" above 1 MiB, and echoed on
// standard error. Called from the command handler on the main thread only,
// so it takes no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tessary_desktop_lib::shell {

inline constexpr uintmax_t kLogRotateAbove = 1048576;

// Appends "[unix N] v<version> <message>\n". A failure prints one "[log] "
// line; "[page] <message>" is always printed last. Never fails.
void log_error(const std::filesystem::path& data_dir, std::string_view version, std::string_view message);

}  // namespace tessary_desktop_lib::shell
