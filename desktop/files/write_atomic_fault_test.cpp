// The atomic write on a file system that runs out of room: of blocks while
// the temporary file is written, and of inodes when it is created. Needs a
// small file system of its own: the test environment mounts a tmpfs when the
// tests run as root and skips these tests otherwise.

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
#include "testing/small_fs.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;


namespace {

using tessary::testing::read_file;
using tessary::testing::write_file;
using tessary_desktop_lib::files::write_atomic;

using WriteAtomicFaultTest = tessary::testing::SmallFsTest;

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
