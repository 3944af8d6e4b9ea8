#include "desktop/shell/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "testing/temp_dir.h"

namespace tessary_desktop_lib::shell {
namespace {

using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;

std::string log_and_capture(const std::filesystem::path& root, const std::string& message) {
  ::testing::internal::CaptureStderr();
  log_error(root, "1.2.4", message);
  return ::testing::internal::GetCapturedStderr();
}

TEST(LogError, FirstEntryCreatesTheLogAndEchoes) {
  TempDir root;
  EXPECT_EQ(log_and_capture(root.path(), "[error] boom\nat x.js:1"), "[page] [error] boom\nat x.js:1\n");
  std::string log = read_file(root / "logs/tessary.log");
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[unix [1-9][0-9]*\] v1\.2\.4 \[error\] boom\nat x\.js:1\n)")))
      << log;
  log_and_capture(root.path(), "");
  log = read_file(root / "logs/tessary.log");
  EXPECT_EQ(log.substr(log.size() - 9), " v1.2.4 \n");
}

TEST(LogError, RotatesOnlyAboveOneMebibyte) {
  TempDir root;
  std::string exactly(kLogRotateAbove, 'x');
  write_file(root / "logs/tessary.log", exactly);
  write_file(root / "logs/tessary.old.log", "older");
  log_and_capture(root.path(), "a");
  EXPECT_EQ(read_file(root / "logs/tessary.old.log"), "older");  // exactly 1 MiB stays
  EXPECT_GT(read_file(root / "logs/tessary.log").size(), kLogRotateAbove);

  log_and_capture(root.path(), "b");  // now above the limit: moved aside first
  EXPECT_EQ(read_file(root / "logs/tessary.old.log").substr(0, kLogRotateAbove), exactly);
  std::string fresh = read_file(root / "logs/tessary.log");
  EXPECT_EQ(fresh.substr(fresh.size() - 3), " b\n");
  EXPECT_LT(fresh.size(), 64u);
}

TEST(LogError, FailureGivesOneLogLineThenTheEcho) {
  TempDir root;
  write_file(root / "logs", "a file where the directory belongs");
  std::string err = log_and_capture(root.path(), "msg");
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\[log\] [^\n]+\(os error [0-9]+\)\n\[page\] msg\n)"))) << err;
}

}  // namespace
}  // namespace tessary_desktop_lib::shell
