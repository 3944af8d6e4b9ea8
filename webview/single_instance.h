// The single-instance rendezvous: who runs first, and what a later process
// hands to it. Plain POSIX; the shell module over it is in modules.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/result.h"

namespace webview {

namespace single_instance {

// What a later process hands to the running one.
struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// The largest hand-over a listener takes. Linux starts a process with at most
// 6 MiB of arguments and environment together, each text costing at least
// its pointer (8 bytes) and its final NUL, and the body spends 4 bytes on
// each text's length: every argument list a process can be started with,
// and its working directory, stays well below both bounds.
inline constexpr uint32_t kMaxBody = 16u << 20;
inline constexpr uint32_t kMaxTexts = 1u << 21;

// The message body: a 4-byte big-endian count of texts, then each text as a
// 4-byte big-endian length and its bytes; the working directory comes first,
// then the arguments. Bytes travel unchanged, valid UTF-8 or not.
std::string encode(const Handover& handover);
// nullopt when `bytes` is not exactly one well-formed body within the bounds.
std::optional<Handover> decode(std::string_view bytes);

// The file in the store's directory that says where its holder listens: the
// socket's path, or "@" and an abstract socket's name.
inline constexpr char kRecordName[] = "single-instance.address";

// What the holder finds when the store's path comes to name another
// directory than the one it locked (the directory was moved or removed).
enum class StoreChange {
  // It took the lock of the directory now at the path (made when missing)
  // and let the old one go: what it writes there by path is its own again.
  taken,
  // Another process holds the directory at the path: this one must write
  // nothing there by path any more. It keeps the old directory's lock.
  lost,
};
using OnStoreChange = std::function<void(StoreChange)>;

// The first process's hold: the store's lock and the listening socket, with a
// thread that reads the hand-overs of later processes, all connections at
// once (one that sends nothing for 2 s is dropped; one that keeps sending is
// read to its end), answers each (taken, or refused when it is malformed or
// beyond the bounds) and then calls `on_second` on that thread for each one
// taken. Destroying it stops the thread and lets the lock go.
//
// The same thread keeps the holder reachable: about every second it looks
// whether its socket's file is still its socket and whether the record still
// names it, and listens and publishes again where not, under the rules of a
// claim. It also looks whether the store's path still names the locked
// directory; where not, it follows the path once as `StoreChange` says, tells
// `on_store` on that thread and says so. Lines go to the claim's `say`.
class Listener {
 public:
  using OnSecond = std::function<void(Handover)>;
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);  // made by `claim`
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops answering and watching (any thread) and removes the socket's file
  // when it is still this socket's: a later process then finds no listener
  // and waits for the lock, which stays with this process until it ends.
  // Idempotent.
  void stop();

 private:
  std::unique_ptr<Impl> impl_;
};

struct Claim {
  std::unique_ptr<Listener> listener;  // set when this process is the first
  bool handed_over = false;            // a running instance took `mine`
};

// Where a claim is decided, and where its holder may listen.
struct Places {
  // The store's directory, made with its missing parents when missing. Its
  // own lock (flock on a descriptor of the directory) decides who runs, and
  // it holds the record of where the holder listens.
  std::string store_dir;
  // Directories for the holder's socket, best first; a missing one is made
  // private (0700). An abstract socket comes after them all.
  std::vector<std::string> socket_dirs;
  // Begins the socket's name; the store directory's device and inode number
  // end it, so two stores never share a name.
  std::string name;
};

// Receives the lines a claim has to say: that it waits, what it moved aside.
using Say = std::function<void(const std::string&)>;

// The points of a claim at which a test may pause the process or end it.
enum class Step {
  locked,     // the store's lock is this process's; nothing listens yet
  listening,  // its socket listens; the record does not name it yet
  published,  // the record names its socket
  held,       // another process holds the lock (again every round)
  connected,  // connected to the listener a record names; nothing sent yet
  sent,       // the whole hand-over sent; no answer read yet
};
using OnStep = std::function<void(Step)>;

// Claims the store: takes its lock, listens and publishes where; or, while
// another process holds the lock, hands `mine` to it.
//
// A process that finds the lock held never runs beside its holder: it reads
// the record, connects, sends, and waits for the answer while it tries the
// lock again every 100 ms; a missing, stale or unreachable record is read
// again. It ends handed over once the holder acknowledges, or becomes the
// holder once the lock is free (an acknowledgement that arrived first still
// wins). A wait of more than a moment is said once through `say`; a wait that
// reaches `patience` is an error. A refused hand-over, or one beyond the
// bounds, is an error at once.
//
// Whatever lies at the socket's name or the record's never keeps the holder
// off: a socket nobody listens on is replaced, anything else stays and the
// socket takes another name; a directory at the record's name is moved aside.
// Either is said through `say`. A socket directory too deep for a socket
// address (107 bytes) is reached through a descriptor of it.
//
// A socket made in a directory carries the sticky bit, so that a clean-up of
// the runtime directory leaves it.
//
// An error means that this process must not start.
tessary::Result<Claim> claim(const Places& places, const Handover& mine, Listener::OnSecond on_second,
                             std::chrono::milliseconds patience, Say say = nullptr, OnStep on_step = nullptr,
                             OnStoreChange on_store = nullptr);

}  // namespace single_instance

}  // namespace webview
