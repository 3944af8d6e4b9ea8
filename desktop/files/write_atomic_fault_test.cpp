// The atomic write on a file system that runs out of room: of blocks while
// the temporary file is written, and of inodes when it is created. Needs a
// small file system of its own: the test environment mounts a tmpfs when the
// tests run as root and skips these tests otherwise.
//
// The environment and its helpers are shared with the store's fault test
// (desktop/kv/store_fault_test.cpp), linked into the same program.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/files/write_atomic.h"
#include "desktop/testing/temp_dir.h"

namespace fs = std::filesystem;

namespace tessary::testing {

// A tmpfs of 512 KiB and 64 inodes, mounted for the whole program.
class SmallFsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      why_not_ = "needs root to mount a small file system";
      return;
    }
    if (::mount("tessary-fault-test", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                "size=512k,nr_inodes=64,mode=0755") != 0) {
      why_not_ = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    mounted_ = false;
  }

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const fs::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_not_;
};

SmallFsEnvironment* const small_fs_env = static_cast<SmallFsEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new SmallFsEnvironment));

std::optional<fs::path> small_fs() {
  if (!small_fs_env->mounted()) return std::nullopt;
  return small_fs_env->root();
}

std::string small_fs_unavailable() { return small_fs_env->why_not(); }

// Takes every free block of the small file system with one filler file.
void fill_blocks(const fs::path& filler) {
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

// Takes every free inode with empty files named <dir>/<n>.
void fill_inodes(const fs::path& dir) {
  fs::create_directories(dir);
  for (int n = 0;; ++n) {
    int fd = ::open((dir / std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      EXPECT_EQ(errno, ENOSPC);
      return;
    }
    ::close(fd);
  }
}

// Empties the small file system.
void clear_small_fs() {
  for (const auto& entry : fs::directory_iterator(small_fs_env->root())) fs::remove_all(entry.path());
}

}  // namespace tessary::testing

namespace {

using tessary::testing::read_file;
using tessary::testing::write_file;
using tessary_desktop_lib::files::write_atomic;

class WriteAtomicFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = tessary::testing::small_fs();
    if (!root) GTEST_SKIP() << tessary::testing::small_fs_unavailable();
    root_ = *root;
  }
  void TearDown() override {
    if (!root_.empty()) tessary::testing::clear_small_fs();
  }
  fs::path root_;
};

TEST_F(WriteAtomicFaultTest, FullFileSystemLeavesTheTargetAsItWas) {
  struct Case {
    const char* runs_out;
    void (*fill)(const fs::path& root);
  };
  const Case cases[] = {
      {"blocks, while the temporary file is written",
       [](const fs::path& root) { tessary::testing::fill_blocks(root / "filler"); }},
      {"inodes, when the temporary file is created",
       [](const fs::path& root) { tessary::testing::fill_inodes(root / "fillers"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runs_out);
    const fs::path target = root_ / "docs" / "project.json";
    write_file(target, "old content");
    c.fill(root_);

    auto written = write_atomic(target, std::string(64 * 1024, 'n'));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().text, "No space left on device (os error 28)");
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_FALSE(fs::exists(target.native() + ".tmp"));

    // With room again the same write goes through.
    fs::remove_all(root_ / "filler");
    fs::remove_all(root_ / "fillers");
    ASSERT_TRUE(write_atomic(target, "new content").ok());
    EXPECT_EQ(read_file(target), "new content");
    tessary::testing::clear_small_fs();
  }
}

}  // namespace
