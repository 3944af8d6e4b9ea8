// The store on a full file system: a write that finds no room reports itself
// and leaves kv.json as it was; the map keeps the change, and once there is
// room again the next change writes everything. Runs on a small tmpfs of its
// own (skipped unless the tests run as root).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/kv/store.h"
#include "testing/small_fs.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using tessary::testing::read_file;
namespace kv = tessary_desktop_lib::kv;

// Counts the writer thread's writes; the thread does not wait before writing.
struct Writes {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;

  kv::WriterOptions options(const std::shared_ptr<Writes>& self) {
    kv::WriterOptions o;
    o.sleep = [](std::chrono::milliseconds) {};
    o.after_write = [self] {
      std::lock_guard lock(self->mu);
      ++self->count;
      self->cv.notify_all();
    };
    return o;
  }
  // Waits for the n-th write (a guard against hanging, not a time limit).
  bool wait_for(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return count >= n; });
  }
};

TEST(KvStoreFault, FullFileSystemKeepsTheFileAndWritesAgainWhenThereIsRoom) {
  auto root = tessary::testing::small_fs();
  if (!root) GTEST_SKIP() << tessary::testing::small_fs_unavailable();
  const fs::path path = *root / "kv.json";
  auto writes = std::make_shared<Writes>();
  {
    auto store = kv::Store::open(path, writes->options(writes));
    ASSERT_TRUE(store);
    kv::kv_set(*store, "i", "k", "v");
    ASSERT_TRUE(writes->wait_for(1));
    const std::string before = read_file(path);
    EXPECT_EQ(before, R"({"i":{"k":"v"}})");

    tessary::testing::fill_blocks(*root / "filler");
    ::testing::internal::CaptureStderr();
    kv::kv_set(*store, "i", "big", std::string(64 * 1024, 'b'));
    ASSERT_TRUE(writes->wait_for(2));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[kv] write " + path.string() + ": No space left on device (os error 28)\n");
    EXPECT_EQ(read_file(path), before);
    EXPECT_FALSE(fs::exists(path.native() + ".tmp"));

    // Room again: the next change writes the whole map, the failed change too.
    fs::remove(*root / "filler");
    kv::kv_set(*store, "i", "k2", "v2");
    ASSERT_TRUE(writes->wait_for(3));
    auto map = kv::parse(read_file(path));
    ASSERT_TRUE(map) << map.error().text;
    EXPECT_EQ(*map, (kv::Map{{"i", {{"big", std::string(64 * 1024, 'b')}, {"k", "v"}, {"k2", "v2"}}}}));
  }
  tessary::testing::clear_small_fs();
}

}  // namespace
