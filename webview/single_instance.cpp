// Single instance on Linux: a Unix socket named after the bundle identifier,
// guarded by a lock file beside it. The lock decides who is first, so two
// processes started at the same moment end with one running; the socket
// carries a later process's arguments to the first.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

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
constexpr auto kRetryPause = std::chrono::milliseconds(20);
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

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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

bool recv_exact(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // closed, failed or timed out
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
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

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);  // length checked by claim
  return addr;
}

// Reads one framed handover from an accepted connection and acknowledges it.
std::optional<Handover> receive(int conn) {
  if (!same_user(conn)) return std::nullopt;
  set_timeouts(conn);
  char head[4];
  if (!recv_exact(conn, head, sizeof head)) return std::nullopt;
  std::string_view head_view(head, sizeof head);
  uint32_t size = 0;
  take_u32(head_view, size);
  if (size > kMaxBody) return std::nullopt;
  std::string body(size, '\0');
  if (!recv_exact(conn, body.data(), size)) return std::nullopt;
  auto handover = decode(body);
  if (handover && !send_exact(conn, std::string_view(&kAck, 1))) return std::nullopt;
  return handover;
}

// True when a listener at `path` took the framed handover.
bool hand_over(const std::string& path, const std::string& frame) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  set_timeouts(fd.get());  // also bounds a connect to a listener whose backlog is full
  sockaddr_un addr = address_of(path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (!same_user(fd.get())) return false;
  char ack = 0;
  return send_exact(fd.get(), frame) && recv_exact(fd.get(), &ack, 1) && ack == kAck;
}

tessary::Result<int> bind_and_listen(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return tessary::os_error();
  sockaddr_un addr = address_of(path);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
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

struct Listener::Impl {
  Impl(int lock, int listen, OnSecond callback) : lock_fd(lock), listen_fd(listen), on_second(std::move(callback)) {}

  int lock_fd;
  int listen_fd;
  int wake_fd = ::eventfd(0, EFD_CLOEXEC);  // -1 leaves the socket's hang-up to wake the thread
  OnSecond on_second;
  std::atomic<bool> stopped{false};
  std::thread thread;

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (stopped || fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return;
      int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        // Out of descriptors or similar: pause rather than spin.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      std::optional<Handover> handover = receive(conn);
      ::close(conn);
      if (handover && on_second) on_second(std::move(*handover));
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

tessary::Result<Claim> claim(const std::string& dir, const std::string& name, const Handover& mine,
                             Listener::OnSecond on_second, std::chrono::milliseconds patience) {
  const std::string socket_path = dir + "/" + name + ".sock";
  const std::string lock_path = dir + "/" + name + ".lock";
  if (socket_path.size() >= sizeof(sockaddr_un::sun_path))
    return tessary::Error{"the socket path " + socket_path + " is too long"};

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return tessary::Error{"cannot open " + lock_path + ": " + tessary::os_error_text(errno)};

  std::string frame;
  std::string body = encode(mine);
  put_u32(frame, static_cast<uint32_t>(body.size()));
  frame += body;

  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (hand_over(socket_path, frame)) return Claim{nullptr, true};
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // We hold the lock, so a socket file here is one a crashed process left.
      if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
        return tessary::Error{"cannot remove " + socket_path + ": " + tessary::os_error_text(errno)};
      auto listening = bind_and_listen(socket_path);
      if (!listening) return listening.error();
      return Claim{std::make_unique<Listener>(lock.release(), *listening, std::move(on_second)), false};
    }
    if (errno != EWOULDBLOCK && errno != EINTR)
      return tessary::Error{"cannot lock " + lock_path + ": " + tessary::os_error_text(errno)};
    // Another process holds the lock: it is starting and will listen shortly.
    if (std::chrono::steady_clock::now() >= deadline)
      return tessary::Error{"the running instance did not answer at " + socket_path};
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace single_instance

}  // namespace webview
