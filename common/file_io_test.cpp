#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "common/regular_file.h"
#include "testing/file_tree.h"
#include "testing/occupants.h"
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

// Whether `path` is a fresh temporary name of `target`: target + ".tmp." +
// six letters or digits + ".tmp".
bool is_fresh_name(const std::string& path, const std::string& target) {
  const std::string head = target + ".tmp.";
  if (path.size() != head.size() + 6 + 4 || !path.starts_with(head) || !path.ends_with(".tmp")) return false;
  return std::all_of(path.begin() + head.size(), path.end() - 4, [](char c) { return std::isalnum(c); });
}

using Put = std::function<void(const std::filesystem::path& at, const std::filesystem::path& elsewhere)>;

// A directory holding a regular file "elsewhere" and whatever `put` makes at
// "f.tmp", the usual temporary name of the target "f".
struct AtTheUsualName {
  explicit AtTheUsualName(const Put& put) {
    write_file(dir / "elsewhere", "not to be touched");
    put(usual, dir / "elsewhere");
  }
  TempDir dir;
  const std::string target = (dir / "f").string(), usual = target + ".tmp";
};

// The usual temporary name is taken when free or when it holds a leftover of
// this user's own, which is emptied; whatever else lies there is kept as it
// is, and a fresh name is made instead, at once.
TEST(OpenTemporaryFile, ReusesOnlyALeftoverAndKeepsAnythingElse) {
  struct Case {
    std::string name;
    Put put;
    bool usual;  // the usual name is taken
  };
  std::vector<Case> cases = {
      {"nothing", [](const auto&, const auto&) {}, true},
      {"a leftover of an earlier write", [](const auto& at, const auto&) { write_file(at, "stale content"); }, true},
  };
  for (const auto& o : testing::occupants()) cases.push_back({o.name, o.put, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AtTheUsualName scene(c.put);
    const auto& [dir, target, usual] = scene;
    auto before = testing::file_tree(dir.path());
    if (c.usual) before.erase("f.tmp");  // the leftover is the temporary file now

    // The name is passed by value: a lambda cannot capture a structured binding in clang 14.
    auto opened = std::async(std::launch::async, [path = target] { return open_temporary_file(path, 0600); });
    ASSERT_EQ(opened.wait_for(10s), std::future_status::ready) << "the open waited";
    TemporaryFile got = opened.get();
    ASSERT_EQ(got.error, 0);
    EXPECT_TRUE(c.usual ? got.path == usual : is_fresh_name(got.path, target)) << got.path;
    EXPECT_EQ(without_temporary_suffixes(got.path), target);
    EXPECT_EQ(write_all(got.fd.get(), "new"), 0);
    EXPECT_EQ(got.fd.close(), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(got.path)));
    EXPECT_EQ(read_file(got.path), "new");

    auto after = testing::file_tree(dir.path());
    after.erase(std::filesystem::path(got.path).filename());
    EXPECT_EQ(after, before);
  }
}

TEST(OpenTemporaryFile, MissingDirectoryIsTheError) {
  TempDir dir;
  TemporaryFile got = open_temporary_file((dir / "none/f").string());
  EXPECT_EQ(got.error, ENOENT);
  EXPECT_FALSE(got.fd.valid());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A file with no name gets the usual temporary name when it is free, else a
// fresh one; what lies at the usual name is never touched.
TEST(NameTemporaryFile, NamesAnUnnamedFileBesideItsTarget) {
  std::vector<testing::Occupant> cases = {{"nothing", [](const auto&, const auto&) {}}};
  for (const auto& o : testing::occupants()) cases.push_back(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AtTheUsualName scene(c.put);
    const auto& [dir, target, usual] = scene;
    const bool free = !std::filesystem::exists(std::filesystem::symlink_status(usual));
    const auto before = testing::file_tree(dir.path());

    OpenedFile file = open_unnamed_file(dir.path().string(), 0600);
    ASSERT_EQ(file.error, 0);
    ASSERT_EQ(write_all(file.fd.get(), "new"), 0);
    EXPECT_EQ(testing::file_tree(dir.path()), before) << "an unnamed file lies at no name";

    TemporaryName name = name_temporary_file(file.fd.get(), target);
    ASSERT_EQ(name.error, 0);
    EXPECT_TRUE(free ? name.path == usual : is_fresh_name(name.path, target)) << name.path;
    EXPECT_EQ(read_file(name.path), "new");
    auto after = testing::file_tree(dir.path());
    after.erase(std::filesystem::path(name.path).filename());
    EXPECT_EQ(after, before);
  }
}

// An ending program removes the temporary files still being written,
// whichever name they got, and no write makes another one afterwards.
TEST(TemporaryFiles, AbandonRemovesThoseBeingWrittenAndRefusesNewOnes) {
  TempDir dir;
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();
  write_file(a, "old a");
  ASSERT_EQ(::mkdir((b + ".tmp").c_str(), 0700), 0);  // b's temporary file gets a fresh name
  TemporaryFiles temporaries;
  EXPECT_EQ(replace_file(c, "whole c", 0666, &temporaries), 0);
  TemporaryFile writing_a = temporaries.open(a, 0666);
  TemporaryFile writing_b = temporaries.open(b, 0666);
  ASSERT_EQ(writing_a.error, 0);
  ASSERT_EQ(writing_b.error, 0);
  EXPECT_EQ(writing_a.path, a + ".tmp");
  EXPECT_TRUE(is_fresh_name(writing_b.path, b)) << writing_b.path;
  ASSERT_EQ(write_all(writing_a.fd.get(), "half"), 0);
  const auto before = testing::file_tree(dir.path());

  temporaries.abandon();
  auto expected = before;
  expected.erase("a.tmp");
  expected.erase(std::filesystem::path(writing_b.path).filename());
  EXPECT_EQ(testing::file_tree(dir.path()), expected);
  // The write that was under way cannot put its file in place any more.
  EXPECT_NE(::rename(writing_a.path.c_str(), a.c_str()), 0);

  EXPECT_EQ(temporaries.open(a, 0666).error, ECANCELED);
  EXPECT_EQ(replace_file(a, "new a", 0666, &temporaries), ECANCELED);
  EXPECT_EQ(testing::file_tree(dir.path()), expected);
  EXPECT_EQ(read_file(a), "old a");
  EXPECT_EQ(read_file(c), "whole c");
}

TEST(WithoutTemporarySuffixes, RemovesEveryTrailingTemporarySuffix) {
  const std::pair<std::string, std::string> cases[] = {
      {"x", "x"},
      {"x.tmp", "x"},
      {"x.tmp.tmp", "x"},
      {"d.tmp/x.tmp", "d.tmp/x"},
      {".tmp", ""},
      {"x.tmp.AbC123.tmp", "x"},
      {"x.tmp.AbC123", "x"},
      {"x.tmp.tmp.AbC123.tmp.tmp", "x"},
      {"x.tmp.AbC123.tmp.zZ0099.tmp", "x"},
      // Not what a temporary name leaves.
      {"x.TMP", "x.TMP"},
      {"x.tmp.bak", "x.tmp.bak"},
      {"x.tmp.AbC12", "x.tmp.AbC12"},
      {"x.tmp.AbC1234", "x.tmp.AbC1234"},
      {"x.tmp.AbC-12", "x.tmp.AbC-12"},
  };
  for (const auto& [name, stripped] : cases) EXPECT_EQ(without_temporary_suffixes(name), stripped) << name;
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
