// Windows: the process's page-fault count and working set (now and its peak), the blocks in use
// on the C runtime's heap (msvcrt, which the DLL and this program share) summed by _heapwalk; the
// thread's CPU time.

#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// psapi.h needs windows.h first.
#include <malloc.h>
#include <psapi.h>

#include "process_figures.h"

namespace k5_bench {

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  PROCESS_MEMORY_COUNTERS counters{};
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
    figures.minor_faults = counters.PageFaultCount;
    figures.rss_bytes = counters.WorkingSetSize;
    figures.peak_rss_bytes = counters.PeakWorkingSetSize;
  }
  _HEAPINFO entry{};
  entry._pentry = nullptr;
  while (_heapwalk(&entry) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) figures.heap_bytes += entry._size;
  }
  return figures;
}

double ThreadCpuMs() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& t) {  // 100 ns each
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e4;
}

}  // namespace k5_bench
