// For tests: a tiny HTTP/1.1 server on 127.0.0.1 that answers GET requests
// from a fixed table of paths and records what it was asked. One request per
// connection, one connection at a time; an answer can be huge, slow or
// missing, as a hostile server's would be. Stops and joins its thread when
// destroyed, ending any answer under way.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessary_desktop_lib::updater::testing {

struct Route {
  int status = 200;
  std::string body;
  // For answers that a client must not take whole: `filler` bytes of 'x'
  // follow `body`, made piece by piece as they are sent, so that the server
  // holds none of them either.
  uint64_t filler = 0;
  // "Content-Length"; without it the body ends where the connection closes.
  bool announce_length = true;
  // The body goes out `piece` bytes at a time with `pause` after each piece:
  // a trickle, when the pause is long.
  size_t piece = 1 << 16;
  std::chrono::milliseconds pause{0};
  // Reads the request and answers nothing, until the client goes.
  bool silent = false;
};

struct RecordedRequest {
  std::string target;  // path and query, as sent
  std::map<std::string, std::string> headers;  // names lower-cased
};

class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers requests whose path (without the query) is `path`; any other
  // path gets 404.
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handle(conn);
      ::close(conn);
    }
  }

  void handle(int conn) {
    std::string in;
    char buf[4096];
    // Bounded: a request head within 200 reads of up to 50 ms each.
    for (int i = 0; i < 200 && in.find("\r\n\r\n") == std::string::npos; ++i) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    RecordedRequest req;
    size_t line_end = in.find("\r\n");
    const std::string request_line = in.substr(0, line_end);
    const size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return;
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t pos = line_end + 2; pos < in.size();) {
      const size_t end = in.find("\r\n", pos);
      if (end == std::string::npos || end == pos) break;
      const std::string line = in.substr(pos, end - pos);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        req.headers[name] = line.substr(v);
      }
      pos = end + 2;
    }
    Route r{404, "not found"};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      auto it = routes_.find(req.target.substr(0, req.target.find('?')));
      if (it != routes_.end()) r = it->second;
    }
    if (r.silent) {
      while (wait_open(conn, std::chrono::milliseconds(20))) {
      }
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    if (r.status != 204 && r.announce_length)
      head += "Content-Length: " + std::to_string(r.body.size() + r.filler) + "\r\n";
    head += "\r\n";
    if (!send_all(conn, head) || r.status == 204) return;
    const uint64_t total = r.body.size() + r.filler;
    std::string piece;
    for (uint64_t sent = 0; sent < total;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(r.piece, 1), total - sent));
      piece.clear();
      if (sent < r.body.size()) piece = r.body.substr(static_cast<size_t>(sent), n);
      piece.resize(n, 'x');
      if (!send_all(conn, piece)) return;
      sent += n;
      if (r.pause.count() > 0 && sent < total && !wait_open(conn, r.pause)) return;
    }
  }

  // False when the client has gone or the server stops first.
  bool send_all(int conn, std::string_view bytes) {
    while (!bytes.empty()) {
      if (stop_) return false;
      pollfd p{conn, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Waits `time`; false as soon as the client has gone or the server stops.
  bool wait_open(int conn, std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (!stop_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{conn, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 20))) > 0) {
        char c;
        if (::recv(conn, &c, 1, MSG_DONTWAIT) <= 0) return false;  // closed (the request has been read)
      }
    }
    return false;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace tessary_desktop_lib::updater::testing
