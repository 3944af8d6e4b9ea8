#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "webview/single_instance.h"

namespace webview::single_instance {
namespace {

using namespace std::chrono_literals;
using tessary::testing::TempDir;

TEST(Handover, TravelsUnchanged) {
  const Handover cases[] = {
      {{}, ""},
      {{"/usr/bin/tessary", "--self-test"}, "/home/u"},
      {{"", std::string("nul\0inside", 10), "\xff\xfe not utf-8"}, "/tmp/caf\xc3\xa9"},
  };
  for (const Handover& h : cases) {
    auto back = decode(encode(h));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->args, h.args);
    EXPECT_EQ(back->cwd, h.cwd);
  }
}

TEST(Handover, RejectsMalformedBodies) {
  const std::string good = encode({{"a", "bc"}, "/x"});
  const std::string cases[] = {
      "",
      std::string("\0\0\0\0", 4),                       // no texts at all
      good.substr(0, good.size() - 1),                  // cut short
      good + "x",                                       // trailing bytes
      std::string("\0\0\0\1\0\0\0\x09short", 13),       // length beyond the end
      std::string("\xff\xff\xff\xff", 4),               // absurd count
  };
  for (const std::string& bytes : cases) EXPECT_FALSE(decode(bytes).has_value()) << bytes.size();
}

// Collects what a listener receives.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Handover> got;

  Listener::OnSecond sink() {
    return [this](Handover h) {
      std::lock_guard lock(mu);
      got.push_back(std::move(h));
      cv.notify_all();
    };
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
  }
};

constexpr const char* kName = "com.example.app";

tessary::Result<Claim> claim_in(const TempDir& dir, Handover mine, Listener::OnSecond sink = nullptr,
                                std::chrono::milliseconds patience = 2000ms) {
  return claim(dir.path().string(), kName, mine, std::move(sink), patience);
}

TEST(Claim, FirstListensAndLaterOnesHandOverTheirArgumentsAndDirectory) {
  TempDir dir;
  Inbox inbox;
  auto first = claim_in(dir, {{"tessary"}, "/one"}, inbox.sink());
  ASSERT_TRUE(first.ok()) << first.error().text;
  ASSERT_NE(first->listener, nullptr);
  EXPECT_FALSE(first->handed_over);

  auto second = claim_in(dir, {{"tessary", "--self-test", "x y"}, "/two"});
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_TRUE(second->handed_over);
  EXPECT_EQ(second->listener, nullptr);

  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"tessary", "--self-test", "x y"}));
  EXPECT_EQ(inbox.got[0].cwd, "/two");

  // Only the owner may use either file.
  for (const char* ext : {".sock", ".lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / (std::string(kName) + ext)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
  }
}

TEST(Claim, TakesOverASocketLeftByACrashedInstance) {
  TempDir dir;
  // A bound socket whose process is gone: the file stays, nobody listens.
  std::string path = (dir.path() / (std::string(kName) + ".sock")).string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  Inbox inbox;
  auto revived = claim_in(dir, {{"tessary"}, "/"}, inbox.sink());
  ASSERT_TRUE(revived.ok()) << revived.error().text;
  ASSERT_NE(revived->listener, nullptr);
  auto later = claim_in(dir, {{"again"}, "/"});
  ASSERT_TRUE(later.ok()) << later.error().text;
  EXPECT_TRUE(later->handed_over);
  EXPECT_TRUE(inbox.wait_for(1));
}

TEST(Claim, SimultaneousStartsLeaveExactlyOneListener) {
  TempDir dir;
  Inbox inbox;
  constexpr int kProcesses = 8;
  std::vector<std::optional<tessary::Result<Claim>>> results(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; ++i)
    threads.emplace_back([&, i] { results[i].emplace(claim_in(dir, {{std::to_string(i)}, "/"}, inbox.sink())); });
  for (auto& t : threads) t.join();

  int listeners = 0, handed = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r->ok()) << r->error().text;
    listeners += (*r)->listener != nullptr;
    handed += (*r)->handed_over;
  }
  EXPECT_EQ(listeners, 1);
  EXPECT_EQ(handed, kProcesses - 1);
  EXPECT_TRUE(inbox.wait_for(kProcesses - 1));
}

TEST(Claim, GarbageOnTheSocketDoesNotStopTheListener) {
  TempDir dir;
  Inbox inbox;
  auto first = claim_in(dir, {{"tessary"}, "/"}, inbox.sink());
  ASSERT_TRUE(first.ok()) << first.error().text;

  std::string path = (dir.path() / (std::string(kName) + ".sock")).string();
  for (std::string junk : {std::string("\xff\xff\xff\xff", 4), std::string("\0\0\0\5abc", 7), std::string()}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
    ::shutdown(fd, SHUT_WR);  // the listener sees the end instead of waiting out its timeout
    char ack;
    EXPECT_LE(::recv(fd, &ack, 1, 0), 0) << "no answer to garbage";
    ::close(fd);
  }

  auto later = claim_in(dir, {{"later"}, "/"});
  ASSERT_TRUE(later.ok()) << later.error().text;
  EXPECT_TRUE(later->handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got.size(), 1u);
}

TEST(Claim, AStoppedInstanceIsWaitedForUntilItsLockGoes) {
  TempDir dir;
  auto first = claim_in(dir, {{"tessary"}, "/"});
  ASSERT_TRUE(first.ok()) << first.error().text;
  first->listener->stop();  // ending: no handover, but the lock is still held

  auto impatient = claim_in(dir, {{"x"}, "/"}, nullptr, 100ms);
  EXPECT_FALSE(impatient.ok());

  // Once the ending process lets its lock go, a waiting one takes over.
  std::thread ender([&] {
    std::this_thread::sleep_for(200ms);
    first->listener.reset();
  });
  auto patient = claim_in(dir, {{"y"}, "/"}, nullptr, 5000ms);
  ender.join();
  ASSERT_TRUE(patient.ok()) << patient.error().text;
  EXPECT_NE(patient->listener, nullptr);
}

TEST(Claim, ADirectoryTooDeepForASocketAddressStillHoldsTheRendezvous) {
  TempDir top;
  // Far beyond the 107 bytes of path a socket address holds.
  const std::filesystem::path deep = top.path() / std::string(100, 'd') / std::string(100, 'e');
  std::filesystem::create_directories(deep);
  ASSERT_GT((deep / (std::string(kName) + ".sock")).string().size(), sizeof(sockaddr_un::sun_path));

  Inbox inbox;
  auto first = claim(deep.string(), kName, {{"tessary"}, "/"}, inbox.sink(), 2000ms);
  ASSERT_TRUE(first.ok()) << first.error().text;
  ASSERT_NE(first->listener, nullptr);
  auto later = claim(deep.string(), kName, {{"later", "x"}, "/deep"}, nullptr, 2000ms);
  ASSERT_TRUE(later.ok()) << later.error().text;
  EXPECT_TRUE(later->handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"later", "x"}));

  // The socket lies in that directory, for its owner only.
  struct stat st {};
  ASSERT_EQ(::stat((deep / (std::string(kName) + ".sock")).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A connection to the rendezvous that sends `sent` and then nothing more.
int silent_client(const std::string& path, const std::string& sent) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Claim, ConnectionsThatSayNothingHoldNobodyBack) {
  const struct {
    const char* name;
    int connections;
    std::string sent;
  } cases[] = {
      {"three silent", 3, ""},
      {"a length, then nothing", 3, std::string("\0\0\0\x10", 4)},
      {"half a frame", 3, std::string("\0\0\0\x10\0\0", 6)},
      {"more than are served at once", 80, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Inbox inbox;
    auto first = claim_in(dir, {{"tessary"}, "/"}, inbox.sink());
    ASSERT_TRUE(first.ok()) << first.error().text;
    const std::string path = (dir.path() / (std::string(kName) + ".sock")).string();
    std::vector<int> idle;
    for (int i = 0; i < c.connections; ++i) {
      int fd = silent_client(path, c.sent);
      ASSERT_GE(fd, 0) << c.name;
      idle.push_back(fd);
    }
    // Each side waits 2 s for the other in the middle of a handover, so a
    // listener that served one connection at a time would miss this one.
    auto later = claim_in(dir, {{"later"}, "/"}, nullptr, 500ms);
    for (int fd : idle) ::close(fd);
    ASSERT_TRUE(later.ok()) << c.name << ": " << later.error().text;
    EXPECT_TRUE(later->handed_over) << c.name;
    ASSERT_TRUE(inbox.wait_for(1)) << c.name;
    EXPECT_EQ(inbox.got[0].args, std::vector<std::string>{"later"}) << c.name;
  }
}

TEST(Claim, ReportsAnUnusableDirectoryOrName) {
  TempDir dir;
  auto missing = claim((dir.path() / "absent").string(), kName, {{"x"}, "/"}, nullptr, 100ms);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text.find("(os error 2)"), std::string::npos) << missing.error().text;

  auto too_long = claim(dir.path().string(), std::string(120, 'n'), {{"x"}, "/"}, nullptr, 100ms);
  ASSERT_FALSE(too_long.ok());
  EXPECT_NE(too_long.error().text.find("too long"), std::string::npos) << too_long.error().text;
}

}  // namespace
}  // namespace webview::single_instance
