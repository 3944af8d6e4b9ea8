#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "common/regular_file.h"
#include "testing/file_size_limit.h"
#include "testing/socket_file.h"
#include "testing/temp_dir.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using testing::make_socket_file;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Whatever lies at the path is opened at once or refused at once; nothing
// but a regular file is ever written to.
TEST(OpenRegularFile, NeverWaitsAndWritesOnlyRegularFiles) {
  TempDir dir;
  const std::string path = (dir / "f").string();
  int fifo_reader = -1;
  const struct {
    const char* name;
    std::function<void()> make;
    int flags;
    int error;
  } cases[] = {
      {"missing", [] {}, O_WRONLY | O_APPEND, ENOENT},
      {"missing, created", [] {}, O_WRONLY | O_APPEND | O_CREAT, 0},
      {"regular file", [&] { write_file(path, "old"); }, O_WRONLY | O_APPEND, 0},
      {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, O_WRONLY | O_APPEND | O_CREAT, EISDIR},
      // Nobody reads it: a blocking open would wait for ever.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, O_WRONLY | O_APPEND | O_CREAT,
       kNotRegularFile},
      {"FIFO with a reader",
       [&] {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         fifo_reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       },
       O_WRONLY | O_APPEND, kNotRegularFile},
      {"socket", [&] { make_socket_file(path); }, O_WRONLY | O_APPEND | O_CREAT, kNotRegularFile},
      {"device", [&] { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); }, O_WRONLY | O_APPEND,
       kNotRegularFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.make();
    auto opened = std::async(std::launch::async, [&] { return open_regular_file(path, c.flags); });
    ASSERT_EQ(opened.wait_for(10s), std::future_status::ready) << "the open waited";
    OpenedFile got = opened.get();
    if (fifo_reader >= 0) ::close(fifo_reader);
    fifo_reader = -1;
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.fd.valid(), c.error == 0);
    if (got.fd.valid()) {
      EXPECT_EQ(write_all(got.fd.get(), "+new"), 0);
      EXPECT_EQ(sync_file(got.fd.get()), 0);
      EXPECT_EQ(got.fd.close(), 0);
      EXPECT_TRUE(read_file(path).ends_with("+new"));
    }
  }
}

// The temporary name belongs to the write: what lies there is emptied or
// replaced by a fresh regular file, at once; a directory is left alone.
TEST(OpenTemporaryFile, EmptiesOrReplacesWhatLiesThere) {
  TempDir dir;
  const std::string path = (dir / "f.tmp").string();
  const std::string elsewhere = (dir / "elsewhere").string();
  write_file(elsewhere, "not to be touched");
  const struct {
    const char* name;
    std::function<void()> make;
    int error;
  } cases[] = {
      {"missing", [] {}, 0},
      {"left from an earlier write", [&] { write_file(path, "stale content"); }, 0},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, 0},
      {"socket", [&] { make_socket_file(path); }, 0},
      {"link to a file elsewhere", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0); }, 0},
      {"dangling link", [&] { ASSERT_EQ(::symlink((dir / "nowhere").c_str(), path.c_str()), 0); }, 0},
      {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.make();
    auto opened = std::async(std::launch::async, [&] { return open_temporary_file(path, 0600); });
    ASSERT_EQ(opened.wait_for(10s), std::future_status::ready) << "the open waited";
    OpenedFile got = opened.get();
    EXPECT_EQ(got.error, c.error);
    if (c.error != 0) {
      EXPECT_TRUE(std::filesystem::is_directory(path));
      continue;
    }
    ASSERT_TRUE(got.fd.valid());
    EXPECT_EQ(write_all(got.fd.get(), "new"), 0);
    EXPECT_EQ(got.fd.close(), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(read_file(elsewhere), "not to be touched");
  }
}

// Every byte, or the error of the write that stopped: here the file-size
// limit, after a part was written.
TEST(WriteAll, WritesEverythingOrTellsTheError) {
  TempDir dir;
  const std::string path = (dir / "f").string();
  const std::string big(1 << 20, 'x');
  OpenedFile file = open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_EQ(file.error, 0);
  EXPECT_EQ(write_all(file.fd.get(), big), 0);
  EXPECT_EQ(write_all(file.fd.get(), ""), 0);
  EXPECT_EQ(read_file(path), big);

  const int err = testing::with_file_size_limit(big.size() + 4096, [&] { return write_all(file.fd.get(), big); });
  EXPECT_EQ(err, EFBIG);
  EXPECT_EQ(std::filesystem::file_size(path), big.size() + 4096);
}

}  // namespace
}  // namespace tessary
