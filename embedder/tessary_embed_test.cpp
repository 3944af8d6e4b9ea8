// The embedder's outputs do not depend on how many threads compress nor on
// what its cache holds, and the cache keeps what did not change.
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;

struct Outputs {
  std::string cpp, blob;
};

// Runs the embedder over `input` into `out` with `extra` arguments.
Outputs embed(const fs::path& input, const fs::path& out, std::vector<std::string> extra) {
  std::vector<std::string> args = {TESSARY_EMBED,        "--input", input.string(),   "--cpp",
                                   (out / "t.cpp").string(), "--blob", (out / "t.bin").string(),
                                   "--accessor",         "fixture", "--symbol",       "fixture_blob",
                                   "--quality",          "5"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int status = -1;
  if (posix_spawn(&pid, TESSARY_EMBED, nullptr, nullptr, argv.data(), environ) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "tessary_embed failed with status " << status;
    return {};
  }
  return {read_file(out / "t.cpp"), read_file(out / "t.bin")};
}

// The cache's entries and their modification times.
std::map<std::string, fs::file_time_type> entries_of(const fs::path& cache) {
  std::map<std::string, fs::file_time_type> out;
  for (const auto& e : fs::directory_iterator(cache)) out[e.path().filename()] = e.last_write_time();
  return out;
}

TEST(Embedder, SameOutputWhateverTheThreadsAndTheCache) {
  TempDir dir;
  const fs::path input = dir / "front end", out = dir / "out", cache = dir / "cache";
  fs::copy(TESSARY_EMBED_FIXTURE_DIR, input, fs::copy_options::recursive);
  fs::create_directories(out);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(input)) files += e.is_regular_file();
  ASSERT_GT(files, 10u);

  const Outputs one_thread = embed(input, out, {"--jobs", "1"});
  ASSERT_FALSE(one_thread.blob.empty());
  const struct {
    const char* name;
    std::vector<std::string> args;
  } runs[] = {
      {"8 threads", {"--jobs", "8"}},
      {"one per processor", {}},
      {"cold cache, 4 threads", {"--jobs", "4", "--cache", cache.string()}},
      {"warm cache, 1 thread", {"--jobs", "1", "--cache", cache.string()}},
      {"warm cache, 8 threads", {"--jobs", "8", "--cache", cache.string()}},
  };
  for (const auto& r : runs) {
    const Outputs o = embed(input, out, r.args);
    EXPECT_EQ(o.cpp, one_thread.cpp) << r.name;
    EXPECT_TRUE(o.blob == one_thread.blob) << r.name;
  }
  // One entry per distinct content: the fixture has no two files alike.
  const auto before = entries_of(cache);
  EXPECT_EQ(before.size(), files);

  // One file changes: the output is that of a fresh run, that file's old
  // entry gives way to its new one, and every other entry is kept as it was.
  write_file(input / "metadata.json", R"({"version":1,"bundler":"changed","fileMetadata":{}})");
  const Outputs fresh = embed(input, out, {"--jobs", "1"});
  const Outputs cached = embed(input, out, {"--cache", cache.string()});
  EXPECT_EQ(cached.cpp, fresh.cpp);
  EXPECT_TRUE(cached.blob == fresh.blob);
  EXPECT_NE(fresh.blob, one_thread.blob);
  const auto after = entries_of(cache);
  EXPECT_EQ(after.size(), files);
  size_t kept = 0;
  for (const auto& [name, time] : after) kept += before.count(name) && before.at(name) == time;
  EXPECT_EQ(kept, files - 1);

  // Another quality never takes a stream of the first.
  const Outputs q9 = embed(input, out, {"--jobs", "1", "--quality", "9"});
  EXPECT_EQ(embed(input, out, {"--cache", cache.string(), "--quality", "9"}).blob, q9.blob);
}

}  // namespace
