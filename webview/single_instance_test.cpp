#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/file_tree.h"
#include "testing/socket_file.h"
#include "testing/temp_dir.h"
#include "webview/single_instance.h"

namespace webview::single_instance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tessary::testing::read_file;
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
      encode({std::vector<std::string>(kMaxTexts), "/"}),  // one text more than the bound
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
    return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
};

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

constexpr const char* kName = "com.example.app";

// A user of its own: the store's directory and a runtime directory for the
// socket, both below one temporary directory.
struct User {
  TempDir tmp;
  fs::path store = tmp / "data/app";
  fs::path run = tmp / "run";

  User() { fs::create_directories(run); }
  Places places() const { return {store.string(), {run.string()}, kName}; }
  std::string record() const { return read_file(store / kRecordName); }
};

tessary::Result<Claim> claim_as(const Places& places, Handover mine, Listener::OnSecond sink = nullptr,
                                std::chrono::milliseconds patience = 5000ms, Say say = nullptr) {
  return claim(places, mine, std::move(sink), patience, std::move(say));
}

// A client connection to the socket at `path`, however long the path.
int connect_path(const std::string& path) {
  const fs::path p(path);
  const int dir = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const std::string usable = "/proc/self/fd/" + std::to_string(dir) + "/" + p.filename().string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, usable.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd = -1;
  }
  ::close(dir);
  return fd;
}

bool says(const Said& said, const std::string& part) {
  for (const std::string& line : said.lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

TEST(Claim, FirstListensAndLaterOnesHandOverTheirArgumentsAndDirectory) {
  User user;
  Inbox inbox;
  auto first = claim_as(user.places(), {{"tessary"}, "/one"}, inbox.sink());
  ASSERT_TRUE(first.ok()) << first.error().text;
  ASSERT_NE(first->listener, nullptr);
  EXPECT_FALSE(first->handed_over);

  auto second = claim_as(user.places(), {{"tessary", "--self-test", "x y"}, "/two"});
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_TRUE(second->handed_over);
  EXPECT_EQ(second->listener, nullptr);

  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"tessary", "--self-test", "x y"}));
  EXPECT_EQ(inbox.got[0].cwd, "/two");

  // The store's directory was made; its record names the socket, which lies
  // in the runtime directory; only the owner may use either. The socket
  // carries the sticky bit, which keeps it from the runtime directory's
  // clean-up.
  const fs::path socket = user.record();
  EXPECT_EQ(socket.parent_path(), user.run);
  for (const fs::path& file : {socket, user.store / kRecordName}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, file == socket ? 01600u : 0600u) << file;
  }
  // Nothing else is made beside the store's files.
  EXPECT_EQ(std::distance(fs::directory_iterator(user.store), fs::directory_iterator()), 1);
}

// The store decides, not where the socket goes: a later process that would
// put its socket elsewhere, or could put it nowhere, still finds the holder.
TEST(Claim, ALaterProcessFindsTheHolderFromTheStoreWhereverItWouldListen) {
  User user;
  Inbox inbox;
  auto first = claim_as(user.places(), {{"first"}, "/"}, inbox.sink());
  ASSERT_TRUE(first.ok()) << first.error().text;
  const std::vector<std::string> elsewhere[] = {{}, {(user.tmp / "other-run").string()}, {"/proc"}};
  for (const auto& dirs : elsewhere) {
    auto later = claim_as({user.store.string(), dirs, kName}, {{"later"}, "/"});
    ASSERT_TRUE(later.ok()) << later.error().text;
    EXPECT_TRUE(later->handed_over);
  }
  EXPECT_TRUE(inbox.wait_for(std::size(elsewhere)));
}

// The holder's socket goes to the first directory that takes one, else to an
// abstract name; the store's directory is locked the same way.
TEST(Claim, TheSocketGoesWhereItCan) {
  const struct {
    const char* name;
    std::vector<std::string> dirs;  // relative to the user's directory
    std::string expected;           // where the record's socket lies; "@" abstract
  } cases[] = {
      {"the runtime directory", {"run", "cache"}, "run"},
      {"a runtime directory below a file", {"file/run", "cache"}, "cache"},
      {"a cache directory to be made", {"new/cache"}, "new/cache"},
      {"no directory at all", {}, "@"},
      {"no directory that takes one", {"file/run"}, "@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User user;
    tessary::testing::write_file(user.tmp / "file", "x");
    Places places{user.store.string(), {}, kName};
    for (const std::string& d : c.dirs) places.socket_dirs.push_back((user.tmp / d).string());
    Inbox inbox;
    auto first = claim_as(places, {{"first"}, "/"}, inbox.sink());
    ASSERT_TRUE(first.ok()) << first.error().text;
    const std::string record = user.record();
    if (c.expected == "@") {
      EXPECT_TRUE(record.starts_with("@" + std::string(kName))) << record;
    } else {
      EXPECT_EQ(fs::path(record).parent_path(), user.tmp / c.expected);
      struct stat st {};
      ASSERT_EQ(::stat((user.tmp / c.expected).c_str(), &st), 0);
      if (c.expected != "run") {
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "a directory it made is private";
      }
    }
    auto later = claim_as(places, {{"later"}, "/"});
    ASSERT_TRUE(later.ok()) << later.error().text;
    EXPECT_TRUE(later->handed_over);
    EXPECT_TRUE(inbox.wait_for(1));
  }
}

// Two stores that share a runtime directory each keep their own holder.
TEST(Claim, TwoStoresShareARuntimeDirectory) {
  User user;
  const Places one{(user.tmp / "one").string(), {user.run.string()}, kName};
  const Places two{(user.tmp / "two").string(), {user.run.string()}, kName};
  Inbox inbox_one, inbox_two;
  auto first_one = claim_as(one, {{"1"}, "/"}, inbox_one.sink());
  auto first_two = claim_as(two, {{"2"}, "/"}, inbox_two.sink());
  ASSERT_TRUE(first_one.ok() && first_two.ok());
  EXPECT_NE(first_one->listener, nullptr);
  EXPECT_NE(first_two->listener, nullptr);
  for (const Places* p : {&one, &two}) {
    auto later = claim_as(*p, {{"to " + p->store_dir}, "/"});
    ASSERT_TRUE(later.ok()) << later.error().text;
    EXPECT_TRUE(later->handed_over);
  }
  ASSERT_TRUE(inbox_one.wait_for(1) && inbox_two.wait_for(1));
  EXPECT_EQ(inbox_one.got[0].args, std::vector<std::string>{"to " + one.store_dir});
  EXPECT_EQ(inbox_two.got[0].args, std::vector<std::string>{"to " + two.store_dir});
}

TEST(Claim, TakesOverASocketLeftByACrashedInstance) {
  User user;
  std::string socket;
  {
    auto crashed = claim_as(user.places(), {{"tessary"}, "/"});
    ASSERT_TRUE(crashed.ok()) << crashed.error().text;
    socket = user.record();
  }
  // A bound socket whose process is gone: the file stays, nobody listens.
  tessary::testing::make_socket_file(socket);

  Inbox inbox;
  Said said;
  auto revived = claim_as(user.places(), {{"tessary"}, "/"}, inbox.sink(), 5000ms, said.say());
  ASSERT_TRUE(revived.ok()) << revived.error().text;
  ASSERT_NE(revived->listener, nullptr);
  EXPECT_EQ(user.record(), socket) << "the left socket was replaced";
  EXPECT_EQ(said.lines, std::vector<std::string>{});
  auto later = claim_as(user.places(), {{"again"}, "/"});
  ASSERT_TRUE(later.ok()) << later.error().text;
  EXPECT_TRUE(later->handed_over);
  EXPECT_TRUE(inbox.wait_for(1));
}

TEST(Claim, SimultaneousStartsLeaveExactlyOneListener) {
  User user;
  Inbox inbox;
  constexpr int kProcesses = 8;
  std::vector<std::optional<tessary::Result<Claim>>> results(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; ++i)
    threads.emplace_back([&, i] { results[i] = claim_as(user.places(), {{std::to_string(i)}, "/"}, inbox.sink()); });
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

// A frame the listener will not take is answered with a refusal at once, so
// that its sender ends instead of waiting; nothing reaches the application.
TEST(Claim, TheListenerRefusesWhatItWillNotTakeAndGoesOn) {
  User user;
  Inbox inbox;
  auto first = claim_as(user.places(), {{"tessary"}, "/"}, inbox.sink());
  ASSERT_TRUE(first.ok()) << first.error().text;
  std::string beyond;
  for (uint32_t v : {kMaxBody + 1}) beyond = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  const struct {
    const char* name;
    std::string sent;
    bool refused;  // else the connection ends without an answer
  } cases[] = {
      {"a length beyond the bound", beyond, true},
      {"an absurd length", std::string("\xff\xff\xff\xff", 4), true},
      {"a malformed body", std::string("\0\0\0\4\0\0\0\0", 8), true},
      {"a frame cut short", std::string("\0\0\0\5abc", 7), false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    const int fd = connect_path(user.record());
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    ::shutdown(fd, SHUT_WR);  // the listener sees the end instead of waiting out its timeout
    char answer = 0;
    const ssize_t got = ::recv(fd, &answer, 1, 0);
    if (c.refused) {
      EXPECT_EQ(got, 1) << c.name;
      EXPECT_EQ(answer, 'r') << c.name;
    } else {
      EXPECT_LE(got, 0) << c.name << ": no answer";
    }
    ::close(fd);
  }

  auto later = claim_as(user.places(), {{"later"}, "/"});
  ASSERT_TRUE(later.ok()) << later.error().text;
  EXPECT_TRUE(later->handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got.size(), 1u);
}

// Every argument list a process can be started with is handed over: the
// system allows at most 6 MiB of arguments and environment, each text at
// most 128 KiB and costing at least 9 bytes.
TEST(Claim, HandsOverTheLargestArgumentListsAProcessCanHave) {
  const struct {
    const char* name;
    size_t count;
    size_t size;
  } cases[] = {
      {"ten texts of 120,000 bytes", 10, 120'000},
      {"70,000 texts", 70'000, 1},
      {"6 MiB in texts of 128 KiB", 48, 128 * 1024},
      {"6 MiB in empty texts", 6 * 1024 * 1024 / 9, 0},
  };
  User user;
  Inbox inbox;
  auto first = claim_as(user.places(), {{"tessary"}, "/"}, inbox.sink());
  ASSERT_TRUE(first.ok()) << first.error().text;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::vector<std::string> args(c.count, std::string(c.size, 'a'));
    args.back() = c.name;
    auto later = claim_as(user.places(), {args, "/"});
    ASSERT_TRUE(later.ok()) << c.name << ": " << later.error().text;
    EXPECT_TRUE(later->handed_over) << c.name;
    ASSERT_TRUE(inbox.wait_for(i + 1)) << c.name;
    EXPECT_EQ(inbox.got[i].args, args) << c.name;
  }
}

TEST(Claim, AHandOverBeyondTheBoundIsRefusedBeforeItIsSent) {
  User user;
  Inbox inbox;
  auto first = claim_as(user.places(), {{"tessary"}, "/"}, inbox.sink());
  ASSERT_TRUE(first.ok()) << first.error().text;
  auto later = claim_as(user.places(), {{std::string(kMaxBody, 'a')}, "/"}, nullptr, 20000ms);
  ASSERT_FALSE(later.ok());
  EXPECT_NE(later.error().text.find("more than a running instance takes"), std::string::npos) << later.error().text;
}

TEST(Claim, AStoppedInstanceIsWaitedForUntilItsLockGoes) {
  User user;
  auto first = claim_as(user.places(), {{"tessary"}, "/"});
  ASSERT_TRUE(first.ok()) << first.error().text;
  first->listener->stop();  // ending: no hand-over, but the lock is still held

  auto impatient = claim_as(user.places(), {{"x"}, "/"}, nullptr, 100ms);
  EXPECT_FALSE(impatient.ok());

  // Once the ending process lets its lock go, a waiting one takes over.
  std::thread ender([&] {
    std::this_thread::sleep_for(200ms);
    first->listener.reset();
  });
  auto patient = claim_as(user.places(), {{"y"}, "/"}, nullptr, 5000ms);
  ender.join();
  ASSERT_TRUE(patient.ok()) << patient.error().text;
  EXPECT_NE(patient->listener, nullptr);
}

// A holder by hand, as an instance that is stopped (SIGSTOP, a debugger):
// the store's lock is taken, the record names a socket where connections
// queue, but nobody answers until it goes on.
struct FrozenInstance {
  int lock = -1;
  int listening = -1;
  explicit FrozenInstance(const User& user) {
    fs::create_directories(user.store);
    lock = ::open(user.store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::flock(lock, LOCK_EX);
    const fs::path socket = user.run / "frozen.sock";
    listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listening, 16);
    tessary::testing::write_file(user.store / kRecordName, socket.string());
  }
  // Goes on: answers the oldest waiting hand-over with `answer`, after
  // reading it as the listener does.
  void resume(char answer) {
    int conn = ::accept(listening, nullptr, nullptr);
    char head[4];
    ::recv(conn, head, 4, MSG_WAITALL);
    const uint32_t size = (uint32_t(uint8_t(head[0])) << 24) | (uint32_t(uint8_t(head[1])) << 16) |
                          (uint32_t(uint8_t(head[2])) << 8) | uint8_t(head[3]);
    std::string body(size, '\0');
    ::recv(conn, body.data(), size, MSG_WAITALL);
    ::send(conn, &answer, 1, MSG_NOSIGNAL);
    ::close(conn);
  }
  // Ends: the socket file and the record stay, the lock goes.
  void end() {
    if (listening >= 0) ::close(listening);
    if (lock >= 0) ::close(lock);
    listening = lock = -1;
  }
  ~FrozenInstance() { end(); }
};

TEST(Claim, WhileAnotherHoldsTheLockALaterProcessWaitsForItsAnswerOrItsEnd) {
  const struct {
    const char* name;
    char answer;  // 0: it ends instead
    const char* outcome;
  } cases[] = {
      {"stopped, then going on", 'k', "hands over"},
      {"stopped, then ending", 0, "holds"},
      {"stopped, then refusing", 'r', "refused"},
  };
  for (const auto& c : cases) {
    User user;
    FrozenInstance frozen(user);
    Said said;
    // Longer than the quiet first moment of a wait, far shorter than the bound.
    std::thread later_on([&] {
      std::this_thread::sleep_for(800ms);
      if (c.answer) {
        frozen.resume(c.answer);
      } else {
        frozen.end();
      }
    });
    auto later = claim_as(user.places(), {{"later"}, "/"}, nullptr, 20000ms, said.say());
    later_on.join();
    const std::string outcome = !later.ok() ? "refused" : later->handed_over ? "hands over" : "holds";
    EXPECT_EQ(outcome, c.outcome) << c.name << (later.ok() ? "" : ": " + later.error().text);
    if (later.ok()) {
      EXPECT_EQ(later->listener != nullptr, outcome == "holds") << c.name;
    } else {
      EXPECT_NE(later.error().text.find("refused"), std::string::npos) << later.error().text;
    }
    ASSERT_EQ(said.lines.size(), 1u) << c.name;
    EXPECT_NE(said.lines[0].find("waiting for it to answer or end"), std::string::npos) << said.lines[0];
  }
}

TEST(Claim, ALockHeldWithoutAnAnswerBeyondThePatienceIsAnError) {
  User user;
  FrozenInstance frozen(user);
  Said said;
  auto later = claim_as(user.places(), {{"later"}, "/"}, nullptr, 800ms, said.say());
  ASSERT_FALSE(later.ok());
  EXPECT_NE(later.error().text.find("neither answered nor ended"), std::string::npos) << later.error().text;
  EXPECT_TRUE(says(said, "waiting for it")) << "the wait was announced";
  // Nothing was taken over: the frozen instance's files are as they were.
  EXPECT_EQ(user.record(), (user.run / "frozen.sock").string());
  struct stat st {};
  ASSERT_EQ(::stat((user.run / "frozen.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(Claim, WhatLiesAtTheNamesNeverKeepsTheGuardOff) {
  const auto directory = [](const fs::path& p) {
    fs::create_directory(p);
    std::ofstream(p / "inside") << "kept";
  };
  const auto loop = [](const fs::path& p) { fs::create_symlink(p.filename(), p); };
  const auto dangling = [](const fs::path& p) { fs::create_symlink("nowhere/at/all", p); };
  const auto regular = [](const fs::path& p) { std::ofstream(p) << "not a socket"; };
  const auto fifo = [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); };
  const struct {
    const char* name;
    bool at_socket;  // else at the record's name
    std::function<void(const fs::path&)> make;
    const char* said;  // nullptr: replaced without a word
  } cases[] = {
      {"a directory at the socket's name", true, directory, "listening at"},
      {"a file at the socket's name", true, regular, "listening at"},
      {"a link loop at the socket's name", true, loop, "listening at"},
      {"a FIFO at the socket's name", true, fifo, "listening at"},
      {"a directory at the record's name", false, directory, "moved it aside"},
      {"a link loop at the record's name", false, loop, nullptr},
      {"a dangling link at the record's name", false, dangling, nullptr},
      {"a FIFO at the record's name", false, fifo, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User user;
    fs::path target = user.store / kRecordName;
    if (c.at_socket) {
      // The socket's name is learnt from an earlier holder, which removed
      // its socket when it ended.
      ASSERT_TRUE(claim_as(user.places(), {{"earlier"}, "/"}).ok());
      target = user.record();
    }
    fs::create_directories(user.store);
    fs::remove(target);
    c.make(target);
    const auto junk = tessary::testing::file_tree(user.tmp.path());

    Inbox inbox;
    Said said;
    auto first = claim_as(user.places(), {{"first"}, "/"}, inbox.sink(), 5000ms, said.say());
    ASSERT_TRUE(first.ok()) << first.error().text;
    ASSERT_NE(first->listener, nullptr);
    auto later = claim_as(user.places(), {{"later"}, "/"});
    ASSERT_TRUE(later.ok()) << later.error().text;
    EXPECT_TRUE(later->handed_over);
    ASSERT_TRUE(inbox.wait_for(1));

    if (c.said) {
      ASSERT_EQ(said.lines.size(), 1u);
      EXPECT_NE(said.lines[0].find(c.said), std::string::npos) << said.lines[0];
    } else {
      EXPECT_EQ(said.lines, std::vector<std::string>{});
    }
    if (c.at_socket) {
      // Left as it was; the socket took another name.
      EXPECT_NE(user.record(), target.string());
      const std::string rel = target.lexically_relative(user.tmp.path()).string();
      const auto now = tessary::testing::file_tree(user.tmp.path());
      ASSERT_EQ(now.count(rel), 1u);
      EXPECT_EQ(now.at(rel), junk.at(rel));
    } else if (std::string(c.name).find("directory") != std::string::npos) {
      // Moved aside, not destroyed.
      int aside = 0;
      for (const auto& entry : fs::directory_iterator(user.store))
        aside += entry.path().filename().string().starts_with(std::string(kRecordName) + ".") &&
                 fs::exists(entry.path() / "inside");
      EXPECT_EQ(aside, 1);
    }
  }
}

// ---- a running holder stays reachable -----------------------------------------------

// Polls `done` until it holds or 10 s have passed (the holder looks about
// every second).
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Whether the record names a live socket of this user that carries the
// sticky bit: what a later process needs to find the holder.
bool record_names_a_listener(const User& user) {
  const std::string record = user.record();
  struct stat st {};
  if (!record.starts_with('/') || ::lstat(record.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
      !(st.st_mode & S_ISVTX))
    return false;
  const int fd = connect_path(record);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Whatever becomes of its socket or its record while it runs (a clean-up of
// the runtime directory, a new login's runtime directory, a record removed or
// overwritten), the holder publishes both again, under the rules it first
// published by, and a later process that waits hands over to it.
TEST(Watch, AHolderWhoseSocketOrRecordGoesIsReachedAgain) {
  using tessary::testing::write_file;
  const auto removed = [](const User&, const fs::path& p) { fs::remove(p); };
  const auto a_file = [](const User&, const fs::path& p) {
    fs::remove(p);
    write_file(p, "kept");
  };
  const struct {
    const char* name;
    bool at_socket;  // else at the record
    std::function<void(const User&, const fs::path&)> change;
    const char* said;  // nullptr: mended without a word
  } cases[] = {
      {"the socket removed", true, removed, nullptr},
      {"a file at the socket's name", true, a_file, "listening at"},
      {"the runtime directory removed", true, [](const User& u, const fs::path&) { fs::remove_all(u.run); }, nullptr},
      {"a new runtime directory",
       true,
       [](const User& u, const fs::path&) {
         fs::remove_all(u.run);
         fs::create_directory(u.run);
       },
       nullptr},
      {"the record removed", false, removed, nullptr},
      {"the record replaced by garbage", false, [](const User&, const fs::path& p) { write_file(p, "\x01garbage"); },
       nullptr},
      {"the record naming another socket", false,
       [](const User& u, const fs::path& p) { write_file(p, (u.run / "other.sock").string()); }, nullptr},
      {"a FIFO at the record's name", false,
       [](const User&, const fs::path& p) {
         fs::remove(p);
         ::mkfifo(p.c_str(), 0600);
       },
       nullptr},
      {"a link at the record's name", false,
       [](const User& u, const fs::path& p) {
         write_file(u.tmp / "linked", u.record());
         fs::remove(p);
         fs::create_symlink(u.tmp / "linked", p);
       },
       nullptr},
      {"a 20 MB file at the record's name", false,
       [](const User&, const fs::path& p) { write_file(p, std::string(20 << 20, '/')); }, nullptr},
      {"a directory at the record's name", false,
       [](const User&, const fs::path& p) {
         fs::remove(p);
         fs::create_directories(p / "inside");
       },
       "moved it aside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User user;
    Inbox inbox;
    Said said;
    auto first = claim_as(user.places(), {{"first"}, "/"}, inbox.sink(), 5000ms, said.say());
    ASSERT_TRUE(first.ok()) << first.error().text;
    ASSERT_TRUE(record_names_a_listener(user));
    const fs::path target = c.at_socket ? fs::path(user.record()) : user.store / kRecordName;
    c.change(user, target);
    const auto changed = tessary::testing::file_tree(user.tmp.path());

    auto later = claim_as(user.places(), {{"later"}, "/"}, nullptr, 20000ms);
    ASSERT_TRUE(later.ok()) << later.error().text;
    EXPECT_TRUE(later->handed_over);
    EXPECT_EQ(later->listener, nullptr);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.got[0].args, std::vector<std::string>{"later"});
    EXPECT_TRUE(eventually([&] { return record_names_a_listener(user); }));

    if (c.said) {
      ASSERT_EQ(said.lines.size(), 1u);
      EXPECT_NE(said.lines[0].find(c.said), std::string::npos) << said.lines[0];
    } else {
      EXPECT_EQ(said.lines, std::vector<std::string>{});
    }
    // Only the record and sockets were replaced: what lies elsewhere (a
    // file at the socket's name, a link's target) stays as the change left
    // it, and a directory at the record's name is kept beside it.
    const std::string record = (user.store / kRecordName).lexically_relative(user.tmp.path()).string();
    const auto now = tessary::testing::file_tree(user.tmp.path());
    for (const auto& [rel, what] : changed) {
      if (rel == record || rel.starts_with(record + "/") || what == "<other>") continue;
      EXPECT_EQ(now.count(rel) ? now.at(rel) : "<gone>", what) << rel;
    }
    if (std::string(c.name) == "a directory at the record's name") {
      EXPECT_EQ(std::count_if(now.begin(), now.end(), [&](const auto& e) { return e.first.ends_with("/inside"); }), 1);
    }
  }
}

// Collects what a holder tells of its store's directory.
struct StoreChanges {
  std::mutex mu;
  std::vector<StoreChange> got;
  OnStoreChange sink() {
    return [this](StoreChange change) {
      std::lock_guard lock(mu);
      got.push_back(change);
    };
  }
  std::vector<StoreChange> now() {
    std::lock_guard lock(mu);
    return got;
  }
};

bool locked(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (fd >= 0) ::close(fd);
  return held;
}

// The store's directory moved or removed beneath its holder: the holder takes
// the directory that the path names next (made anew when missing), so that a
// later start hands over to it instead of running beside it on that
// directory; the old one's lock goes.
TEST(Watch, AHolderFollowsItsStoresPath) {
  const struct {
    const char* name;
    bool moved;  // else removed
  } cases[] = {{"moved", true}, {"removed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User user;
    Inbox inbox;
    Said said;
    StoreChanges changes;
    auto first = claim(user.places(), {{"first"}, "/"}, inbox.sink(), 5000ms, said.say(), nullptr, changes.sink());
    ASSERT_TRUE(first.ok()) << first.error().text;
    const std::string old_socket = user.record();
    const fs::path moved = user.tmp / "moved";
    if (c.moved) {
      fs::rename(user.store, moved);
    } else {
      fs::remove_all(user.store);
    }

    // Only once the holder published again does a later start come, which
    // would otherwise take the new directory itself.
    ASSERT_TRUE(eventually([&] { return record_names_a_listener(user); }));
    EXPECT_TRUE(locked(user.store));
    auto later = claim_as(user.places(), {{"later"}, "/"}, nullptr, 20000ms);
    ASSERT_TRUE(later.ok()) << later.error().text;
    EXPECT_TRUE(later->handed_over);
    ASSERT_TRUE(inbox.wait_for(1));

    EXPECT_EQ(changes.now(), std::vector<StoreChange>{StoreChange::taken});
    ASSERT_EQ(said.lines.size(), 1u);
    EXPECT_NE(said.lines[0].find("holding the one there now"), std::string::npos) << said.lines[0];
    EXPECT_NE(user.record(), old_socket) << "the socket is named after the directory it serves";
    EXPECT_FALSE(fs::exists(fs::symlink_status(old_socket)));
    if (c.moved) {
      EXPECT_FALSE(locked(moved));
    }
  }
}

// The store's directory moved, and another process holds the directory now at
// its path before the holder looks: the holder writes nothing into that
// directory, says so once, and tells its application, which must stop
// writing there by path.
TEST(Watch, AHolderWhoseStorePathAnotherHoldsLetsItBe) {
  User user;
  Said said;
  StoreChanges changes;
  auto first = claim(user.places(), {{"first"}, "/"}, nullptr, 5000ms, said.say(), nullptr, changes.sink());
  ASSERT_TRUE(first.ok()) << first.error().text;

  // The other's directory takes the store's path in one step, already held.
  const fs::path other = user.tmp / "other";
  fs::create_directories(other);
  tessary::testing::write_file(other / "kv.json", "{}");
  const int other_lock = ::open(other.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(other_lock, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, user.store.c_str(), RENAME_EXCHANGE), 0);
  const auto theirs = tessary::testing::file_tree(user.store);

  ASSERT_TRUE(eventually([&] { return !changes.now().empty(); }));
  std::this_thread::sleep_for(2500ms);  // further rounds of the holder's watch change nothing
  EXPECT_EQ(changes.now(), std::vector<StoreChange>{StoreChange::lost});
  ASSERT_EQ(said.lines.size(), 1u);
  EXPECT_NE(said.lines[0].find("another instance holds the one there now"), std::string::npos) << said.lines[0];
  EXPECT_EQ(tessary::testing::file_tree(user.store), theirs);
  EXPECT_TRUE(locked(other)) << "the holder keeps the directory it locked";
  ::close(other_lock);
}

TEST(Claim, ADirectoryTooDeepForASocketAddressStillHoldsTheSocket) {
  User user;
  // Far beyond the 107 bytes of path a socket address holds.
  const fs::path deep = user.tmp / std::string(100, 'd') / std::string(100, 'e');
  fs::create_directories(deep);
  const Places places{user.store.string(), {deep.string()}, kName};

  Inbox inbox;
  auto first = claim_as(places, {{"tessary"}, "/"}, inbox.sink());
  ASSERT_TRUE(first.ok()) << first.error().text;
  ASSERT_NE(first->listener, nullptr);
  auto later = claim_as(places, {{"later", "x"}, "/deep"});
  ASSERT_TRUE(later.ok()) << later.error().text;
  EXPECT_TRUE(later->handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"later", "x"}));

  // The socket lies in that directory, for its owner only.
  const fs::path socket = user.record();
  EXPECT_EQ(socket.parent_path(), deep);
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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
    User user;
    Inbox inbox;
    auto first = claim_as(user.places(), {{"tessary"}, "/"}, inbox.sink());
    ASSERT_TRUE(first.ok()) << first.error().text;
    std::vector<int> idle;
    for (int i = 0; i < c.connections; ++i) {
      int fd = connect_path(user.record());
      ASSERT_GE(fd, 0) << c.name;
      ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
      idle.push_back(fd);
    }
    // The listener drops a silent connection after 2 s, so a listener that
    // served one connection at a time would miss this one.
    auto later = claim_as(user.places(), {{"later"}, "/"}, nullptr, 500ms);
    for (int fd : idle) ::close(fd);
    ASSERT_TRUE(later.ok()) << c.name << ": " << later.error().text;
    EXPECT_TRUE(later->handed_over) << c.name;
    ASSERT_TRUE(inbox.wait_for(1)) << c.name;
    EXPECT_EQ(inbox.got[0].args, std::vector<std::string>{"later"}) << c.name;
  }
}

TEST(Claim, ReportsAnUnusableStoreOrName) {
  User user;
  tessary::testing::write_file(user.tmp / "file", "x");
  auto unusable = claim_as({(user.tmp / "file/data").string(), {user.run.string()}, kName}, {{"x"}, "/"});
  ASSERT_FALSE(unusable.ok());
  EXPECT_NE(unusable.error().text.find("(os error 20)"), std::string::npos) << unusable.error().text;

  auto too_long = claim_as({user.store.string(), {user.run.string()}, std::string(120, 'n')}, {{"x"}, "/"});
  ASSERT_FALSE(too_long.ok());
  EXPECT_NE(too_long.error().text.find("too long"), std::string::npos) << too_long.error().text;
}

// ---- interleavings of starts, exits and kills ----------------------------------------
//
// Each start is a process of its own (forked while this test program runs
// one thread) that claims the store and reports through a pipe: every step
// of its claim, at which it pauses until told to go on, and its outcome. So
// a test decides the exact order of the processes' steps, and kills a process
// between any two of them.

class Start {
 public:
  Start(const Places& places, std::string arg) {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      run_child(places, std::move(arg), up[1], down[0]);
    }
    ::close(up[1]);
    ::close(down[0]);
    up_ = up[0];
    down_ = down[1];
  }
  ~Start() {
    kill();
    ::close(up_);
    ::close(down_);
  }
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;

  // Lets the process go on to `step` (the next time it comes there) and
  // leaves it paused there. False when it ended its claim first.
  bool run_to(Step step) {
    for (;;) {
      if (paused_) tell('g');
      const char event = next_event();
      paused_ = event >= '0' && event <= '9';
      if (!paused_) {
        outcome_ = event;
        return false;
      }
      if (event == '0' + static_cast<int>(step)) return true;
    }
  }

  // Lets the process claim without pausing again, and returns its outcome:
  // 'H' holds the store, 'G' handed over, 'E' failed. Never two hold.
  char outcome() {
    if (outcome_) return outcome_;
    if (!paused_) paused_ = next_event() != 0;
    tell('f');
    paused_ = false;
    outcome_ = next_event();
    if (outcome_ == 'H') {
      EXPECT_EQ(++holders_, 1) << "two hold the store";
    }
    return outcome_;
  }

  // A holder's report of a hand-over it took.
  bool took_one() { return next_event() == 'R'; }

  // Ends a holder as an exit does: it stops listening and lets the lock go.
  void end() {
    tell('x');
    reap();
  }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);  // never -1: that would reach every process
    reap();
  }

 private:
  [[noreturn]] static void run_child(const Places& places, std::string arg, int up, int down) {
    bool pausing = true;
    const auto tell = [up](char c) {
      if (::write(up, &c, 1) != 1) _exit(3);
    };
    const auto wait_word = [down] {
      char c = 0;
      if (::read(down, &c, 1) != 1) _exit(3);
      return c;
    };
    auto claimed = claim(
        places, {{std::move(arg)}, "/"}, [&](Handover) { tell('R'); }, 20000ms, nullptr, [&](Step step) {
          if (!pausing) return;
          tell(static_cast<char>('0' + static_cast<int>(step)));
          pausing = wait_word() != 'f';
        });
    if (!claimed.ok()) {
      tell('E');
      _exit(1);
    }
    if (claimed->handed_over) {
      tell('G');
      _exit(0);
    }
    tell('H');
    while (wait_word() != 'x') {
    }
    claimed->listener.reset();
    _exit(0);
  }

  void tell(char c) { EXPECT_EQ(::write(down_, &c, 1), 1); }

  // The next report, or 0 when the process ended or said nothing for long.
  char next_event() {
    pollfd p{up_, POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, 30000) != 1 || ::read(up_, &c, 1) != 1) return 0;
    return c;
  }

  void reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (pid_ > 0 && outcome_ == 'H') --holders_;
    pid_ = -1;
  }

  // Processes that hold the store now, by their own report.
  static inline int holders_ = 0;

  pid_t pid_ = -1;
  int up_ = -1;
  int down_ = -1;
  bool paused_ = false;
  char outcome_ = 0;
};

// Whether a process holds the store's lock now.
bool store_held(const User& user) {
  const int fd = ::open(user.store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

void put_directory(const fs::path& at) {
  fs::remove(at);
  fs::create_directories(at / "inside");
}

// What an earlier run leaves at the names, before a start.
enum class Left { nothing, record_directory, killed_holder, socket_directory };

void leave(const User& user, Left left) {
  fs::create_directories(user.store);
  if (left == Left::record_directory) put_directory(user.store / kRecordName);
  if (left != Left::killed_holder && left != Left::socket_directory) return;
  Start earlier(user.places(), "earlier");
  ASSERT_EQ(earlier.outcome(), 'H');
  if (left == Left::killed_holder) {
    earlier.kill();  // its socket and record stay
  } else {
    earlier.end();
    put_directory(user.record());
  }
}

// A holder killed at any step of its claim, whatever lay at the names, while
// a later start waits for the lock or has sent it everything unanswered (its
// listener never ran): the later start does not count itself handed over; it
// takes over, never beside it, and the next one hands over to it.
TEST(Interleaving, AHolderKilledAtAnyStepOfItsClaim) {
  for (Step step : {Step::locked, Step::listening, Step::published}) {
    for (Left left : {Left::nothing, Left::record_directory, Left::killed_holder, Left::socket_directory}) {
      // A later start can send only once a record names the holder's
      // socket: its own, or the killed holder's, whose name it takes again.
      const bool can_send = step == Step::published || (step == Step::listening && left == Left::killed_holder);
      for (Step later : {Step::held, Step::sent}) {
        if (later == Step::sent && !can_send) continue;
        SCOPED_TRACE("step " + std::to_string(static_cast<int>(step)) + ", left " +
                     std::to_string(static_cast<int>(left)) + ", later at " +
                     std::to_string(static_cast<int>(later)));
        User user;
        leave(user, left);
        Start a(user.places(), "a");
        ASSERT_TRUE(a.run_to(step));
        Start b(user.places(), "b");
        ASSERT_TRUE(b.run_to(later));
        if (later == Step::held) {
          ASSERT_TRUE(b.run_to(Step::held)) << "it waits, round after round";
        }
        a.kill();
        EXPECT_EQ(b.outcome(), 'H');
        Start c(user.places(), "c");
        EXPECT_EQ(c.outcome(), 'G');
        EXPECT_TRUE(b.took_one());
      }
    }
  }
}

// A holder that took a hand-over and was then killed: its acknowledgement
// counts although the lock came free meanwhile, and the next start holds.
TEST(Interleaving, AnAnswerThatCameBeforeTheHoldersEndStillCounts) {
  User user;
  Start a(user.places(), "a");
  ASSERT_EQ(a.outcome(), 'H');
  Start b(user.places(), "b");
  ASSERT_TRUE(b.run_to(Step::sent));
  EXPECT_TRUE(a.took_one());
  a.kill();
  EXPECT_FALSE(store_held(user));
  EXPECT_EQ(b.outcome(), 'G');
  Start c(user.places(), "c");
  EXPECT_EQ(c.outcome(), 'H');
}

// A start connected to a holder that then exits; another start takes the
// store meanwhile, its socket's name taken by a directory: the first start
// hands over to the new holder, and at no moment do two hold.
TEST(Interleaving, AConnectedStartOutlivesItsHolder) {
  User user;
  leave(user, Left::socket_directory);
  Start a(user.places(), "a");
  ASSERT_EQ(a.outcome(), 'H');
  Start b(user.places(), "b");
  ASSERT_TRUE(b.run_to(Step::connected));
  Start c(user.places(), "c");
  ASSERT_TRUE(c.run_to(Step::held));
  a.end();
  ASSERT_TRUE(c.run_to(Step::locked));
  EXPECT_TRUE(store_held(user));
  EXPECT_EQ(c.outcome(), 'H');
  EXPECT_EQ(b.outcome(), 'G') << "b hands over to c once c listens";
  EXPECT_TRUE(c.took_one());
}

}  // namespace
}  // namespace webview::single_instance
