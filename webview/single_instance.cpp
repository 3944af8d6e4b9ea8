// Single instance on Linux.
//
// The lock that decides which process runs is the store's own: flock on a
// descriptor of the data directory, the directory that holds kv.json. Two
// processes that would open one store therefore exclude each other whatever
// their environments say of runtime directories. The lock belongs to the
// directory itself and to the open descriptor: nothing put at any name can
// stand in for it, no file has to be swapped in, and it goes with the process
// that held it, however that process ends. Hence never two holders.
//
// The holder listens on a Unix socket (in the runtime directory, else the
// cache directory, else an abstract one) and writes where into a record in
// the store's directory, so that a later process finds it from the store,
// whatever its own runtime directory. Both can go while the holder runs (a
// clean-up of the runtime directory, a new login's runtime directory, a
// record removed or overwritten), so the holder looks at them every second
// and makes them again; a later process that waits reads the record every
// round. When the store's path comes to name another directory (the old one
// moved or removed), the holder takes that one's lock only as a start would,
// when it is free: the watch can make no second holder.
//
// A socket address holds at most 107 bytes of path, and a deep home directory
// gives longer ones. Such a socket is reached through a descriptor of its
// directory instead: "/proc/self/fd/<n>/<name>" names the same file in a few
// bytes.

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
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/file_io.h"
#include "common/os_error.h"
#include "webview/single_instance.h"

namespace webview {
namespace single_instance {
namespace {

using Clock = std::chrono::steady_clock;
using tessary::Fd;

// A connection that sends nothing for this long is dropped; one that keeps
// sending is read to its end, however large.
constexpr auto kIdle = std::chrono::seconds(2);
// Connections served at the same time. When this many are open and another
// arrives, the oldest makes room.
constexpr size_t kMaxConnections = 32;
constexpr int kBacklog = 16;
// How often the holder looks whether its socket, its record and the store's
// directory are still where a later process finds them.
constexpr auto kWatch = std::chrono::seconds(1);
// How often a process that waits looks at the lock.
constexpr auto kRound = std::chrono::milliseconds(100);
// A wait shorter than this (two processes starting at the same moment) goes
// unmentioned.
constexpr auto kQuietWait = std::chrono::milliseconds(250);
// A record names one socket: a path, or an abstract name.
constexpr size_t kMaxRecord = 8192;
constexpr char kAck = 'k';
constexpr char kRefusal = 'r';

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

// Both ends talk only to a process of the same user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

// One byte into a socket: never blocks, never raises SIGPIPE.
void answer(int fd, char byte) { (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT); }

// A fresh name "<base>.XXXXXX", for a file made, or moved aside, beside `base`.
std::string random_name(const std::string& base) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out = base + ".";
  for (int i = 0; i < 6; ++i) out += kChars[rng() % (sizeof kChars - 1)];
  return out;
}

// A socket's address. A path too long for the address is named through a
// descriptor of its directory, held here while the address is in use.
struct Address {
  sockaddr_un addr{AF_UNIX, {}};
  socklen_t len = 0;
  Fd dir;

  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// The socket `file` in `dir`; none when even the short form does not fit.
std::optional<Address> path_address(const std::string& dir, const std::string& file) {
  Address a;
  std::string usable = dir + "/" + file;
  if (usable.size() >= sizeof a.addr.sun_path) {
    a.dir = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!a.dir.valid()) return std::nullopt;
    usable = "/proc/self/fd/" + std::to_string(a.dir.get()) + "/" + file;
  }
  if (usable.size() >= sizeof a.addr.sun_path || usable.find('\0') != std::string::npos) return std::nullopt;
  std::memcpy(a.addr.sun_path, usable.c_str(), usable.size() + 1);
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + usable.size() + 1);
  return a;
}

std::optional<Address> abstract_address(std::string_view name) {
  Address a;
  if (name.empty() || name.size() >= sizeof a.addr.sun_path) return std::nullopt;
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// The address a record holds: a path from "/", an abstract name after "@".
std::optional<Address> recorded_address(std::string_view text) {
  if (text.starts_with('@')) return abstract_address(text.substr(1));
  const size_t slash = text.rfind('/');
  if (!text.starts_with('/') || slash + 1 == text.size()) return std::nullopt;
  return path_address(std::string(text.substr(0, std::max<size_t>(slash, 1))), std::string(text.substr(slash + 1)));
}

// A connection to the listener at `a`, a process of this user; none when
// nobody takes it now.
Fd connect_to(const Address& a) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid() || ::connect(fd.get(), a.raw(), a.len) != 0 || !same_user(fd.get())) return Fd();
  return fd;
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
  if (bytes.size() > kMaxBody || !take_u32(bytes, count) || count == 0 || count > kMaxTexts) return std::nullopt;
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

// ---- holding the store --------------------------------------------------------------

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

struct StoreDir {
  Fd fd;
  bool mine = false;  // this process holds its lock
  bool held = false;  // another process holds its lock
};

// Opens the store's directory and tries its lock once, without waiting.
tessary::Result<StoreDir> try_store_lock(const std::string& dir) {
  StoreDir store{Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
  if (!store.fd.valid()) return tessary::Error{"cannot open " + dir + ": " + tessary::os_error_text(errno)};
  if (::flock(store.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    store.held = errno == EWOULDBLOCK;
    if (errno == EWOULDBLOCK || errno == EINTR) return store;
    return tessary::Error{"cannot lock " + dir + ": " + tessary::os_error_text(errno)};
  }
  // The lock must belong to the directory that the store will use: one put
  // at the name since it was opened is tried again next round.
  struct stat mine {}, there {};
  store.mine = ::fstat(store.fd.get(), &mine) == 0 && ::stat(dir.c_str(), &there) == 0 && same_file(mine, there);
  return store;
}

// The socket's name for the store locked by `store_fd`: `name` and the
// directory's device and inode number, so that two stores never share one.
std::optional<std::string> socket_base(const std::string& name, int store_fd) {
  struct stat st {};
  if (::fstat(store_fd, &st) != 0) return std::nullopt;
  char id[40];
  std::snprintf(id, sizeof id, ".%jx-%jx", static_cast<uintmax_t>(st.st_dev), static_cast<uintmax_t>(st.st_ino));
  return name + id;
}

struct Listening {
  Fd fd;
  std::string record;  // what the record says: "/path" or "@name"
  std::string file;    // the socket's file, empty for an abstract socket
  struct stat made {};  // that file as it was made
};

// Binds and listens at `a`. The errno of a failure in `err`.
Fd listen_at(const Address& a, bool has_file, int& err) {
  // Non-blocking: the listener takes every waiting connection and then polls.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // The file is for its owner only. The sticky bit keeps it from the runtime
  // directory's clean-up, which may remove other files that were not used for
  // six hours; a file system that takes no sticky bit on a file still gets
  // the permissions.
  const auto owned = [&] {
    return !has_file || ::chmod(a.addr.sun_path, S_ISVTX | 0600) == 0 || ::chmod(a.addr.sun_path, 0600) == 0;
  };
  if (fd.valid() && ::bind(fd.get(), a.raw(), a.len) == 0 && owned() && ::listen(fd.get(), kBacklog) == 0) return fd;
  err = errno;
  return Fd();
}

// Whether the socket name at `a` is free to bind: nothing there, or a socket
// nobody listens on (left by a holder of this store that ended), which is
// removed. Anything else, a live socket included, is left alone. A name that
// cannot be looked at is left for the bind to report.
bool free_to_bind(const Address& a) {
  struct stat st {};
  if (::lstat(a.addr.sun_path, &st) != 0) return true;
  if (!S_ISSOCK(st.st_mode)) return false;
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid() || ::connect(probe.get(), a.raw(), a.len) == 0 || errno != ECONNREFUSED) return false;
  return ::unlink(a.addr.sun_path) == 0 || errno == ENOENT;
}

// Listens in `dir` at "<base>.sock", or at another name when something else
// lies there.
tessary::Result<Listening> listen_in(const std::string& dir, const std::string& base, const Say& say) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return tessary::Error{"cannot create " + dir + ": " + tessary::os_error_text(errno)};
  }
  const std::string first = dir + "/" + base + ".sock";
  int err = 0;
  for (int tries = 0; tries < 16; ++tries) {
    const std::string file = tries == 0 ? base + ".sock" : random_name(base) + ".sock";
    auto a = path_address(dir, file);
    if (!a) return tessary::Error{"the socket name " + dir + "/" + file + " is too long"};
    if (!free_to_bind(*a)) continue;
    Listening l{listen_at(*a, true, err), dir + "/" + file, dir + "/" + file};
    if (!l.fd.valid() && err != EADDRINUSE) break;
    if (!l.fd.valid()) continue;
    if (::lstat(a->addr.sun_path, &l.made) != 0) {
      err = errno;
      break;
    }
    if (tries > 0 && say) say("something else lies at " + first + "; listening at " + l.file + " instead");
    return l;
  }
  return tessary::Error{"cannot listen in " + dir + ": " + tessary::os_error_text(err ? err : EADDRINUSE)};
}

tessary::Result<Listening> listen_abstract(const std::string& base) {
  int err = 0;
  for (int tries = 0; tries < 16; ++tries) {
    const std::string name = tries == 0 ? base : random_name(base);
    auto a = abstract_address(name);
    if (!a) return tessary::Error{"the socket name " + name + " is too long"};
    Fd fd = listen_at(*a, false, err);
    if (fd.valid()) return Listening{std::move(fd), "@" + name, ""};
    if (err != EADDRINUSE) break;
  }
  return tessary::Error{"cannot listen on an abstract socket: " + tessary::os_error_text(err)};
}

// Listens in the first of the places' socket directories that takes a
// socket, else on an abstract socket.
tessary::Result<Listening> listen_somewhere(const Places& places, const std::string& base, const Say& say) {
  std::string why;
  for (const std::string& dir : places.socket_dirs) {
    auto l = listen_in(dir, base, say);
    if (l) return l;
    why += l.error().text + "; ";
  }
  auto l = listen_abstract(base);
  if (!l) return tessary::Error{why + l.error().text};
  return l;
}

// Removes the socket's file when it is still the one `l` made: whatever
// took its name since stays.
void remove_socket_file(const Listening& l) {
  struct stat st {};
  if (!l.file.empty() && ::lstat(l.file.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && same_file(st, l.made))
    ::unlink(l.file.c_str());
}

// Writes `text` as the record in the directory locked by `store_fd`, which is
// named through the descriptor so that the record stays with the lock
// wherever the directory goes. It is replaced whole, so that a reader finds a
// whole record or the one before. A directory at the record's name is moved
// aside and said through `say`. Empty, or the failure as a line to say.
std::string publish(int store_fd, const std::string& store_dir, const std::string& text, const Say& say) {
  const std::string record_path = store_dir + "/" + kRecordName;
  const std::string through_fd = "/proc/self/fd/" + std::to_string(store_fd) + "/" + kRecordName;
  int err = tessary::replace_file(through_fd, text, 0600);
  if (err == EISDIR) {
    const std::string aside = random_name(kRecordName);
    if (::renameat2(store_fd, kRecordName, store_fd, aside.c_str(), RENAME_NOREPLACE) == 0) {
      if (say) say("what lay at " + record_path + " is no record; moved it aside to " + store_dir + "/" + aside);
      err = tessary::replace_file(through_fd, text, 0600);
    } else {
      err = errno;
    }
  }
  if (err == 0) return {};
  return "cannot write " + record_path + ": " + tessary::os_error_text(err) +
         "; later starts will wait for this one to end";
}

// The record in the store's directory; empty when there is none to use.
std::string read_record(int store_fd) {
  Fd fd(::openat(store_fd, kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text(kMaxRecord, '\0');
  size_t have = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0 || (have += static_cast<size_t>(got)) == text.size()) break;
  }
  text.resize(have);
  return text;
}

}  // namespace

// ---- the listener -------------------------------------------------------------------

namespace {

// One accepted connection, read without blocking as its bytes arrive: a
// 4-byte big-endian body length, then the body.
struct Connection {
  enum class Progress { waiting, done, failed };

  Fd fd;
  Clock::time_point deadline;
  std::string in;

  // Reads what has arrived; every byte puts the deadline off. Once the whole
  // frame is there, decodes it into `out` and acknowledges it. A frame it
  // will not take is refused, so that its sender ends at once.
  Progress advance(std::optional<Handover>& out, Clock::time_point now) {
    constexpr size_t kChunk = 64 * 1024;
    for (;;) {
      size_t want = 4 - std::min<size_t>(in.size(), 4);
      if (want == 0) {
        std::string_view head(in.data(), 4);
        uint32_t size = 0;
        take_u32(head, size);
        if (size > kMaxBody) {
          answer(fd.get(), kRefusal);
          return Progress::failed;
        }
        want = 4 + size - in.size();
      }
      if (want == 0) break;
      const size_t had = in.size();
      in.resize(had + std::min(want, kChunk));
      const ssize_t got = ::recv(fd.get(), in.data() + had, in.size() - had, MSG_DONTWAIT);
      in.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
      if (got > 0) {
        deadline = now + kIdle;
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Progress::waiting;
      } else {
        return Progress::failed;  // closed before the end, or broken
      }
    }
    out = decode(std::string_view(in).substr(4));
    answer(fd.get(), out ? kAck : kRefusal);
    return out ? Progress::done : Progress::failed;
  }
};

}  // namespace

struct Listener::Impl {
  Impl(Places where, Fd lock, Listening l, OnSecond second, Say said, OnStoreChange store_change, bool unpublished)
      : places(std::move(where)),
        store_lock(std::move(lock)),
        listening(std::move(l)),
        on_second(std::move(second)),
        say(std::move(said)),
        on_store(std::move(store_change)),
        failed_publish(unpublished) {}

  Places places;
  Fd store_lock;
  // Replaced by the thread under `mu`; read by `stop` under it.
  Listening listening;
  OnSecond on_second;
  Say say;
  OnStoreChange on_store;
  std::mutex mu;
  std::atomic<bool> stopped{false};  // set under `mu`
  Fd wake_fd{::eventfd(0, EFD_CLOEXEC)};  // invalid leaves the socket's hang-up to wake the thread
  std::thread thread;

  // The watch's own state, on the thread only. A failure is said once, until
  // it mends.
  bool store_lost = false;
  bool failed_listen = false;
  bool failed_publish;

  // Serves every open connection at once, so that one that says nothing
  // holds back no other, and watches between them.
  void serve() {
    std::vector<Connection> open;
    std::vector<pollfd> fds;
    Clock::time_point next_watch = Clock::now() + kWatch;
    for (;;) {
      fds.assign({{listening.fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}});
      Clock::time_point next = next_watch;
      for (const Connection& c : open) {
        fds.push_back({c.fd.get(), POLLIN, 0});
        next = std::min(next, c.deadline);
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      const int timeout = static_cast<int>(std::clamp<int64_t>(left, 0, std::chrono::milliseconds(kWatch).count()));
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
        if (fds[2 + i].revents != 0) progress = open[i].advance(handover, now);
        if (progress == Connection::Progress::done) arrived.push_back(std::move(*handover));
        if (progress == Connection::Progress::waiting && now < open[i].deadline) waiting.push_back(std::move(open[i]));
      }
      open = std::move(waiting);
      if (fds[0].revents & POLLIN) accept_waiting(open, arrived, now);
      if (now >= next_watch) {
        watch(open, arrived);
        next_watch = Clock::now() + kWatch;
      }
      if (on_second)
        for (Handover& h : arrived) on_second(std::move(h));
    }
  }

  // Takes every connection the listening socket holds. A later process sends
  // its hand-over as soon as it is connected, so most are read at once: a
  // flood of connections that say nothing can crowd out no real one.
  void accept_waiting(std::vector<Connection>& open, std::vector<Handover>& arrived, Clock::time_point now) {
    for (;;) {
      Fd conn(::accept4(listening.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn.valid()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or similar: pause rather than spin.
        if (errno != EAGAIN && errno != EWOULDBLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
      }
      if (!same_user(conn.get())) continue;
      Connection c{std::move(conn), now + kIdle, {}};
      std::optional<Handover> handover;
      const auto progress = c.advance(handover, now);
      if (progress == Connection::Progress::done) arrived.push_back(std::move(*handover));
      if (progress != Connection::Progress::waiting) continue;
      if (open.size() >= kMaxConnections) open.erase(open.begin());
      open.push_back(std::move(c));
    }
  }

  void tell(bool& failed, const std::string& failure) {
    if (!failure.empty() && !failed && say) say(failure);
    failed = !failure.empty();
  }

  // Keeps this holder reachable at the store's path: a later process finds
  // the record there, and the socket that it names. Whatever took the place
  // of either is dealt with as when the holder first listened and published.
  void watch(std::vector<Connection>& open, std::vector<Handover>& arrived) {
    if (store_lost) return;
    const StoreFound store = follow_store();
    if (store == StoreFound::lost) return;
    if (store == StoreFound::taken || !socket_is_ours()) listen_again(store == StoreFound::taken, open, arrived);
    if (read_record(store_lock.get()) != listening.record)
      tell(failed_publish, publish(store_lock.get(), places.store_dir, listening.record, say));
    if (store == StoreFound::taken && on_store) on_store(StoreChange::taken);
  }

  enum class StoreFound { same, taken, lost };

  // Whether the store's path still names the locked directory; when it does
  // not (moved or removed), takes the lock of the one there, made when
  // missing as a claim makes it, unless another process holds that one.
  StoreFound follow_store() {
    struct stat locked {}, there {};
    if (::fstat(store_lock.get(), &locked) != 0) return StoreFound::same;
    if (::stat(places.store_dir.c_str(), &there) == 0 && same_file(locked, there)) return StoreFound::same;
    std::error_code ignored;
    std::filesystem::create_directories(places.store_dir, ignored);
    auto store = try_store_lock(places.store_dir);
    // Nothing usable at the path now: looked at again next time.
    if (!store) return StoreFound::same;
    if (store->mine) {
      store_lock = std::move(store->fd);  // the old directory's lock goes
      if (say)
        say(places.store_dir + " is no longer the directory this instance held (moved or removed); " +
            "holding the one there now");
      return StoreFound::taken;
    }
    // The locked directory back at the path, or a change meanwhile: next time.
    struct stat found {};
    if (!store->held || ::fstat(store->fd.get(), &found) != 0 || same_file(found, locked)) return StoreFound::same;
    store_lost = true;
    if (say)
      say(places.store_dir + " is no longer the directory this instance held, and another instance holds " +
          "the one there now; this instance writes nothing there any more");
    if (on_store) on_store(StoreChange::lost);
    return StoreFound::lost;
  }

  bool socket_is_ours() const {
    if (listening.file.empty()) return true;  // an abstract socket has no file to lose
    struct stat st {};
    return ::lstat(listening.file.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && same_file(st, listening.made);
  }

  // Listens anew, as the holder first did, and lets the old socket go: its
  // file too when `drop_old_file` and it is still the old socket's.
  void listen_again(bool drop_old_file, std::vector<Connection>& open, std::vector<Handover>& arrived) {
    const auto base = socket_base(places.name, store_lock.get());
    if (!base) return;
    auto fresh = listen_somewhere(places, *base, say);
    tell(failed_listen, fresh ? std::string() : "cannot listen again: " + fresh.error().text);
    if (!fresh) return;
    // Connections made before the change still wait at the old socket.
    accept_waiting(open, arrived, Clock::now());
    std::lock_guard lock(mu);
    if (stopped) {
      remove_socket_file(*fresh);
      return;
    }
    if (drop_old_file) remove_socket_file(listening);
    std::swap(listening, *fresh);
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

void Listener::stop() {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped.exchange(true)) return;
  // A shut-down listening socket refuses new connections at once.
  ::shutdown(impl_->listening.fd.get(), SHUT_RDWR);
  remove_socket_file(impl_->listening);
  if (impl_->wake_fd.valid()) {
    uint64_t one = 1;
    ssize_t ignored = ::write(impl_->wake_fd.get(), &one, sizeof one);
    (void)ignored;
  }
}

Listener::~Listener() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}  // the store's lock goes with its descriptor

namespace {

// This process holds the store's lock: listens, publishes where, and keeps
// the lock in the listener.
tessary::Result<Claim> hold(const Places& places, Fd store, Listener::OnSecond on_second, const Say& say,
                            const OnStep& step, OnStoreChange on_store) {
  const auto base = socket_base(places.name, store.get());
  if (!base) return tessary::os_error();
  auto listening = listen_somewhere(places, *base, say);
  if (!listening) return listening.error();
  if (step) step(Step::listening);
  const std::string failed = publish(store.get(), places.store_dir, listening->record, say);
  if (!failed.empty() && say) say(failed);
  if (step) step(Step::published);
  return Claim{std::make_unique<Listener>(std::make_unique<Listener::Impl>(
                   places, std::move(store), std::move(*listening), std::move(on_second), say,
                   std::move(on_store), !failed.empty())),
               false};
}

}  // namespace

// ---- handing over ---------------------------------------------------------------------

namespace {

// A hand-over on its way to a listener.
struct Outgoing {
  Fd fd;
  size_t sent = 0;
};

enum class Answer { acknowledged, refused, none_yet, gone };

// What the listener has answered so far, without waiting.
Answer answer_of(int fd) {
  char byte = 0;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  if (got == 1) return byte == kAck ? Answer::acknowledged : byte == kRefusal ? Answer::refused : Answer::gone;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Answer::none_yet;
  return Answer::gone;
}

// Sends as much of `frame` as the listener takes and waits for its answer,
// for up to `wait`.
Answer exchange(Outgoing& out, std::string_view frame, Clock::duration wait, const OnStep& step) {
  const Clock::time_point until = Clock::now() + wait;
  for (;;) {
    const bool sending = out.sent < frame.size();
    pollfd p{out.fd.get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) < 0 && errno != EINTR) return Answer::gone;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      // An answer read before a hang-up: a refusal comes with one.
      if (const Answer a = answer_of(out.fd.get()); a != Answer::none_yet) return a;
    }
    if (sending && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(out.fd.get(), frame.data() + out.sent, frame.size() - out.sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        out.sent += static_cast<size_t>(n);
        if (out.sent == frame.size() && step) step(Step::sent);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return answer_of(out.fd.get()) == Answer::refused ? Answer::refused : Answer::gone;
      }
    }
    if (Clock::now() >= until) return Answer::none_yet;
  }
}

}  // namespace

tessary::Result<Claim> claim(const Places& places, const Handover& mine, Listener::OnSecond on_second,
                             std::chrono::milliseconds patience, Say say, OnStep on_step, OnStoreChange on_store) {
  std::error_code ignored;  // a directory that cannot be made fails to open below
  std::filesystem::create_directories(places.store_dir, ignored);

  const std::string body = encode(mine);
  std::string frame;
  put_u32(frame, static_cast<uint32_t>(std::min<size_t>(body.size(), UINT32_MAX)));
  frame += body;
  const bool fits = body.size() <= kMaxBody && mine.args.size() < kMaxTexts;

  const std::string bound = std::to_string(std::chrono::ceil<std::chrono::seconds>(patience).count()) + " s";
  const Clock::time_point start = Clock::now();
  bool announced = false;
  Outgoing out;
  for (;;) {
    auto store = try_store_lock(places.store_dir);
    if (!store) return store.error();
    if (store->mine) {
      // The holder that had this hand-over may have taken it before it ended.
      if (out.fd.valid() && answer_of(out.fd.get()) == Answer::acknowledged) return Claim{nullptr, true};
      if (on_step) on_step(Step::locked);
      return hold(places, std::move(store->fd), std::move(on_second), say, on_step, std::move(on_store));
    }
    if (on_step) on_step(Step::held);
    if (!fits)
      return tessary::Error{"this start's " + std::to_string(mine.args.size()) + " arguments (" +
                            std::to_string(body.size()) + " bytes) are more than a running instance takes; not starting"};
    if (!out.fd.valid()) {
      if (auto address = recorded_address(read_record(store->fd.get()))) {
        out = Outgoing{connect_to(*address), 0};
        if (out.fd.valid() && on_step) on_step(Step::connected);
      }
    }
    // Another process holds the lock: it is starting, ending, or does not
    // run for now. Its store must not be opened twice, so wait.
    Answer answer = Answer::gone;
    if (out.fd.valid()) answer = exchange(out, frame, kRound, on_step);
    if (answer == Answer::acknowledged) return Claim{nullptr, true};
    if (answer == Answer::refused)
      return tessary::Error{"the running instance refused this start's " + std::to_string(mine.args.size()) +
                            " arguments (" + std::to_string(body.size()) + " bytes); not starting"};
    if (answer == Answer::gone) {
      out = Outgoing{Fd(), 0};
      std::this_thread::sleep_for(kRound);
    }
    const auto waited = Clock::now() - start;
    if (waited >= patience)
      return tessary::Error{"another instance holds " + places.store_dir + " and neither answered nor ended within " +
                            bound + "; not starting"};
    if (!announced && waited >= kQuietWait) {
      announced = true;
      if (say)
        say("another instance holds " + places.store_dir +
            " and has not answered yet; waiting for it to answer or end (at most " + bound + ")");
    }
  }
}

}  // namespace single_instance

}  // namespace webview
