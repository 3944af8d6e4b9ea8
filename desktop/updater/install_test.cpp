#include "desktop/updater/install.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tessary_desktop_lib::updater {
namespace {

namespace fs = std::filesystem;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Install, ReplacesTheExecutableAndKeepsItsMode) {
  TempDir dir;
  const fs::path exe = dir / "Tessary";
  for (mode_t mode : {0755, 0705, 0500}) {
    write_file(exe, "old executable");
    ASSERT_EQ(::chmod(exe.c_str(), mode), 0);
    const std::string package = std::string("\x7f" "ELF") + std::string(300000, 'x');
    auto status = install_package(exe, package);
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(read_file(exe), package);
    EXPECT_EQ(mode_of(exe), mode);
    EXPECT_FALSE(fs::exists(dir / "Tessary.update-tmp"));
  }
}

// Each setup keeps the install from writing beside the executable, in a way
// that holds also for root.
TEST(Install, FailureLeavesTheOldFileAndNoTemporaryFile) {
  struct Case {
    const char* name;
    void (*block)(const TempDir&, const fs::path& exe);
    bool exe_exists;
  };
  const Case cases[] = {
      {"the directory is a file",
       [](const TempDir& d, const fs::path&) { write_file(d / "bin", "a file, not a directory"); },
       false},
      {"the temporary name is a directory",
       [](const TempDir& d, const fs::path&) { write_file(d / "bin/Tessary.update-tmp/keep", "x"); },
       true},
      {"the executable is a directory",
       [](const TempDir& d, const fs::path& exe) { write_file(exe / "keep", "x"); }, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path exe = dir / "bin/Tessary";
    c.block(dir, exe);
    if (c.exe_exists) write_file(exe, "old executable");
    auto status = install_package(exe, "new executable");
    ASSERT_FALSE(status) << c.name;
    EXPECT_NE(status.error().text.find("Tessary"), std::string::npos) << status.error().text;
    if (c.exe_exists) {
      EXPECT_EQ(read_file(exe), "old executable") << c.name;
    }
    EXPECT_FALSE(fs::is_regular_file(dir / "bin/Tessary.update-tmp")) << c.name;
  }
}

TEST(Install, WriteFailureMidwayRemovesTheTemporaryFile) {
  TempDir dir;
  const fs::path exe = dir / "Tessary";
  write_file(exe, "old executable");
  // A file-size limit makes the write fail after its first bytes, as a full
  // disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto status = install_package(exe, std::string(1 << 20, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text.find("os error"), std::string::npos) << status.error().text;
  EXPECT_EQ(read_file(exe), "old executable");
  EXPECT_FALSE(fs::exists(dir / "Tessary.update-tmp"));
}

// What lies at the temporary name (left by a crash, or put there) is replaced:
// the install never writes through a link, nor waits on a FIFO.
TEST(Install, WhateverLiesAtTheTemporaryNameIsReplaced) {
  struct Case {
    const char* name;
    void (*put)(const fs::path& tmp, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"a stale file", [](const fs::path& tmp, const fs::path&) { write_file(tmp, std::string(100000, 's')); }},
      {"a link to another file",
       [](const fs::path& tmp, const fs::path& elsewhere) { fs::create_symlink(elsewhere, tmp); }},
      {"a dangling link",
       [](const fs::path& tmp, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "none", tmp); }},
      {"a FIFO", [](const fs::path& tmp, const fs::path&) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path exe = dir / "Tessary", elsewhere = dir / "elsewhere";
    write_file(exe, "old executable");
    write_file(elsewhere, "not to be touched");
    c.put(dir / "Tessary.update-tmp", elsewhere);
    auto status = install_package(exe, "new executable");
    ASSERT_TRUE(status) << c.name << ": " << status.error().text;
    EXPECT_EQ(read_file(exe), "new executable") << c.name;
    EXPECT_EQ(read_file(elsewhere), "not to be touched") << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "Tessary.update-tmp"))) << c.name;
  }
}

// A package received in pieces and never installed leaves no file behind.
TEST(Install, PackageFileNotInstalledIsRemoved) {
  TempDir dir;
  const fs::path exe = dir / "Tessary";
  write_file(exe, "old executable");
  {
    auto file = PackageFile::create(exe);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append("part one, "));
    ASSERT_TRUE(file->append("part two"));
    auto mapped = file->map();
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->bytes(), "part one, part two");
    EXPECT_TRUE(fs::exists(dir / "Tessary.update-tmp"));
  }
  EXPECT_FALSE(fs::exists(dir / "Tessary.update-tmp"));
  EXPECT_EQ(read_file(exe), "old executable");
}

TEST(Install, UnwritableDirectoryWhenNotRoot) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  TempDir dir;
  const fs::path exe = dir / "bin/Tessary";
  write_file(exe, "old executable");
  ASSERT_EQ(::chmod((dir / "bin").c_str(), 0555), 0);
  auto status = install_package(exe, "new executable");
  ::chmod((dir / "bin").c_str(), 0755);
  ASSERT_FALSE(status);
  EXPECT_EQ(read_file(exe), "old executable");
}

}  // namespace
}  // namespace tessary_desktop_lib::updater
