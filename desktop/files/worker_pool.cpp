#include "desktop/files/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace tessary_desktop_lib::files {

// ---- WorkerPool ---------------------------------------------------------------

struct WorkerPool::State {
  Options options;
  mutable std::mutex mu;
  std::condition_variable work;  // a job was queued, or the pool is closing
  std::condition_variable done;  // a job or a worker ended
  struct Job {
    std::function<void()> run;
    std::string key;
  };
  std::deque<Job> queue;                     // guarded by mu
  std::unordered_set<std::string> busy;      // guarded by mu: keys of the jobs being run
  size_t workers = 0;                        // guarded by mu
  size_t idle = 0;                           // guarded by mu: workers waiting for a job
  size_t running = 0;                        // guarded by mu: jobs being run
  bool closed = false;                       // guarded by mu
};

namespace {

int spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value();
  }
}

}  // namespace

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>()) {
  if (!options.spawn) options.spawn = spawn_detached;
  if (options.max_workers == 0) options.max_workers = 1;
  state_->options = std::move(options);
}

WorkerPool::~WorkerPool() {
  finish(std::chrono::steady_clock::time_point::max());
  std::unique_lock lock(state_->mu);
  state_->done.wait(lock, [&] { return state_->workers == 0; });
}

// The body of one worker: takes jobs until the pool closes or none it may
// run comes for the idle time.
void WorkerPool::work(const std::shared_ptr<State>& s) {
  if (!s->options.thread_name.empty()) ::pthread_setname_np(::pthread_self(), s->options.thread_name.c_str());
  // The first queued job whose key no running job holds.
  const auto next = [&] {
    return std::find_if(s->queue.begin(), s->queue.end(),
                        [&](const State::Job& j) { return j.key.empty() || !s->busy.contains(j.key); });
  };
  std::unique_lock lock(s->mu);
  for (;;) {
    auto it = next();
    if (it == s->queue.end()) {
      if (s->closed) break;
      ++s->idle;
      const bool woken =
          s->work.wait_for(lock, s->options.idle_exit, [&] { return next() != s->queue.end() || s->closed; });
      --s->idle;
      if (!woken) break;
      continue;
    }
    State::Job job = std::move(*it);
    s->queue.erase(it);
    if (!job.key.empty()) s->busy.insert(job.key);
    ++s->running;
    lock.unlock();
    try {
      job.run();
    } catch (...) {
    }
    job.run = nullptr;  // what it holds goes outside the lock
    lock.lock();
    if (!job.key.empty()) {
      s->busy.erase(job.key);
      // A job that waited for this key may run now, on another worker too.
      s->work.notify_one();
    }
    --s->running;
    s->done.notify_all();
  }
  --s->workers;
  s->done.notify_all();
}

int WorkerPool::submit(std::function<void()> job, std::string key) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.closed) return ESHUTDOWN;
  s.queue.push_back({std::move(job), std::move(key)});
  // Every idle worker is taken by a queued job already: one more is started.
  if (s.queue.size() > s.idle && s.workers < s.options.max_workers) {
    ++s.workers;
    int err = 0;
    try {
      err = s.options.spawn([state = state_] { work(state); });
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
    }
    if (err != 0) {
      --s.workers;
      if (s.workers == 0) {
        job = std::move(s.queue.back().run);
        s.queue.pop_back();
        lock.unlock();
        return err;  // `job` goes here, outside the lock
      }
    }
  }
  s.work.notify_one();
  return 0;
}

bool WorkerPool::finish(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::deque<State::Job> dropped;
  std::unique_lock lock(s.mu);
  s.closed = true;
  dropped.swap(s.queue);
  s.work.notify_all();
  lock.unlock();
  dropped.clear();  // what the jobs hold goes outside the lock
  lock.lock();
  const auto none_running = [&] { return s.running == 0; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    s.done.wait(lock, none_running);
    return true;
  }
  return s.done.wait_until(lock, deadline, none_running);
}

size_t WorkerPool::workers() const {
  std::lock_guard lock(state_->mu);
  return state_->workers;
}

// ---- ByteBudget -----------------------------------------------------------------

struct ByteBudget::State {
  State(size_t limit, std::function<void()> at_rest) : limit(limit), at_rest(std::move(at_rest)) {}
  const size_t limit;
  const std::function<void()> at_rest;
  mutable std::mutex mu;
  std::condition_variable freed;
  size_t held = 0;      // guarded by mu
  bool closed = false;  // guarded by mu
};

ByteBudget::ByteBudget(size_t limit, std::function<void()> at_rest)
    : state_(std::make_shared<State>(limit, std::move(at_rest))) {}

std::shared_ptr<void> ByteBudget::take(size_t bytes) {
  // Gives its room back when the last copy of the token goes.
  struct Room {
    std::shared_ptr<State> state;
    size_t bytes;
    ~Room() {
      std::unique_lock lock(state->mu);
      state->held -= bytes;
      state->freed.notify_all();
      const bool empty = state->held == 0;
      lock.unlock();
      if (empty && state->at_rest) state->at_rest();
    }
  };
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.freed.wait(lock, [&] { return s.closed || s.held == 0 || bytes <= s.limit - std::min(s.held, s.limit); });
  s.held += bytes;
  lock.unlock();
  return std::shared_ptr<Room>(new Room{state_, bytes});
}

void ByteBudget::close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->freed.notify_all();
}

size_t ByteBudget::held() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

}  // namespace tessary_desktop_lib::files
