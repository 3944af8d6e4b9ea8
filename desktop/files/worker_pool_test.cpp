#include "desktop/files/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary_desktop_lib::files {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `n` jobs wait at the gate.
  void await_waiting(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

template <class Predicate>
bool eventually(Predicate p) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

// Many jobs at once: each runs exactly once, never more at a time than the
// pool has workers, and never more workers than its bound.
TEST(WorkerPool, RunsEveryJobOnceOnBoundedThreads) {
  constexpr int kJobs = 2000;
  constexpr size_t kWorkers = 4;
  WorkerPool pool({kWorkers, 10s, "test-pool", {}});
  std::vector<std::atomic<int>> runs(kJobs);
  std::atomic<int> at_once{0}, most_at_once{0}, finished{0};
  std::atomic<size_t> most_workers{0};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_EQ(pool.submit([&, i] {
      const int now = ++at_once;
      for (int seen = most_at_once; now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::yield();
      ++runs[i];
      --at_once;
      ++finished;
    }), 0);
    const size_t w = pool.workers();
    for (size_t seen = most_workers; w > seen && !most_workers.compare_exchange_weak(seen, w);) {
    }
  }
  ASSERT_TRUE(eventually([&] { return finished == kJobs; }));
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(runs[i], 1) << i;
  EXPECT_LE(most_at_once, static_cast<int>(kWorkers));
  EXPECT_LE(most_workers, kWorkers);
  EXPECT_GE(most_workers, 1u);
}

// One worker takes the jobs in the order they were given.
TEST(WorkerPool, OneWorkerKeepsTheOrder) {
  WorkerPool pool({1, 10s, "", {}});
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(pool.submit([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }), 0);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 100;
  }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// On many workers, jobs of one key run one at a time in the order given,
// while a held key keeps back no job of another.
TEST(WorkerPool, JobsOfOneKeyRunInTheirOrderOneAtATime) {
  WorkerPool pool({4, 10s, "", {}});
  Gate gate;
  std::mutex mu;
  std::map<std::string, std::vector<int>> order;
  std::map<std::string, int> at_once, most_at_once;
  auto job = [&](std::string key, int i) {
    return [&, key, i] {
      {
        std::lock_guard lock(mu);
        most_at_once[key] = std::max(most_at_once[key], ++at_once[key]);
      }
      if (key == "held" && i == 0) gate.wait();
      std::this_thread::yield();
      std::lock_guard lock(mu);
      order[key].push_back(i);
      --at_once[key];
    };
  };
  for (int i = 0; i < 50; ++i)
    for (const char* key : {"held", "a", "b"}) ASSERT_EQ(pool.submit(job(key, i), key), 0);
  gate.await_waiting(1);
  const auto done = [&](const std::string& key, size_t n) {
    std::lock_guard lock(mu);
    return order[key].size() == n;
  };
  ASSERT_TRUE(eventually([&] { return done("a", 50) && done("b", 50); }));
  EXPECT_TRUE(done("held", 0));
  gate.open();
  ASSERT_TRUE(eventually([&] { return done("held", 50); }));
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  for (const char* key : {"held", "a", "b"}) {
    EXPECT_EQ(order[key], expected) << key;
    EXPECT_EQ(most_at_once[key], 1) << key;
  }
}

// Where the system starts no thread, a job that no worker can take is given
// back unrun with the system's error; one that a running worker will take
// is kept.
TEST(WorkerPool, AJobNoThreadCanRunIsRefusedWithTheSystemsError) {
  std::atomic<int> allowed{0};
  WorkerPool::Spawn spawn = [&](std::function<void()> body) {
    if (allowed.fetch_sub(1) <= 0) return EAGAIN;
    std::thread(std::move(body)).detach();
    return 0;
  };
  WorkerPool pool({4, 10s, "", spawn});
  auto held = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  EXPECT_EQ(pool.submit([held, &ran] { ran = true; }), EAGAIN);
  EXPECT_EQ(held.use_count(), 1) << "the refused job was kept";
  EXPECT_FALSE(ran);

  // One thread may start: it takes every job, those for which no further
  // thread could be started included.
  allowed = 1;
  Gate gate;
  std::atomic<int> done{0};
  EXPECT_EQ(pool.submit([&] {
    gate.wait();
    ++done;
  }), 0);
  gate.await_waiting(1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(pool.submit([&] { ++done; }), 0);
  EXPECT_EQ(pool.workers(), 1u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return done == 11; }));
}

// Idle workers end, so a burst's threads go again; a later job starts one.
TEST(WorkerPool, IdleWorkersEndAndComeBackForNewWork) {
  WorkerPool pool({4, 20ms, "", {}});
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) ASSERT_EQ(pool.submit([&] { ++done; }), 0);
  ASSERT_TRUE(eventually([&] { return done == 50; }));
  EXPECT_TRUE(eventually([&] { return pool.workers() == 0; }));
  ASSERT_EQ(pool.submit([&] { ++done; }), 0);
  EXPECT_TRUE(eventually([&] { return done == 51; }));
}

// The end: queued jobs are dropped unrun, running ones are waited for up to
// the deadline, and nothing more is taken.
TEST(WorkerPool, FinishDropsQueuedJobsAndWaitsForRunningOnesUpToTheDeadline) {
  WorkerPool pool({2, 10s, "", {}});
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pool.submit([&] {
      gate.wait();
      ++ran;
    }), 0);
  }
  gate.await_waiting(2);
  auto queued = std::make_shared<int>(0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(pool.submit([queued, &ran] { ++ran; }), 0);

  EXPECT_FALSE(pool.finish(std::chrono::steady_clock::now() + 50ms)) << "running jobs were not waited for";
  EXPECT_EQ(queued.use_count(), 1) << "queued jobs were kept";
  EXPECT_EQ(pool.submit([&] { ++ran; }), ESHUTDOWN);

  auto finished = std::async(std::launch::async,
                             [&] { return pool.finish(std::chrono::steady_clock::now() + 20s); });
  gate.open();
  EXPECT_TRUE(finished.get());
  EXPECT_EQ(ran, 2);
}

TEST(ByteBudget, HoldsNoMoreThanItsLimitExceptOneLargePiece) {
  ByteBudget budget(100);
  auto a = budget.take(60);
  auto b = budget.take(40);
  EXPECT_EQ(budget.held(), 100u);

  auto waiting = std::async(std::launch::async, [&] { return budget.take(10); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "taken beyond the limit";
  b.reset();
  auto c = waiting.get();
  EXPECT_EQ(budget.held(), 70u);

  // A piece larger than the limit goes once nothing else is held.
  auto large = std::async(std::launch::async, [&] { return budget.take(500); });
  EXPECT_EQ(large.wait_for(100ms), std::future_status::timeout);
  a.reset();
  c.reset();
  auto l = large.get();
  EXPECT_EQ(budget.held(), 500u);
  l.reset();
  EXPECT_EQ(budget.held(), 0u);
}

// Told each time nothing is held any more, not while something still is.
TEST(ByteBudget, TellsWhenItHoldsNothingAgain) {
  std::atomic<int> told{0};
  ByteBudget budget(100, [&] { ++told; });
  auto a = budget.take(10);
  auto b = budget.take(0);
  b.reset();
  EXPECT_EQ(told, 0);
  a.reset();
  EXPECT_EQ(told, 1);
  budget.take(5).reset();
  EXPECT_EQ(told, 2);
}

TEST(ByteBudget, CloseEndsEveryWait) {
  ByteBudget budget(10);
  auto a = budget.take(10);
  auto waiting = std::async(std::launch::async, [&] { return budget.take(5); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  budget.close();
  auto b = waiting.get();
  auto c = budget.take(100);
  EXPECT_EQ(budget.held(), 115u);
}

}  // namespace
}  // namespace tessary_desktop_lib::files
