/*
 * Tests log_error through its stderr echo and the files it leaves: the first entry creates the
 * directory and log, an empty message still appends, rotation happens only once the size passes
 * the limit, and anything odd at the log's place ends the call with one "[log]" line, no blocking
 * and no change on disk.
 */
#include "desktop/shell/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <regex>

#include "testing/file_tree.h"
#include "testing/socket_file.h"
#include "testing/temp_dir.h"

namespace tessary_desktop_lib::shell {
namespace {

using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;

// Captures stderr around a single call so each test can compare the exact echo; the version is
// always "1.2.4".
std::string log_and_capture(const std::filesystem::path& root, const std::string& message) {
  ::testing::internal::CaptureStderr();
  log_error(root, "1.2.4", message);
  return ::testing::internal::GetCapturedStderr();
}

TEST(LogError, FirstEntryCreatesTheLogAndEchoes) {
  TempDir root;
  EXPECT_EQ(log_and_capture(root.path(), "[error] boom\nat x.js:1"), "[page] [error] boom\nat x.js:1\n");
  std::string log = read_file(root / "logs/tessary.log");
  // The seconds must be positive, and the message keeps its embedded newline, so one entry can
  // span two lines.
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[unix [1-9][0-9]*\] v1\.2\.4 \[error\] boom\nat x\.js:1\n)")))
      << log;
  log_and_capture(root.path(), "");
  log = read_file(root / "logs/tessary.log");
  // The nine characters are a space, "v1.2.4", the space before the empty message, and the
  // newline.
  EXPECT_EQ(log.substr(log.size() - 9), " v1.2.4 \n");
}

TEST(LogError, RotatesOnlyAboveOneMebibyte) {
  TempDir root;
  std::string exactly(kLogRotateAbove, 'x');
  // A log of exactly the limit stays, since rotation needs a size strictly greater; the "a" entry
  // then pushes it over.
  write_file(root / "logs/tessary.log", exactly);
  write_file(root / "logs/tessary.old.log", "older");
  log_and_capture(root.path(), "a");
  EXPECT_EQ(read_file(root / "logs/tessary.old.log"), "older");  // exactly 1 MiB stays
  EXPECT_GT(read_file(root / "logs/tessary.log").size(), kLogRotateAbove);

  log_and_capture(root.path(), "b");  // now above the limit: moved aside first
  // The rename replaces "older"; the prefix check allows for the "a" entry appended before the
  // move.
  EXPECT_EQ(read_file(root / "logs/tessary.old.log").substr(0, kLogRotateAbove), exactly);
  std::string fresh = read_file(root / "logs/tessary.log");
  EXPECT_EQ(fresh.substr(fresh.size() - 3), " b\n");
  // Only the "b" entry is in the new log.
  EXPECT_LT(fresh.size(), 64u);
}

// Whatever stands where the log should be, the call ends at once with one
// "[log] " line, then the echo, and leaves what it found as it was.
TEST(LogError, FailureGivesOneLogLineThenTheEcho) {
  // A misplaced file or directory yields a system error text ending in its number; a FIFO or
  // socket yields the fixed "not a regular file" text.
  const std::string os_error = R"(\[log\] [^\n]+\(os error [0-9]+\)\n)";
  const std::string not_regular = R"(\[log\] not a regular file\n)";
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& logs)> make;
    std::string log_line;  // a pattern
  } cases[] = {
      {"a file where the directory belongs",
       [](const auto& logs) { write_file(logs, "a file where the directory belongs"); }, os_error},
      {"a directory where the log belongs",
       [](const auto& logs) { std::filesystem::create_directories(logs / "tessary.log"); }, os_error},
      // Nobody reads it: an open that waited would hold the main thread for good.
      {"a FIFO where the log belongs",
       [](const auto& logs) {
         std::filesystem::create_directories(logs);
         ASSERT_EQ(::mkfifo((logs / "tessary.log").c_str(), 0600), 0);
       },
       not_regular},
      {"a socket where the log belongs",
       [](const auto& logs) {
         std::filesystem::create_directories(logs);
         tessary::testing::make_socket_file(logs / "tessary.log");
       },
       not_regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    c.make(root / "logs");
    const auto before = tessary::testing::file_tree(root.path());
    // The call runs on its own thread, so an open that blocks on the FIFO shows as a timeout
    // rather than hanging the test.
    auto logged = std::async(std::launch::async, [&] { return log_and_capture(root.path(), "msg"); });
    if (logged.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // A reader lets a waiting open go on, so that a regression fails
      // instead of hanging.
      ADD_FAILURE() << "the log waited";
      const int reader = ::open((root / "logs/tessary.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      logged.wait();
      if (reader >= 0) ::close(reader);
    }
    const std::string err = logged.get();
    EXPECT_TRUE(std::regex_match(err, std::regex(c.log_line + R"(\[page\] msg\n)"))) << err;
    // The tree must match the snapshot, so a failed attempt creates, renames or removes nothing.
    EXPECT_EQ(tessary::testing::file_tree(root.path()), before);
  }
}

}  // namespace
}  // namespace tessary_desktop_lib::shell
