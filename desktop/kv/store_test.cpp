#include "desktop/kv/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/os_error.h"
#include "testing/sparse_file.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;
using tessary_desktop_lib::Store;
namespace kv = tessary_desktop_lib::kv;
namespace fs = std::filesystem;

// Watches a writer thread: counts its sleeps and writes, can hold it inside
// its sleep, and sees it end. Shared with the thread, which may outlive a
// failed test.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;  // keep the writer inside its sleep
  int sleeps = 0, writes = 0;
  bool exited = false;
  std::chrono::milliseconds delay{};
  std::function<void(int)> after_write;  // given the writer's write count

  // Waits for `done` (a guard against hanging, not a time limit of the test).
  template <class Pred>
  bool wait(Pred done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, done);
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

kv::WriterOptions watched(const std::shared_ptr<Probe>& probe) {
  kv::WriterOptions options;
  options.sleep = [probe](std::chrono::milliseconds delay) {
    std::unique_lock lock(probe->mu);
    ++probe->sleeps;
    probe->delay = delay;
    probe->cv.notify_all();
    probe->cv.wait(lock, [&] { return !probe->hold; });
  };
  options.after_write = [probe] {
    std::function<void(int)> hook;
    int count;
    {
      std::lock_guard lock(probe->mu);
      count = ++probe->writes;
      hook = probe->after_write;
      probe->cv.notify_all();
    }
    if (hook) hook(count);
  };
  options.on_exit = [probe] {
    std::lock_guard lock(probe->mu);
    probe->exited = true;
    probe->cv.notify_all();
  };
  return options;
}

// Drops the store and waits for its writer thread to finish.
void close(std::optional<Store>& store, Probe& probe) {
  store.reset();
  ASSERT_TRUE(probe.wait([&] { return probe.exited; }));
}

kv::Map parsed(const std::string& text) {
  auto map = kv::parse(text);
  EXPECT_TRUE(map.ok()) << map.error().text;
  return map.ok() ? *map : kv::Map{};
}

TEST(KvReader, AcceptsTheStoreShapeOnly) {
  const std::pair<std::string, kv::Map> accepted[] = {
      {"{}", {}},
      {" \t\r\n{}\n\r\t ", {}},
      {R"({"a":{}})", {{"a", {}}}},
      {R"({ "a" : { "k" : "v" , "j":"" } })", {{"a", {{"k", "v"}, {"j", ""}}}}},
      {R"({"a":{"k":"1","k":"2"}})", {{"a", {{"k", "2"}}}}},
      {R"({"a":{"k":"1"},"b":{},"a":{"j":"2"}})", {{"a", {{"j", "2"}}}, {"b", {}}}},
      {R"({"":{"":""}})", {{"", {{"", ""}}}}},
      {R"({"i":{"k":"\"\\\/\b\f\n\r\t\u0001\u00e9\ud83d\ude00"}})",
       {{"i", {{"k", "\"\\/\b\f\n\r\t\x01\xC3\xA9\xF0\x9F\x98\x80"}}}}},
      {"{\"\xC3\xA9\":{\"k\":\"\xE2\x82\xAC\"}}", {{"\xC3\xA9", {{"k", "\xE2\x82\xAC"}}}}},
  };
  for (const auto& [text, map] : accepted) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parsed(text), map);
  }

  const std::string damaged[] = {
      "",
      " \n",
      "\xEF\xBB\xBF{}",
      "[]",
      "1",
      "null",
      R"("text")",
      R"({"a":1})",
      R"({"a":"v"})",
      R"({"a":[]})",
      R"({"a":{"k":1}})",
      R"({"a":{"k":null}})",
      R"({"a":{"k":true}})",
      R"({"a":{"k":["v"]}})",
      R"({"a":{"k":{}}})",
      R"({"a":1,"a":{}})",  // a wrong value is refused even when replaced later
      "{}x",
      "{}{}",
      std::string("{}\0", 3),
      std::string("{}\0x", 4),
      std::string("{\"a\":{\"k\":\"v\0\"}}", 16),
      "\v{}",
      "/**/{}",
      "{\"a\":{\"k\":\"\xFF\"}}",
      "{\"a\":{\"k\":\"\xED\xA0\x80\"}}",
      R"({"a":{"k":"v"})",
      R"({"a":{"k":"v",}})",
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    auto map = kv::parse(text);
    ASSERT_FALSE(map.ok());
    EXPECT_FALSE(map.error().text.empty());
  }
}

TEST(KvWriter, CompactByteOrderedWithOnlyRequiredEscapes) {
  EXPECT_EQ(*kv::serialize({}), "{}");
  const kv::Map map = {
      {"ab", {}},
      {"a-b", {{"k", "v"}}},
      {"a", {{"ab", "3"}, {"a-b", "2"}, {"Z", "1"}, {"a", "1.5"}}},
      {"Z", {{"x", "\"\\/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9\xF0\x9F\x98\x80"}}},
  };
  EXPECT_EQ(*kv::serialize(map),
            R"({"Z":{"x":"\"\\/\b\f\n\r\t\u0001\u001f)"
            "\x7f \xC3\xA9\xF0\x9F\x98\x80"
            R"("},"a":{"Z":"1","a":"1.5","a-b":"2","ab":"3"},"a-b":{"k":"v"},"ab":{}})");
}

class KvStore : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path path = tmp / "kv.json";
  fs::path corrupt = tmp / "kv.corrupt.json";
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();

  std::optional<Store> open() {
    auto store = Store::open(path, watched(probe));
    EXPECT_TRUE(store.ok()) << store.error().text;
    if (!store.ok()) return std::nullopt;
    return std::move(*store);
  }
};

TEST_F(KvStore, MissingFileStartsEmptyAndWritesNothingUntilAsked) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->snapshot().empty());
  kv::write(*store);
  EXPECT_EQ(read_file(path), "{}");
  close(store, *probe);
  EXPECT_EQ(probe->sleeps, 0);
}

TEST_F(KvStore, DamagedFileIsMovedAsideAndReported) {
  for (const std::string damaged : {"", R"({"a":{"k":1}})", "{} x", "\xEF\xBB\xBF{}"}) {
    SCOPED_TRACE(damaged);
    write_file(path, damaged);
    write_file(corrupt, "an older damaged file");
    probe = std::make_shared<Probe>();

    ::testing::internal::CaptureStderr();
    auto store = open();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store);

    EXPECT_TRUE(store->snapshot().empty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file(corrupt), damaged);
    const std::string head = "[kv] " + path.string() + " unreadable (";
    const std::string tail = "), starting empty\n";
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    ASSERT_GT(err.size(), head.size() + tail.size()) << err;
    EXPECT_TRUE(err.ends_with(tail)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    // Opening writes nothing: the damaged state stays until the first change.
    close(store, *probe);
    EXPECT_EQ(probe->writes, 0);
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(KvStore, UnreadableFileIsAnError) {
  const struct {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"directory", [&] { fs::create_directory(path); }, tessary::os_error_text(EISDIR)},
      // Nobody writes to it: waiting for a writer would hold start-up for good.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      // Endless: reading it whole would never finish.
      {"device", [&] { fs::create_symlink("/dev/zero", path); }, "not a regular file"},
      // Larger than memory: an error at once, never the end of the program,
      // and the file is no damaged store to move aside.
      {"file larger than memory",
       [&] { tessary::testing::make_sparse_file(path, tessary::testing::larger_than_memory()); },
       tessary::os_error_text(ENOMEM)},
  };
  for (const auto& c : cases) {
    fs::remove_all(path);
    c.make();
    const fs::file_type kind = fs::status(path).type();
    auto opened = std::async(std::launch::async, [&] { return Store::open(path); });
    ASSERT_EQ(opened.wait_for(10s), std::future_status::ready) << c.name << " held the open";
    auto store = opened.get();
    ASSERT_FALSE(store.ok()) << c.name;
    EXPECT_EQ(store.error().text, c.error) << c.name;
    EXPECT_EQ(fs::status(path).type(), kind) << c.name << " is left as it was";
    EXPECT_FALSE(fs::exists(corrupt)) << c.name;
  }
}

TEST_F(KvStore, ValuesSurviveAWriteAndANewStart) {
  write_file(path, " {\"a\":{\"k\":\"old\",\"k\":\"new\"}}\n");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->snapshot(), (kv::Map{{"a", {{"k", "new"}}}}));

  const std::string tricky = "quote \" backslash \\ line\nbreak \xC3\xA9\xE2\x82\xAC";
  kv::kv_set(*store, "b", "tricky", tricky);
  kv::write(*store);
  EXPECT_EQ(read_file(path), R"({"a":{"k":"new"},"b":{"tricky":"quote \" backslash \\ line\nbreak )"
                             "\xC3\xA9\xE2\x82\xAC\"}}");
  const kv::Map expected = store->snapshot();
  close(store, *probe);

  probe = std::make_shared<Probe>();
  store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->snapshot(), expected);
  close(store, *probe);
}

TEST_F(KvStore, SetAndRemove) {
  auto store = open();
  ASSERT_TRUE(store);
  // Removing from a missing instance creates nothing, but is still written.
  kv::kv_remove(*store, "none", "k");
  ASSERT_TRUE(probe->wait([&] { return probe->writes == 1; }));
  EXPECT_EQ(read_file(path), "{}");

  kv::kv_set(*store, "i", "k", "1");
  kv::kv_set(*store, "i", "k", "2");
  kv::kv_set(*store, "i", "j", "3");
  EXPECT_EQ(store->snapshot(), (kv::Map{{"i", {{"j", "3"}, {"k", "2"}}}}));
  kv::kv_remove(*store, "i", "k");
  kv::kv_remove(*store, "i", "missing");
  kv::kv_remove(*store, "i", "j");
  EXPECT_EQ(store->snapshot(), (kv::Map{{"i", {}}}));
  close(store, *probe);
  // Signals still waiting when the store went away were written first.
  EXPECT_EQ(read_file(path), R"({"i":{}})");
}

TEST_F(KvStore, BurstOfChangesGivesOneWrite) {
  probe->hold = true;
  auto store = open();
  ASSERT_TRUE(store);
  kv::kv_set(*store, "i", "k0", "v");
  ASSERT_TRUE(probe->wait([&] { return probe->sleeps == 1; }));
  EXPECT_EQ(probe->delay, 200ms);
  for (int i = 1; i < 10; ++i) kv::kv_set(*store, "i", "k" + std::to_string(i), "v");
  probe->release();
  ASSERT_TRUE(probe->wait([&] { return probe->writes == 1; }));
  EXPECT_EQ(parsed(read_file(path)).at("i").size(), 10u);

  close(store, *probe);
  EXPECT_EQ(probe->sleeps, 1);
  EXPECT_EQ(probe->writes, 1);
}

TEST_F(KvStore, ChangeDuringAWriteGivesOneMorePass) {
  auto store = open();
  ASSERT_TRUE(store);
  const Store* s = &*store;
  probe->after_write = [s](int count) {
    if (count == 1) kv::kv_set(*s, "i", "late", "x");
  };
  kv::kv_set(*store, "i", "early", "x");
  ASSERT_TRUE(probe->wait([&] { return probe->writes == 2; }));
  EXPECT_EQ(read_file(path), R"({"i":{"early":"x","late":"x"}})");
  close(store, *probe);
  EXPECT_EQ(probe->sleeps, 2);
  EXPECT_EQ(probe->writes, 2);
}

// The exit write and the writer's own writes share the temporary file; the
// write lock keeps them apart, and the last one carries the newest state.
TEST_F(KvStore, ExitWriteAndWriterThreadNeverOverlap) {
  kv::WriterOptions options = watched(probe);
  options.sleep = [](std::chrono::milliseconds) {};
  auto opened = Store::open(path, options);
  ASSERT_TRUE(opened.ok());
  std::optional<Store> store(std::move(*opened));

  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 150; ++i) {
    kv::kv_set(*store, "i", "n", std::to_string(i));
    kv::kv_set(*store, "i", "pad" + std::to_string(i % 7), std::string(20000, 'p'));
    kv::write(*store);
  }
  const std::string newest = *kv::serialize(store->snapshot());
  EXPECT_EQ(read_file(path), newest);
  close(store, *probe);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(path), newest);
  EXPECT_FALSE(fs::exists(path.native() + ".tmp"));
}

// Given up (another process holds the directory at the store's path): the
// file stays as the last write left it, whoever writes, while the map takes
// changes.
TEST_F(KvStore, AGivenUpStoreWritesNothingMore) {
  auto store = open();
  ASSERT_TRUE(store);
  kv::kv_set(*store, "i", "k", "before");
  ASSERT_TRUE(probe->wait([&] { return probe->writes == 1; }));
  const std::string written = read_file(path);

  kv::give_up(*store);
  kv::kv_set(*store, "i", "k", "after");
  ASSERT_TRUE(probe->wait([&] { return probe->writes == 2; }));
  kv::write(*store);  // as the exit does
  EXPECT_EQ(store->snapshot(), (kv::Map{{"i", {{"k", "after"}}}}));
  close(store, *probe);
  EXPECT_EQ(read_file(path), written);
}

TEST_F(KvStore, FailedWriteIsReportedAndKeepsTheMap) {
  auto store = open();
  ASSERT_TRUE(store);
  kv::kv_set(*store, "i", "k", "v");
  ASSERT_TRUE(probe->wait([&] { return probe->writes == 1; }));
  fs::remove(path);
  fs::create_directory(path);  // the rename now fails

  ::testing::internal::CaptureStderr();
  kv::write(*store);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[kv] write " + path.string() + ": " + tessary::os_error_text(EISDIR) + "\n");
  EXPECT_EQ(store->snapshot(), (kv::Map{{"i", {{"k", "v"}}}}));
  fs::remove(path);
  kv::write(*store);
  EXPECT_EQ(read_file(path), R"({"i":{"k":"v"}})");
  close(store, *probe);
}

// ---- crash safety -------------------------------------------------------------
//
// The child is this test program started again (fork, then exec) with the
// variables below set: a fresh process, whatever threads the parent runs.

constexpr const char* kChildStore = "TESSARY_KV_CRASH_STORE";
constexpr const char* kChildReadyFd = "TESSARY_KV_CRASH_READY_FD";

std::string value_for(long n) {
  return std::to_string(n) + ":" + std::string(60000, static_cast<char>('a' + n % 26));
}

// Changes and writes the store until killed, both through the writer thread
// and directly. Says on `ready_fd` when its first write is done, so that every
// kill finds it busy.
[[noreturn]] void keep_writing(const fs::path& path, int ready_fd) {
  kv::WriterOptions options;
  options.delay = 0ms;
  auto store = Store::open(path, options);
  if (!store.ok()) _exit(2);
  long n = 0;
  auto snapshot = store->snapshot();
  if (auto i = snapshot.find("crash"); i != snapshot.end()) n = std::stol(i->second.at("v")) + 1;
  for (;; ++n) {
    kv::kv_set(*store, "crash", "v", value_for(n));
    if (n % 2 == 0) kv::write(*store);
    if (ready_fd >= 0) {
      kv::write(*store);
      if (::write(ready_fd, "r", 1) != 1) _exit(3);
      ::close(ready_fd);
      ready_fd = -1;
    }
  }
}

// Runs before the tests, in the child only.
const bool kIsCrashChild = [] {
  if (const char* store = getenv(kChildStore)) keep_writing(store, atoi(getenv(kChildReadyFd)));
  return false;
}();

// Starts the child; returns its pid once it has written the store once.
pid_t start_writer(const fs::path& path) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  // Everything the child needs is made before fork: after it, only exec.
  std::vector<std::string> env_text{std::string(kChildStore) + "=" + path.string(),
                                    std::string(kChildReadyFd) + "=" + std::to_string(ready[1])};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char program[] = "/proc/self/exe";
  char* argv[] = {program, nullptr};

  pid_t child = fork();
  if (child == 0) {
    ::close(ready[0]);
    execve(program, argv, env.data());
    _exit(4);
  }
  ::close(ready[1]);
  char byte = 0;
  bool started = child > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!started && child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

TEST(KvCrash, KilledWriterLeavesOldOrNewFileNeverAMixture) {
  ASSERT_FALSE(kIsCrashChild);
  TempDir tmp;
  const fs::path path = tmp / "kv.json";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_us(0, 20000);

  long last = -1;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t child = start_writer(path);
    ASSERT_GT(child, 0);
    usleep(pause_us(rng));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    ASSERT_FALSE(fs::exists(tmp / "kv.corrupt.json"));
    auto map = kv::parse(read_file(path));
    ASSERT_TRUE(map.ok()) << map.error().text;
    const std::string& value = map->at("crash").at("v");
    const long n = std::stol(value);
    ASSERT_EQ(value, value_for(n));
    // The child wrote at least once past what it found.
    ASSERT_GT(n, last);
    last = n;
  }
}

}  // namespace
