#ifndef K5_MKVIEW_REQUESTS_WORKER_POOL_H_
#define K5_MKVIEW_REQUESTS_WORKER_POOL_H_

#include <functional>

namespace k5_mkview {

// The library's own threads, for work that must not hold its caller: jobs run in the order they
// were submitted on at most kMaxWorkers threads at once; more wait their turn. A thread starts
// when a job finds no idle one and ends once it has been idle for kIdleMilliseconds, so the
// library has no thread while nothing is under way. Each thread keeps the library loaded while
// it runs (common/thread.h). Safe to call from any thread.
class WorkerPool {
 public:
  static constexpr int kMaxWorkers = 8;
  static constexpr int kIdleMilliseconds = 2000;

  // Queues `job`. Never waits for a job under way. Throws Failure when no thread exists and none
  // can be started (the job is then dropped); std::bad_alloc when memory is exhausted.
  static void Submit(std::function<void()> job);

  // Threads now running, and jobs waiting for one; for tests.
  static int ThreadsForTesting();
  static int QueuedForTesting();

  // Frees what the pool holds. Only when no worker can exist any more and no call can come: the
  // DLL's unload by FreeLibrary (every worker holds a reference, so none is left then).
  static void ReleaseAtUnload() noexcept;
};

}  // namespace k5_mkview

#endif  // K5_MKVIEW_REQUESTS_WORKER_POOL_H_
