// glibc: getrusage for the faults, mallinfo2 for the heap (arena blocks in use plus mmapped ones),
// the thread's CPU clock.

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include "process_figures.h"

namespace k5_bench {

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  figures.minor_faults = static_cast<std::uint64_t>(usage.ru_minflt);
  struct mallinfo2 info = mallinfo2();
  figures.heap_bytes = info.uordblks + info.hblkhd;
  return figures;
}

double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

}  // namespace k5_bench
