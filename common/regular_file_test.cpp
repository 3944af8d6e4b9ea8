/*
 * Runs read_regular_file against each kind of thing a path can name, against sizes on both sides
 * of a limit, against a sparse file larger than memory and against a kernel file that reports size
 * 0. Every case checks the error code, and checks that the bytes are empty whenever that code is
 * not 0.
 */
#include "common/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "common/os_error.h"
#include "testing/socket_file.h"
#include "testing/sparse_file.h"
#include "testing/temp_dir.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using testing::make_socket_file;
using testing::TempDir;
using testing::write_file;

TEST(RegularFile, AnythingButARegularFileIsRefusedAtOnce) {
  TempDir dir;
  // One path serves every case, and each case first removes whatever the previous case left there,
  // so no two kinds share the path.
  const std::string path = (dir / "f").string();
  const struct {
    const char* name;
    std::function<void()> make;
    int error;
  } cases[] = {
      {"missing", [] {}, ENOENT},
      {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, EISDIR},
      // Nobody writes to it: a blocking open would wait for ever.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, kNotRegularFile},
      {"socket", [&] { make_socket_file(path); }, ENXIO},
      {"device", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }, kNotRegularFile},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path);
    c.make();
    // The read runs on its own thread, so a blocking open shows up as a wait longer than ten
    // seconds and is reported with the case's name.
    auto read = std::async(std::launch::async, [&] { return read_regular_file(path); });
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << c.name << " blocked the reader";
    RegularFile got = read.get();
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(got.bytes, "") << c.name;
  }
  EXPECT_EQ(read_error_text(kNotRegularFile), "not a regular file");
  EXPECT_EQ(read_error_text(EISDIR), os_error_text(EISDIR));
}

TEST(RegularFile, ReadsWholeFilesUpToTheLimit) {
  TempDir dir;
  const std::string path = (dir / "f").string();
  const std::string big(300000, 'b');
  const struct {
    std::string content;
    size_t limit;
    int error;
  } cases[] = {
      {"", 0, 0},
      {"", 10, 0},
      {"{\"a\":1}", 7, 0},
      {"{\"a\":1}", 6, EFBIG},
      {big, big.size(), 0},
      {big, big.size() - 1, EFBIG},
      {big, std::numeric_limits<size_t>::max(), 0},
  };
  // An empty file with limit 0 passes: its size of 0 skips the size check, the buffer is min(4096,
  // 1) = 1 byte, and the first read returns 0. Seven bytes with limit 6 fail on the size from
  // fstat, before anything is read.
  for (const auto& c : cases) {
    write_file(path, c.content);
    RegularFile got = read_regular_file(path, c.limit);
    EXPECT_EQ(got.error, c.error) << c.content.size() << " bytes, limit " << c.limit;
    EXPECT_EQ(got.bytes, c.error == 0 ? c.content : "") << c.content.size() << " bytes, limit " << c.limit;
  }
}

// A file larger than memory is refused with ENOMEM before any memory is
// taken; with or without a limit above its size.
TEST(RegularFile, AFileLargerThanMemoryIsAnError) {
  TempDir dir;
  const std::string path = (dir / "huge").string();
  const uint64_t size = testing::larger_than_memory();
  testing::make_sparse_file(path, size);
  // With the limit equal to the size, the limit check passes, so only the memory-and-swap check
  // can refuse the file.
  for (const size_t limit : {std::numeric_limits<size_t>::max(), static_cast<size_t>(size)}) {
    RegularFile got = read_regular_file(path, limit);
    EXPECT_EQ(got.error, ENOMEM) << "limit " << limit;
    EXPECT_EQ(got.bytes, "");
  }
}

TEST(RegularFile, AFileThatTellsNoSizeIsStillBounded) {
  // Kernel files report a size of 0 and still have content.
  RegularFile status = read_regular_file("/proc/self/status");
  EXPECT_EQ(status.error, 0);
  EXPECT_NE(status.bytes.find("Name:"), std::string::npos);
  // A size of 0 gives a first buffer of min(4096, 11) = 11 bytes; once reads have filled all 11,
  // len reaches most and the result is EFBIG.
  EXPECT_EQ(read_regular_file("/proc/self/status", 10).error, EFBIG);
}

}  // namespace
}  // namespace tessary
