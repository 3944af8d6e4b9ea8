// The single-instance rendezvous: who runs first, and what a later process
// hands to it. Plain POSIX; the shell module over it is in modules.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace webview {

namespace single_instance {

// What a later process hands to the running one.
struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// The message body: a 4-byte big-endian count of texts, then each text as a
// 4-byte big-endian length and its bytes; the working directory comes first,
// then the arguments. Bytes travel unchanged, valid UTF-8 or not.
std::string encode(const Handover& handover);
// nullopt when `bytes` is not exactly one well-formed body.
std::optional<Handover> decode(std::string_view bytes);

// The first process's hold on the rendezvous: the lock and the listening
// socket, with a thread that reads the handovers of later processes, all
// connections at once (one that sends nothing holds back no other and is
// dropped after 2 s), answers each and then calls `on_second` on that thread.
// Destroying it stops the thread and lets the lock go.
class Listener {
 public:
  using OnSecond = std::function<void(Handover)>;
  Listener(int lock_fd, int listen_fd, OnSecond on_second);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops answering (any thread): a later process then finds no listener and
  // waits for the lock, which goes with this process. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Claim {
  std::unique_ptr<Listener> listener;  // set when this process is the first
  bool handed_over = false;            // a running instance took `mine`
};

// Receives the lines a claim has to say: that it waits, what it moved aside.
using Say = std::function<void(const std::string&)>;

// Claims the rendezvous "<dir>/<name>.sock", guarded by the lock file
// "<dir>/<name>.lock" (both 0600): hands `mine` to a process that listens
// there, or takes the lock and listens.
//
// While another process holds the lock, this one never takes over: it waits,
// up to `patience`, for that process to answer (one that is stopped answers
// when it goes on) or to end (one that is ending no longer listens but holds
// the lock until its exit writes are done), and then hands over or takes the
// lock. A wait of more than a moment is said once through `say`; a wait that
// reaches `patience` is an error.
//
// What lies at the two names never keeps the guard off: the holder of the
// lock removes a socket that an ended process left and moves anything else at
// the socket's name aside; something at the lock's name that is no lock file
// (a directory, a link, a socket) is moved aside as a fresh lock file takes
// its place. Each move is said through `say`. A `dir` too deep for a socket
// address (107 bytes) still holds the socket: it is reached through a
// descriptor of the directory.
//
// An error means that this process must not start: the lock stayed with
// another process, or the directory cannot hold the rendezvous at all.
tessary::Result<Claim> claim(const std::string& dir, const std::string& name, const Handover& mine,
                             Listener::OnSecond on_second, std::chrono::milliseconds patience, Say say = nullptr);

}  // namespace single_instance

}  // namespace webview
