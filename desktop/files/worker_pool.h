// The threads that serve the file scheme's requests, and the bound on the
// bytes of its answers that wait to be taken. Plain C++; the shell adapter
// (desktop/app/files_protocol.cpp) holds one of each for the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tessary_desktop_lib::files {

// Runs jobs on at most `max_workers` threads of its own, taking them from one
// queue in the order given; jobs given the same key run one at a time, in
// that order. A worker is started when a job finds no idle one
// to take it, and ends once it has had nothing to do for `idle_exit`, so that
// the threads of a burst go again. Jobs must not throw (one that does ends
// there, unreported).
//
// Thread-safe. The workers share the pool's state, so that none depends on
// the pool object itself; the destructor waits for the workers to end.
class WorkerPool {
 public:
  // Starts a thread that runs `body` and returns 0, or returns the system's
  // error when no thread can be started.
  using Spawn = std::function<int(std::function<void()> body)>;

  struct Options {
    size_t max_workers = 4;
    std::chrono::milliseconds idle_exit{10000};
    std::string thread_name;  // at most 15 bytes; shown by the system
    Spawn spawn;              // tests only: a detached std::thread when empty
  };

  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; 0 when a worker will run it. When no worker runs and none
  // can be started, the system's error, and `job` is dropped unrun; once
  // `finish` has begun, ESHUTDOWN and the same. A job with a `key` starts
  // only once every earlier job with the same key has ended; an empty key
  // waits for nothing.
  int submit(std::function<void()> job, std::string key = {});

  // Takes no more jobs and drops the queued ones unrun; then waits until the
  // running ones have ended or `deadline` has passed. True when none runs.
  bool finish(std::chrono::steady_clock::time_point deadline);

  // The workers alive now, idle ones included.
  size_t workers() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// A bound on the bytes held at once by pieces handed on: room is taken for a
// piece before it goes and comes back when the piece has been let go of.
// Thread-safe.
class ByteBudget {
 public:
  // `at_rest`, when given, is called each time the budget holds nothing
  // again, on the thread that let go of the last piece, with no lock held.
  explicit ByteBudget(size_t limit, std::function<void()> at_rest = {});
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Waits until `bytes` more fit, or nothing is held (so that one piece
  // larger than the limit still goes), or `close` has been called. The room
  // comes back when the returned token (every copy of it) is gone, on any
  // thread; the token may outlive the budget.
  std::shared_ptr<void> take(size_t bytes);

  // Ends all waiting, now and later: every take returns at once.
  void close();

  size_t held() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessary_desktop_lib::files
