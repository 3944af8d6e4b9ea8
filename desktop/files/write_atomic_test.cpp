#include "desktop/files/write_atomic.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "common/os_error.h"
#include "desktop/files/fs_util.h"
#include "testing/created_names.h"
#include "testing/file_size_limit.h"
#include "testing/file_tree.h"
#include "testing/occupants.h"
#include "testing/temp_dir.h"

namespace {

using tessary::testing::file_tree;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;
using tessary_desktop_lib::files::write_atomic;
namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kOld("old\0\xff content\n", 14);

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteAtomic, ReplacesTargetAndLeavesNoTemporaryFile) {
  struct Case {
    std::string target;  // inside the temporary directory
    std::optional<std::string> old_target, stale_tmp;
    std::string bytes;
  };
  const Case cases[] = {
      {"missing/dirs/file", std::nullopt, std::nullopt, "new"},
      // "." names the directory it follows, also one that does not exist yet.
      {"q/./file", std::nullopt, std::nullopt, "new"},
      {"r/././s/./file", std::nullopt, std::nullopt, "new"},
      {"file", kOld, std::nullopt, ""},
      // A temporary file left behind, longer than the new content: emptied and reused.
      {"file", kOld, std::string(1000, 'x'), "short"},
      {"x.tmp", std::nullopt, std::nullopt, "named like a temporary file"},
      {"big", kOld, std::nullopt, std::string(8 << 20, '\x5a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    TempDir tmp;
    const fs::path target = tmp / c.target;
    if (c.old_target) write_file(target, *c.old_target);
    if (c.stale_tmp) write_file(target.native() + ".tmp", *c.stale_tmp);

    auto written = write_atomic(target, c.bytes);
    ASSERT_TRUE(written.ok()) << written.error().text;
    EXPECT_EQ(read_file(target), c.bytes);
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{target.filename()});
  }
}

TEST(ParentDir, ReadsComponentsLikeThePathRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b", "/a"},   {"/a/b/", "/a"}, {"/a/b/.", "/a"}, {"/a//b//", "/a/"},
      {"/a", "/"},      {"/", ""},       {"a", ""},        {"a/b/./", "a"},
  };
  for (const auto& [path, parent] : cases) {
    EXPECT_EQ(tessary_desktop_lib::files::parent_dir(path).native(), parent) << path;
  }
}

// A target named with a trailing slash is no directory to create.
TEST(WriteAtomic, TrailingSlashCreatesNoDirectory) {
  TempDir tmp;
  auto written = write_atomic(tmp.path().native() + "/new/", "x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text, tessary::os_error_text(ENOENT));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Each failing step, and a target that the system would read as another path,
// returns the system's error and changes nothing on disk.
TEST(WriteAtomic, FailureChangesNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> files, dirs;  // made before the write
    std::string target;
    int error;
  };
  const Case cases[] = {
      {"parent is a file", {"plain"}, {}, "plain/file", EEXIST},
      {"target is a directory", {"dir/inner"}, {}, "dir", EISDIR},
      // The system would stop at the NUL and write "file", or make "new".
      {"NUL inside the name", {"file"}, {}, "file\0.bak"s, EINVAL},
      {"NUL after a directory", {"file"}, {}, "new\0/file"s, EINVAL},
      {"NUL at the end", {"file"}, {}, "file\0"s, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (const auto& f : c.files) write_file(tmp / f, kOld);
    for (const auto& d : c.dirs) fs::create_directories(tmp / d);
    const auto before = file_tree(tmp.path());

    auto written = write_atomic(tmp / c.target, "new");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().text, tessary::os_error_text(c.error));
    EXPECT_EQ(file_tree(tmp.path()), before);
  }
}

// Whatever lies at the usual temporary name is kept as it is, and the write
// goes through another temporary name, which does not stay behind.
TEST(WriteAtomic, WhateverLiesAtTheTemporaryNameIsKept) {
  for (const auto& o : tessary::testing::occupants()) {
    SCOPED_TRACE(o.name);
    TempDir tmp;
    write_file(tmp / "file", kOld);
    write_file(tmp / "elsewhere", "not to be touched");
    o.put(tmp / "file.tmp", tmp / "elsewhere");
    auto expected = file_tree(tmp.path());
    expected["file"] = "new";

    auto written = write_atomic(tmp / "file", "new");
    ASSERT_TRUE(written.ok()) << written.error().text;
    EXPECT_EQ(file_tree(tmp.path()), expected);
  }
}

// A directory cannot be replaced: the write is refused before anything is
// made, beside the directory or in it.
TEST(WriteAtomic, DirectoryTargetIsRefusedBeforeAnythingIsMade) {
  TempDir tmp;
  write_file(tmp / "dir/inner", kOld);
  const auto before = file_tree(tmp.path());
  tessary::Status written;
  const auto made = tessary::testing::created_names({tmp.path(), tmp / "dir"},
                                                    [&] { written = write_atomic(tmp / "dir", "new"); });
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text, tessary::os_error_text(EISDIR));
  EXPECT_EQ(made, std::vector<std::string>{});
  EXPECT_EQ(file_tree(tmp.path()), before);
}

// A write that fails midway (here: the file-size limit) removes the temporary
// file and leaves the old target.
TEST(WriteAtomic, FailedWriteLeavesTargetAndRemovesTemporaryFile) {
  TempDir tmp;
  write_file(tmp / "file", kOld);

  auto written = tessary::testing::with_file_size_limit(
      4096, [&] { return write_atomic(tmp / "file", std::string(100000, 'n')); });

  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text, tessary::os_error_text(EFBIG));
  EXPECT_EQ(read_file(tmp / "file"), kOld);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"file"});
}

}  // namespace
