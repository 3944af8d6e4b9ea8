#include "desktop/updater/install.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "testing/file_tree.h"
#include "testing/occupants.h"
#include "testing/temp_dir.h"

namespace tessary_desktop_lib::updater {
namespace {

namespace fs = std::filesystem;
using tessary::testing::file_tree;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;
using Storage = PackageFile::Storage;

constexpr Storage kStorages[] = {Storage::unnamed, Storage::named};

std::string storage_name(Storage s) { return s == Storage::unnamed ? "unnamed file" : "named file"; }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string> kOnlyTheExecutable = {"Tessary"};

TEST(Install, ReplacesTheExecutableAndKeepsItsMode) {
  for (Storage storage : kStorages) {
    SCOPED_TRACE(storage_name(storage));
    TempDir dir;
    const fs::path exe = dir / "Tessary";
    for (mode_t mode : {0755, 0705, 0500}) {
      write_file(exe, "old executable");
      ASSERT_EQ(::chmod(exe.c_str(), mode), 0);
      const std::string package = std::string("\x7f" "ELF") + std::string(300000, 'x');
      auto status = install_package(exe, package, storage);
      ASSERT_TRUE(status) << status.error().text;
      EXPECT_EQ(read_file(exe), package);
      EXPECT_EQ(mode_of(exe), mode);
      EXPECT_EQ(names_in(dir.path()), kOnlyTheExecutable);
    }
  }
}

// Each setup keeps the install from writing beside the executable, in a way
// that holds also for root.
TEST(Install, FailureLeavesTheOldFileAndNoTemporaryFile) {
  struct Case {
    const char* name;
    void (*block)(const TempDir&, const fs::path& exe);
  };
  const Case cases[] = {
      {"the directory is a file", [](const TempDir& d, const fs::path&) { write_file(d / "bin", "a file, not a directory"); }},
      {"the executable is a directory", [](const TempDir& d, const fs::path& exe) { write_file(exe / "keep", "x"); }},
  };
  for (Storage storage : kStorages) {
    for (const Case& c : cases) {
      SCOPED_TRACE(storage_name(storage) + ", " + c.name);
      TempDir dir;
      const fs::path exe = dir / "bin/Tessary";
      c.block(dir, exe);
      const auto before = file_tree(dir.path());
      auto status = install_package(exe, "new executable", storage);
      ASSERT_FALSE(status);
      EXPECT_NE(status.error().text.find("Tessary"), std::string::npos) << status.error().text;
      EXPECT_EQ(file_tree(dir.path()), before);
    }
  }
}

TEST(Install, WriteFailureMidwayLeavesNoFile) {
  for (Storage storage : kStorages) {
    SCOPED_TRACE(storage_name(storage));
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
    auto status = install_package(exe, std::string(1 << 20, 'n'), storage);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(status);
    EXPECT_NE(status.error().text.find("os error"), std::string::npos) << status.error().text;
    EXPECT_EQ(read_file(exe), "old executable");
    EXPECT_EQ(names_in(dir.path()), kOnlyTheExecutable);
  }
}

// What lies at the temporary name (left by a crash, or put there) is kept as
// it is: the install takes another name, never writes through a link, nor
// waits on a FIFO.
TEST(Install, WhateverLiesAtTheTemporaryNameIsKept) {
  for (Storage storage : kStorages) {
    for (const auto& o : tessary::testing::occupants()) {
      SCOPED_TRACE(storage_name(storage) + ", " + o.name);
      TempDir dir;
      const fs::path exe = dir / "Tessary";
      write_file(exe, "old executable");
      write_file(dir / "elsewhere", "not to be touched");
      o.put(dir / "Tessary.tmp", dir / "elsewhere");
      auto expected = file_tree(dir.path());
      expected["Tessary"] = "new executable";
      auto status = install_package(exe, "new executable", storage);
      ASSERT_TRUE(status) << status.error().text;
      EXPECT_EQ(file_tree(dir.path()), expected);
    }
  }
}

// A package received in pieces and never installed leaves no file behind;
// an unnamed one never lies beside the executable at all.
TEST(Install, PackageFileNotInstalledLeavesNothing) {
  for (Storage storage : kStorages) {
    SCOPED_TRACE(storage_name(storage));
    TempDir dir;
    const fs::path exe = dir / "Tessary";
    write_file(exe, "old executable");
    {
      auto file = PackageFile::create(exe, storage);
      ASSERT_TRUE(file);
      ASSERT_TRUE(file->append("part one, "));
      ASSERT_TRUE(file->append("part two"));
      auto mapped = file->map();
      ASSERT_TRUE(mapped);
      EXPECT_EQ(mapped->bytes(), "part one, part two");
      EXPECT_EQ(names_in(dir.path()).size(), storage == Storage::unnamed ? 1u : 2u);
    }
    EXPECT_EQ(names_in(dir.path()), kOnlyTheExecutable);
    EXPECT_EQ(read_file(exe), "old executable");
  }
}

// The process ends while the package is being received: killed, or through
// the ordinary exit (whose handler discards what is unfinished, then
// _exit). Run in a child process, which ends as the host would.
TEST(Install, ProcessEndedDuringTheDownloadLeavesNothing) {
  struct Case {
    const char* name;
    Storage storage;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"killed, unnamed file", Storage::unnamed, [] { ::raise(SIGKILL); }},
      {"ordinary exit, unnamed file", Storage::unnamed, [] { discard_unfinished_packages(); }},
      {"ordinary exit, named file", Storage::named, [] { discard_unfinished_packages(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path exe = dir / "Tessary";
    write_file(exe, "old executable");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto file = PackageFile::create(exe, c.storage);
      if (!file || !file->append(std::string(196608, 'p'))) ::_exit(2);
      c.end();
      // Neither an install nor a new package after the exit's discard.
      if (file->install() || PackageFile::create(exe, Storage::named)) ::_exit(3);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    EXPECT_EQ(names_in(dir.path()), kOnlyTheExecutable);
    EXPECT_EQ(read_file(exe), "old executable");
  }
}

TEST(Install, UnwritableDirectoryWhenNotRoot) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  for (Storage storage : kStorages) {
    TempDir dir;
    const fs::path exe = dir / "bin/Tessary";
    write_file(exe, "old executable");
    ASSERT_EQ(::chmod((dir / "bin").c_str(), 0555), 0);
    auto status = install_package(exe, "new executable", storage);
    ::chmod((dir / "bin").c_str(), 0755);
    ASSERT_FALSE(status);
    EXPECT_EQ(read_file(exe), "old executable");
  }
}

}  // namespace
}  // namespace tessary_desktop_lib::updater
