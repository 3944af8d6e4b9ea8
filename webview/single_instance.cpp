// Single instance on Linux: a Unix socket named after the bundle identifier,
// guarded by a lock file beside it. The lock decides who is first, so two
// processes started at the same moment end with one running; the socket
// carries a later process's arguments to the first.
//
// A socket address holds at most 107 bytes of path, and a deep home directory
// gives longer ones. Such a socket is reached through a descriptor of its
// directory instead: "/proc/self/fd/<n>/<name>.sock" names the same file in
// a few bytes. So the rendezvous stays where it is (and tests keep isolating
// instances by their directory), and it is never off for want of room.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "common/file_io.h"
#include "common/os_error.h"
#include "webview/single_instance.h"

namespace webview {
namespace single_instance {
namespace {

// A handover is a few arguments; anything near this size is not one.
constexpr uint32_t kMaxBody = 1 << 20;
constexpr uint32_t kMaxTexts = 1 << 16;
// How long either side waits for the other in the middle of a handover.
constexpr int kIoTimeoutSeconds = 2;
// Connections served at the same time. A connection that says nothing is
// dropped after kIoTimeoutSeconds, or sooner when this many are open and
// another arrives: the oldest makes room.
constexpr size_t kMaxConnections = 32;
constexpr int kBacklog = 16;
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// How often a process that waits for an answer looks at the lock meanwhile.
constexpr auto kAnswerPoll = std::chrono::milliseconds(100);
// A wait shorter than this (two processes starting at the same moment) goes
// unmentioned.
constexpr auto kQuietWait = std::chrono::milliseconds(250);
constexpr char kAck = 'k';

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

bool take_u32(std::string_view& in, uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  in.remove_prefix(4);
  return true;
}

using tessary::Fd;

// Both ends talk only to a process of the same user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

void set_timeouts(int fd) {
  timeval tv{kIoTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// MSG_NOSIGNAL: a peer that went away must not kill us with SIGPIPE.
bool send_exact(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// The socket's address: its path when that fits, else the same file reached
// through `dir_fd`, a descriptor of its directory. Empty when even that does
// not fit (a name of some hundred bytes).
std::optional<sockaddr_un> address_of(const std::string& path, int dir_fd, const std::string& file_name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string usable = path;
  if (usable.size() >= sizeof addr.sun_path)
    usable = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + file_name;
  if (usable.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, usable.c_str(), usable.size() + 1);
  return addr;
}

tessary::Result<int> bind_and_listen(const sockaddr_un& addr, int dir_fd, const std::string& file_name,
                                     const std::string& path) {
  // Non-blocking: the listener takes every waiting connection and then polls.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return tessary::os_error();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::fchmodat(dir_fd, file_name.c_str(), 0600, 0) != 0 || ::listen(fd.get(), kBacklog) != 0) {
    return tessary::Error{"cannot listen on " + path + ": " + tessary::os_error_text(errno)};
  }
  return fd.release();
}

}  // namespace

std::string encode(const Handover& handover) {
  std::string out;
  put_u32(out, static_cast<uint32_t>(handover.args.size() + 1));
  put_u32(out, static_cast<uint32_t>(handover.cwd.size()));
  out += handover.cwd;
  for (const std::string& arg : handover.args) {
    put_u32(out, static_cast<uint32_t>(arg.size()));
    out += arg;
  }
  return out;
}

std::optional<Handover> decode(std::string_view bytes) {
  uint32_t count = 0;
  if (!take_u32(bytes, count) || count == 0 || count > kMaxTexts) return std::nullopt;
  std::vector<std::string> texts;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = 0;
    if (!take_u32(bytes, size) || size > bytes.size()) return std::nullopt;
    texts.emplace_back(bytes.substr(0, size));
    bytes.remove_prefix(size);
  }
  if (!bytes.empty()) return std::nullopt;
  Handover out;
  out.cwd = std::move(texts.front());
  out.args.assign(std::make_move_iterator(texts.begin() + 1), std::make_move_iterator(texts.end()));
  return out;
}

// ---- the listener -------------------------------------------------------------------

namespace {

// One accepted connection, read without blocking as its bytes arrive: a
// 4-byte big-endian body length, then the body.
struct Connection {
  enum class Progress { waiting, done, failed };

  Fd fd;
  std::chrono::steady_clock::time_point deadline;
  std::string in;

  // Reads what has arrived. Once the whole frame is there, decodes it into
  // `out` and acknowledges it.
  Progress advance(std::optional<Handover>& out) {
    char buf[4096];
    for (;;) {
      size_t want = 4 - std::min<size_t>(in.size(), 4);
      if (want == 0) {
        std::string_view head(in.data(), 4);
        uint32_t size = 0;
        take_u32(head, size);
        if (size > kMaxBody) return Progress::failed;
        want = 4 + size - in.size();
      }
      if (want == 0) break;
      const ssize_t got = ::recv(fd.get(), buf, std::min(want, sizeof buf), MSG_DONTWAIT);
      if (got > 0) {
        in.append(buf, static_cast<size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Progress::waiting;
      } else {
        return Progress::failed;  // closed before the end, or broken
      }
    }
    out = decode(std::string_view(in).substr(4));
    // One byte into a fresh socket's empty buffer: never blocks.
    if (!out || ::send(fd.get(), &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return Progress::failed;
    return Progress::done;
  }
};

}  // namespace

struct Listener::Impl {
  Impl(int lock, int listen, OnSecond callback) : lock_fd(lock), listen_fd(listen), on_second(std::move(callback)) {}

  int lock_fd;
  int listen_fd;
  int wake_fd = ::eventfd(0, EFD_CLOEXEC);  // -1 leaves the socket's hang-up to wake the thread
  OnSecond on_second;
  std::atomic<bool> stopped{false};
  std::thread thread;

  // Serves every open connection at once, so that one that says nothing
  // holds back no other.
  void serve() {
    using Clock = std::chrono::steady_clock;
    std::vector<Connection> open;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign({{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}});
      Clock::time_point next = Clock::time_point::max();
      for (const Connection& c : open) {
        fds.push_back({c.fd.get(), POLLIN, 0});
        next = std::min(next, c.deadline);
      }
      int timeout = -1;
      if (!open.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, kIoTimeoutSeconds * 1000));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (stopped || fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return;

      const Clock::time_point now = Clock::now();
      std::vector<Handover> arrived;
      std::vector<Connection> waiting;
      for (size_t i = 0; i < open.size(); ++i) {
        auto progress = Connection::Progress::waiting;
        std::optional<Handover> handover;
        if (fds[2 + i].revents != 0) progress = open[i].advance(handover);
        if (progress == Connection::Progress::done) arrived.push_back(std::move(*handover));
        if (progress == Connection::Progress::waiting && now < open[i].deadline) waiting.push_back(std::move(open[i]));
      }
      open = std::move(waiting);
      if (fds[0].revents & POLLIN) accept_waiting(open, arrived, now);
      if (on_second)
        for (Handover& h : arrived) on_second(std::move(h));
    }
  }

  // Takes every connection the listening socket holds. A later process sends
  // its handover as soon as it is connected, so most are read at once: a
  // flood of connections that say nothing can crowd out no real one.
  void accept_waiting(std::vector<Connection>& open, std::vector<Handover>& arrived,
                      std::chrono::steady_clock::time_point now) {
    for (;;) {
      Fd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.get() < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or similar: pause rather than spin.
        if (errno != EAGAIN && errno != EWOULDBLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
      }
      if (!same_user(conn.get())) continue;
      Connection c{std::move(conn), now + std::chrono::seconds(kIoTimeoutSeconds), {}};
      std::optional<Handover> handover;
      const auto progress = c.advance(handover);
      if (progress == Connection::Progress::done) arrived.push_back(std::move(*handover));
      if (progress != Connection::Progress::waiting) continue;
      if (open.size() >= kMaxConnections) open.erase(open.begin());
      open.push_back(std::move(c));
    }
  }
};

Listener::Listener(int lock_fd, int listen_fd, OnSecond on_second)
    : impl_(std::make_unique<Impl>(lock_fd, listen_fd, std::move(on_second))) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

void Listener::stop() {
  if (impl_->stopped.exchange(true)) return;
  // A shut-down listening socket refuses new connections at once.
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  if (impl_->wake_fd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(impl_->wake_fd, &one, sizeof one);
    (void)ignored;
  }
}

Listener::~Listener() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->listen_fd);
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
  ::close(impl_->lock_fd);  // lets the lock go
}

// ---- claiming the rendezvous -------------------------------------------------------

namespace {

// What a process finds when it tries the lock.
enum class Lock { mine, held, again };

// A fresh name "<base>.XXXXXX" in the directory, for a file made there or a
// file moved aside there.
std::string random_name(const std::string& base) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out = base + ".";
  for (int i = 0; i < 6; ++i) out += kChars[rng() % (sizeof kChars - 1)];
  return out;
}

bool is_regular_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Whether `fd` is the file that lies at `name` now.
bool lies_at(int fd, int dir_fd, const std::string& name) {
  struct stat mine {}, there {};
  return ::fstat(fd, &mine) == 0 && ::fstatat(dir_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

// The lock file at `name`, created when missing; none when something else
// lies there (a directory, a link, a socket, a file this user cannot open).
Fd open_lock_file(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) return Fd();
  Fd fd(::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() >= 0 && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) return Fd();
  return fd;
}

// True when the regular file at `name` is a lock that a process holds.
bool held_by_another(int dir_fd, const std::string& name) {
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Something that is no lock file lies at the lock's name. A fresh lock file,
// locked before anyone can see it, takes the name in one step (an exchange),
// and what lay there stays beside it under the fresh file's first name. A
// process that looked at the name a moment earlier may swap in a file of its
// own just the same; it finds a lock file in its hands afterwards, and when
// another process holds that one it swaps it back. Every holder checks that its
// file still lies at the name once it has locked it, so none holds a file that
// was swapped out.
tessary::Result<Lock> swap_in_lock_file(int dir_fd, const std::string& name, const std::string& path,
                                        Fd& out, const Say& say) {
  std::string temp;
  Fd fresh;
  for (int tries = 0; fresh.get() < 0; ++tries) {
    temp = random_name(name);
    fresh = Fd(::openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fresh.get() < 0 && (errno != EEXIST || tries > 100))
      return tessary::Error{"cannot make a lock file beside " + path + ": " + tessary::os_error_text(errno)};
  }
  ::flock(fresh.get(), LOCK_EX | LOCK_NB);  // nobody else knows the file yet
  if (::renameat2(dir_fd, temp.c_str(), dir_fd, name.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    if (err == ENOENT) return Lock::again;  // the name was emptied meanwhile
    return tessary::Error{"cannot replace " + path + ": " + tessary::os_error_text(err)};
  }
  // `temp` now names what lay at the lock's name.
  if (is_regular_at(dir_fd, temp) && held_by_another(dir_fd, temp)) {
    if (::renameat2(dir_fd, temp.c_str(), dir_fd, name.c_str(), RENAME_EXCHANGE) != 0)
      return tessary::Error{"cannot put back " + path + ": " + tessary::os_error_text(errno)};
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return Lock::held;
  }
  struct stat st {};
  if (::fstatat(dir_fd, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    ::unlinkat(dir_fd, temp.c_str(), 0);  // a lock file nobody holds
  } else if (say) {
    say("what lay at " + path + " is no lock file; moved it aside to " + temp);
  }
  out = std::move(fresh);
  return Lock::mine;
}

// Tries the lock once, without waiting: `out` holds it when it is mine.
tessary::Result<Lock> try_lock(int dir_fd, const std::string& name, const std::string& path, Fd& out,
                               const Say& say) {
  Fd fd = open_lock_file(dir_fd, name);
  if (fd.get() < 0) {
    auto swapped = swap_in_lock_file(dir_fd, name, path, fd, say);
    if (!swapped || *swapped != Lock::mine) return swapped;
  } else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Lock::held;
    if (errno == EINTR) return Lock::again;
    return tessary::Error{"cannot lock " + path + ": " + tessary::os_error_text(errno)};
  }
  if (!lies_at(fd.get(), dir_fd, name)) return Lock::again;  // swapped out while it was opened
  out = std::move(fd);
  return Lock::mine;
}

// The holder of the lock clears the socket's name: a socket there was left by
// a process that ended; anything else is moved aside.
tessary::Status clear_socket_name(int dir_fd, const std::string& name, const std::string& path, const Say& say) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return tessary::Error{"cannot look at " + path + ": " + tessary::os_error_text(errno)};
  }
  if (S_ISSOCK(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
      return tessary::Error{"cannot remove " + path + ": " + tessary::os_error_text(errno)};
    return {};
  }
  for (int tries = 0;; ++tries) {
    const std::string aside = random_name(name);
    if (::renameat2(dir_fd, name.c_str(), dir_fd, aside.c_str(), RENAME_NOREPLACE) == 0) {
      if (say) say("what lay at " + path + " is no socket; moved it aside to " + aside);
      return {};
    }
    if (errno != EEXIST || tries > 100)
      return tessary::Error{"cannot move " + path + " aside: " + tessary::os_error_text(errno)};
  }
}

// Connects to the listener at `addr` and sends the framed handover: the
// connection, or none when nobody takes it.
Fd send_handover(const sockaddr_un& addr, const std::string& frame) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fd();
  set_timeouts(fd.get());  // also bounds a connect to a listener whose backlog is full
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  if (!same_user(fd.get()) || !send_exact(fd.get(), frame)) return Fd();
  return fd;
}

enum class Answer { acknowledged, none_yet, gone };

// Waits up to `timeout` for the listener's acknowledgement on `fd`.
Answer await_answer(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready == 0 || (ready < 0 && errno == EINTR)) return Answer::none_yet;
  char ack = 0;
  const ssize_t got = ::recv(fd, &ack, 1, MSG_DONTWAIT);
  if (got == 1) return ack == kAck ? Answer::acknowledged : Answer::gone;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Answer::none_yet;
  return Answer::gone;
}

}  // namespace

tessary::Result<Claim> claim(const std::string& dir, const std::string& name, const Handover& mine,
                             Listener::OnSecond on_second, std::chrono::milliseconds patience, Say say) {
  using Clock = std::chrono::steady_clock;
  const std::string socket_name = name + ".sock";
  const std::string lock_name = name + ".lock";
  const std::string socket_path = dir + "/" + socket_name;
  const std::string lock_path = dir + "/" + lock_name;

  // Held while claiming: the files are named through it.
  Fd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return tessary::Error{"cannot open " + dir + ": " + tessary::os_error_text(errno)};
  const std::optional<sockaddr_un> address = address_of(socket_path, dir_fd.get(), socket_name);
  if (!address) return tessary::Error{"the socket name " + socket_name + " is too long"};

  std::string frame;
  std::string body = encode(mine);
  put_u32(frame, static_cast<uint32_t>(body.size()));
  frame += body;

  const std::string bound = std::to_string(std::chrono::ceil<std::chrono::seconds>(patience).count()) + " s";
  const Clock::time_point start = Clock::now();
  bool announced = false;
  for (;;) {
    // A listener takes the handover at once, or later: one that is stopped
    // (a debugger, SIGSTOP) answers when it goes on.
    Fd conn = send_handover(*address, frame);
    for (;;) {
      Fd lock;
      auto tried = try_lock(dir_fd.get(), lock_name, lock_path, lock, say);
      if (!tried) return tried.error();
      if (*tried == Lock::mine) {
        if (auto cleared = clear_socket_name(dir_fd.get(), socket_name, socket_path, say); !cleared)
          return cleared.error();
        auto listening = bind_and_listen(*address, dir_fd.get(), socket_name, socket_path);
        if (!listening) return listening.error();
        return Claim{std::make_unique<Listener>(lock.release(), *listening, std::move(on_second)), false};
      }
      if (conn.get() >= 0) {
        const Answer answer = await_answer(conn.get(), kAnswerPoll);
        if (answer == Answer::acknowledged) return Claim{nullptr, true};
        if (answer == Answer::gone) conn = Fd();
      } else {
        std::this_thread::sleep_for(kRetryPause);
      }
      // Another process holds the lock: it is starting, ending, or does not
      // run for now. Its store must not be opened twice, so wait.
      const auto waited = Clock::now() - start;
      if (waited >= patience)
        return tessary::Error{"another instance holds " + lock_path + " and neither answered nor ended within " +
                              bound + "; not starting"};
      if (!announced && waited >= kQuietWait) {
        announced = true;
        if (say)
          say("another instance holds " + lock_path +
              " and has not answered yet; waiting for it to answer or end (at most " + bound + ")");
      }
      if (conn.get() < 0) break;  // connect again
    }
  }
}

}  // namespace single_instance

}  // namespace webview
