#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/socket_file.h"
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
                                std::chrono::milliseconds patience = 2000ms, Say say = nullptr) {
  return claim(dir.path().string(), kName, mine, std::move(sink), patience, std::move(say));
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

// Collects what a claim says.
struct Said {
  std::mutex mu;
  std::vector<std::string> lines;
  Say say() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
  }
};

// The socket's name held by hand, as by an instance that is stopped (SIGSTOP,
// a debugger): the lock is taken and connections queue, but nobody answers.
struct FrozenInstance {
  int lock = -1;
  int listening = -1;
  explicit FrozenInstance(const TempDir& dir) {
    lock = ::open((dir.path() / (std::string(kName) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir.path() / (std::string(kName) + ".sock")).c_str());
    ::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listening, 16);
  }
  // Goes on: answers the oldest waiting handover as the listener does.
  void resume() {
    int conn = ::accept(listening, nullptr, nullptr);
    char head[4];
    ::recv(conn, head, 4, MSG_WAITALL);
    const uint32_t size = (uint32_t(uint8_t(head[0])) << 24) | (uint32_t(uint8_t(head[1])) << 16) |
                          (uint32_t(uint8_t(head[2])) << 8) | uint8_t(head[3]);
    std::string body(size, '\0');
    ::recv(conn, body.data(), size, MSG_WAITALL);
    ::send(conn, "k", 1, MSG_NOSIGNAL);
    ::close(conn);
  }
  // Ends: the socket file stays, the lock goes.
  void end() {
    if (listening >= 0) ::close(listening);
    if (lock >= 0) ::close(lock);
    listening = lock = -1;
  }
  ~FrozenInstance() { end(); }
};

bool says(const Said& said, const std::string& part) {
  for (const std::string& line : said.lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

TEST(Claim, WhileAnotherHoldsTheLockALaterProcessWaitsForItsAnswerOrItsEnd) {
  const struct {
    const char* name;
    bool resumes;  // else it ends
  } cases[] = {{"stopped, then going on", true}, {"stopped, then ending", false}};
  for (const auto& c : cases) {
    TempDir dir;
    FrozenInstance frozen(dir);
    Said said;
    // Longer than the quiet first moment of a wait, far shorter than the bound.
    std::thread later_on([&] {
      std::this_thread::sleep_for(800ms);
      if (c.resumes) {
        frozen.resume();
      } else {
        frozen.end();
      }
    });
    auto later = claim_in(dir, {{"later"}, "/"}, nullptr, 20000ms, said.say());
    later_on.join();
    ASSERT_TRUE(later.ok()) << c.name << ": " << later.error().text;
    EXPECT_EQ(later->handed_over, c.resumes) << c.name;
    EXPECT_EQ(later->listener != nullptr, !c.resumes) << c.name;
    ASSERT_EQ(said.lines.size(), 1u) << c.name;
    EXPECT_NE(said.lines[0].find("waiting for it to answer or end"), std::string::npos) << said.lines[0];
  }
}

TEST(Claim, ALockHeldWithoutAnAnswerBeyondThePatienceIsAnError) {
  TempDir dir;
  FrozenInstance frozen(dir);
  Said said;
  auto later = claim_in(dir, {{"later"}, "/"}, nullptr, 800ms, said.say());
  ASSERT_FALSE(later.ok());
  EXPECT_NE(later.error().text.find("neither answered nor ended"), std::string::npos) << later.error().text;
  EXPECT_TRUE(says(said, "waiting for it")) << "the wait was announced";
  // Nothing was taken over: the frozen instance's files are as they were.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / (std::string(kName) + ".sock")).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(Claim, WhatLiesAtTheNamesNeverKeepsTheGuardOff) {
  namespace fs = std::filesystem;
  const auto directory = [](const fs::path& p) {
    fs::create_directory(p);
    std::ofstream(p / "inside") << "kept";
  };
  const auto loop = [](const fs::path& p) { fs::create_symlink(p.filename(), p); };
  const auto dangling = [](const fs::path& p) { fs::create_symlink("nowhere/at/all", p); };
  const auto regular = [](const fs::path& p) { std::ofstream(p) << "not a socket"; };
  const auto fifo = [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); };
  const auto socket_file = [](const fs::path& p) { tessary::testing::make_socket_file(p); };
  const struct {
    const char* name;
    const char* ext;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a directory at the socket's name", ".sock", directory},
      {"a file at the socket's name", ".sock", regular},
      {"a link loop at the socket's name", ".sock", loop},
      {"a directory at the lock's name", ".lock", directory},
      {"a link loop at the lock's name", ".lock", loop},
      {"a dangling link at the lock's name", ".lock", dangling},
      {"a FIFO at the lock's name", ".lock", fifo},
      {"a socket at the lock's name", ".lock", socket_file},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path target = dir.path() / (std::string(kName) + c.ext);
    c.make(target);
    Inbox inbox;
    Said said;
    auto first = claim_in(dir, {{"first"}, "/"}, inbox.sink(), 2000ms, said.say());
    ASSERT_TRUE(first.ok()) << c.name << ": " << first.error().text;
    ASSERT_NE(first->listener, nullptr) << c.name;
    auto later = claim_in(dir, {{"later"}, "/"}, nullptr, 2000ms);
    ASSERT_TRUE(later.ok()) << c.name << ": " << later.error().text;
    EXPECT_TRUE(later->handed_over) << c.name;
    ASSERT_TRUE(inbox.wait_for(1)) << c.name;

    // What lay there was moved aside, not destroyed, and that was said.
    ASSERT_EQ(said.lines.size(), 1u) << c.name;
    EXPECT_NE(said.lines[0].find("moved it aside"), std::string::npos) << said.lines[0];
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string file = entry.path().filename().string();
      if (file.rfind(std::string(kName) + c.ext + ".", 0) != 0) continue;
      ++aside;
      if (fs::is_directory(fs::symlink_status(entry.path()))) {
        EXPECT_TRUE(fs::exists(entry.path() / "inside")) << c.name;
      }
    }
    EXPECT_EQ(aside, 1) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(std::string(c.ext) == ".sock" ? S_ISSOCK(st.st_mode) : S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
  }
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
