// glibc: getrusage for the faults and the peak resident set, mallinfo2 for the heap (arena blocks
// in use plus mmapped ones), /proc/self/statm for the resident set now, the thread's CPU clock.

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "process_figures.h"

namespace k5_bench {

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  figures.minor_faults = static_cast<std::uint64_t>(usage.ru_minflt);
  struct mallinfo2 info = mallinfo2();
  figures.heap_bytes = info.uordblks + info.hblkhd;
  figures.peak_rss_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // in KiB
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long long size = 0, resident = 0;
    if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2) {
      figures.rss_bytes = resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    }
    std::fclose(statm);
  }
  // The kernel sums the two counts differently, so they may disagree by a little: the peak is at
  // least what is resident now.
  if (figures.peak_rss_bytes < figures.rss_bytes) figures.peak_rss_bytes = figures.rss_bytes;
  return figures;
}

double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

}  // namespace k5_bench
