// The file scheme's append on a file system that runs out of room: a part of
// the body fits, the rest does not. Needs a small file system of its own (see
// testing/small_fs.h): as root, else skipped.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "common/os_error.h"
#include "desktop/files/scheme.h"
#include "testing/small_fs.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tessary::testing::read_file;
using tessary::testing::write_file;
using tessary_desktop_lib::AppDirs;
namespace files = tessary_desktop_lib::files;

using FileSchemeFaultTest = tessary::testing::SmallFsTest;

// Takes every free block, then gives back `room` bytes, so that a larger
// write starts and then fails midway.
void leave_room(const fs::path& filler, uintmax_t room) {
  tessary::testing::fill_blocks(filler);
  fs::resize_file(filler, fs::file_size(filler) - room);
}

TEST_F(FileSchemeFaultTest, AppendOnAFullFileSystemChangesNothing) {
  const std::string old_content = "first record\n";
  const struct {
    const char* name;
    bool exists;
    void (*fill)(const fs::path& root);
  } cases[] = {
      {"existing file, room for a part of the body", true,
       [](const fs::path& root) { leave_room(root / "filler", 16384); }},
      {"new file, room for a part of the body", false,
       [](const fs::path& root) { leave_room(root / "filler", 16384); }},
      {"new file, no inode left", false,
       [](const fs::path& root) { tessary::testing::fill_inodes(root / "fillers"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppDirs dirs{root_, root_ / "Documents", root_ / "Caches"};
    const fs::path log = dirs.documents / "log.txt";
    fs::create_directories(dirs.documents);
    if (c.exists) write_file(log, old_content);
    c.fill(root_);

    auto r = files::handle(dirs, "POST", "tessary-fs://localhost/write?append=1&path=" + log.native(),
                           std::string(64 * 1024, 'n'));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":")" + tessary::os_error_text(ENOSPC) + R"("})");
    if (c.exists) {
      // Sizes first: a failure then reads as a length, not as the whole file.
      const std::string after = read_file(log);
      EXPECT_EQ(after.size(), old_content.size());
      EXPECT_TRUE(after == old_content);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(log)));
    }
    tessary::testing::clear_small_fs();
  }
}

}  // namespace
