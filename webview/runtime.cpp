#include "webview/runtime.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace webview::runtime {
namespace {

constexpr auto kIdleLinger = std::chrono::seconds(10);

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  int idle = 0;

  void worker() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      bool woke = cv.wait_for(lock, kIdleLinger, [&] { return !queue.empty(); });
      --idle;
      if (!woke) return;
      auto task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release captures before waiting again
      lock.lock();
    }
  }
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: workers may outlive main
  return *p;
}

}  // namespace

bool spawn(std::function<void()> task) {
  Pool& p = pool();
  std::unique_lock lock(p.mu);
  // An idle worker not yet claimed by a queued task takes it; otherwise grow.
  bool need_worker = p.idle <= static_cast<int>(p.queue.size());
  p.queue.push_back(std::move(task));
  if (!need_worker) {
    p.cv.notify_one();
    return true;
  }
  try {
    std::thread([&p] { p.worker(); }).detach();
  } catch (const std::system_error&) {
    p.queue.pop_back();  // every idle worker is claimed: the task cannot run
    return false;
  }
  return true;
}

}  // namespace webview::runtime
