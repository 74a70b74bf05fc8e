#include "requests/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace k5_mkview {
namespace {

using Clock = std::chrono::steady_clock;

// Waits, at most `limit`, until `done` holds.
template <typename Done>
bool WaitUntil(Done done, std::chrono::seconds limit) {
  Clock::time_point end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Twenty jobs that each wait for a gate: eight run at once, the rest wait their turn and all run
// once the gate opens; then the threads end by themselves after their idle time.
TEST(WorkerPoolTest, RunsAtMostEightAtOnceAndEndsItsThreadsWhenIdle) {
  constexpr int kJobs = 20;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  std::atomic<bool> gate{false};
  for (int i = 0; i < kJobs; ++i) {
    WorkerPool::Submit([&] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      while (!gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
      ++finished;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return running.load() == WorkerPool::kMaxWorkers; },
                        std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(running.load(), WorkerPool::kMaxWorkers);
  EXPECT_EQ(WorkerPool::QueuedForTesting(), kJobs - WorkerPool::kMaxWorkers);
  gate = true;
  ASSERT_TRUE(WaitUntil([&] { return finished.load() == kJobs; }, std::chrono::seconds(10)));
  EXPECT_EQ(most.load(), WorkerPool::kMaxWorkers);
  // No thread of the library's own while nothing is under way.
  EXPECT_TRUE(WaitUntil([] { return WorkerPool::ThreadsForTesting() == 0; },
                        std::chrono::seconds(10)))
      << WorkerPool::ThreadsForTesting() << " threads left";
  // And a later job still runs: a new thread starts for it.
  std::atomic<bool> ran{false};
  WorkerPool::Submit([&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }, std::chrono::seconds(10)));
}

// With one worker idle, a burst of jobs must not all wait for that one: the worker counts as idle
// until it wakes, and each job of the burst would otherwise be promised to it.
TEST(WorkerPoolTest, ABurstAfterAnIdleWorkerStillRunsSideBySide) {
  std::atomic<bool> first{false};
  WorkerPool::Submit([&] { first = true; });
  ASSERT_TRUE(WaitUntil([&] { return first.load(); }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // that worker now waits, idle

  std::atomic<int> running{0};
  std::atomic<bool> gate{false};
  std::atomic<int> finished{0};
  for (int i = 0; i < WorkerPool::kMaxWorkers; ++i) {
    WorkerPool::Submit([&] {
      ++running;
      while (!gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++finished;
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return running.load() == WorkerPool::kMaxWorkers; },
                        std::chrono::seconds(10)))
      << running.load() << " of " << WorkerPool::kMaxWorkers << " jobs running";
  gate = true;
  EXPECT_TRUE(WaitUntil([&] { return finished.load() == WorkerPool::kMaxWorkers; },
                        std::chrono::seconds(10)));
}

}  // namespace
}  // namespace k5_mkview
