#include "requests/worker_pool.h"

#include <chrono>
#include <deque>
#include <new>
#include <utility>

#include "common/failure.h"
#include "common/mutex.h"
#include "common/thread.h"

namespace k5_mkview {
namespace {

struct PoolState {
  Mutex lock;
  CondVar work_arrived{&lock};
  // GUARDED_BY(lock): each job with its number, so a submitter can take back its own.
  std::deque<std::pair<unsigned long long, std::function<void()>>> queue;
  unsigned long long submitted = 0;  // GUARDED_BY(lock)
  int threads = 0;                          // GUARDED_BY(lock): started and not yet ended
  int idle = 0;                             // GUARDED_BY(lock): of those, waiting for a job
};

// Built on first use and never destroyed by static destruction: at a process's exit a worker may
// still finish a transfer and come back to the queue after the destructors ran. The DLL's unload
// frees it explicitly (ReleaseAtUnload), when no worker can exist.
alignas(PoolState) unsigned char pool_storage[sizeof(PoolState)];
PoolState* pool = nullptr;

PoolState& Pool() {
  static PoolState* state = pool = new (pool_storage) PoolState;
  return *state;
}

void WorkerMain(void*) {
  PoolState& state = Pool();
  MutexLock hold(state.lock);
  for (;;) {
    if (state.queue.empty()) {
      // Idle for the whole idle time, not just until the next wake-up: a worker woken for a job
      // that another took first waits on, or a burst of short jobs would start a thread apiece.
      auto idle_until = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(WorkerPool::kIdleMilliseconds);
      ++state.idle;
      while (state.queue.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            idle_until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        state.work_arrived.WaitFor(static_cast<int>(left.count()) + 1);
      }
      --state.idle;
      // No work for the idle time: end. A job that arrives later starts a thread of its own.
      if (state.queue.empty()) break;
    }
    std::function<void()> job = std::move(state.queue.front().second);
    state.queue.pop_front();
    state.lock.Unlock();
    job();  // jobs catch their own failures
    job = nullptr;  // what the job holds goes before the lock is taken again
    state.lock.Lock();
  }
  --state.threads;
}

}  // namespace

void WorkerPool::Submit(std::function<void()> job) {
  PoolState& state = Pool();
  bool start_thread = false;
  unsigned long long number = 0;
  {
    MutexLock hold(state.lock);
    number = ++state.submitted;
    state.queue.emplace_back(number, std::move(job));
    if (state.idle > 0) state.work_arrived.Signal();
    // An idle worker counts as idle until it has woken, so a burst of jobs would all be promised
    // to the same one: compare the jobs waiting with the workers waiting for them instead.
    if (state.queue.size() > static_cast<std::size_t>(state.idle) &&
        state.threads < kMaxWorkers) {
      ++state.threads;
      start_thread = true;
    }
  }
  if (!start_thread || StartDetachedThread(&WorkerMain, nullptr)) return;
  MutexLock hold(state.lock);
  --state.threads;
  // Another worker will come to the queue; with none at all the job would never run.
  if (state.threads == 0) {
    std::erase_if(state.queue, [number](const auto& entry) { return entry.first == number; });
    throw Failure("cannot start a thread for the request (the system refused one)");
  }
}

int WorkerPool::ThreadsForTesting() {
  PoolState& state = Pool();
  MutexLock hold(state.lock);
  return state.threads;
}

int WorkerPool::QueuedForTesting() {
  PoolState& state = Pool();
  MutexLock hold(state.lock);
  return static_cast<int>(state.queue.size());
}

void WorkerPool::ReleaseAtUnload() noexcept {
  if (pool != nullptr) pool->~PoolState();
  pool = nullptr;
}

}  // namespace k5_mkview
