// A small file system of its own for tests of what happens when the disk is
// full: a tmpfs mounted when the tests run as root (skipped otherwise).
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/temp_dir.h"

namespace tessary::testing {

namespace fs = std::filesystem;


// A tmpfs of 512 KiB and 64 inodes, mounted once for the whole test program.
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

inline SmallFsEnvironment* const small_fs_env = static_cast<SmallFsEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new SmallFsEnvironment));

inline std::optional<fs::path> small_fs() {
  if (!small_fs_env->mounted()) return std::nullopt;
  return small_fs_env->root();
}

inline std::string small_fs_unavailable() { return small_fs_env->why_not(); }

// Takes every free block of the small file system with one filler file.
inline void fill_blocks(const fs::path& filler) {
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

// Takes every free inode with empty files named <dir>/<n>.
inline void fill_inodes(const fs::path& dir) {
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
inline void clear_small_fs() {
  for (const auto& entry : fs::directory_iterator(small_fs_env->root())) fs::remove_all(entry.path());
}

// A test on the small file system: skipped where it is unavailable, emptied
// after each test.
class SmallFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = small_fs();
    if (!root) GTEST_SKIP() << small_fs_unavailable();
    root_ = *root;
  }
  void TearDown() override {
    if (!root_.empty()) clear_small_fs();
  }
  fs::path root_;
};

}  // namespace tessary::testing
