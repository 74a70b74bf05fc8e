/*
 * Builds unique temporary file names from a prefix, the process id, a per-process counter and
 * eight hex digits mixed from the clock and a stack address. PublishFile uses these names with the
 * ".tmp-" prefix.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "snapshots/store_files.h"

namespace k5_mkview {

std::string StoreFiles::TemporaryName(std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed ordering is enough because only the distinctness of each fetched value matters, so no
  // two calls in one process ever get the same n.
  std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  auto noise = static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  noise ^= reinterpret_cast<std::uintptr_t>(&n) * 0x9E3779B97F4A7C15ull;
  noise ^= noise >> 29;
  char unique[40];
  std::snprintf(unique, sizeof unique, "%llu-%08llx", static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(noise & 0xFFFFFFFFull));
  return std::string(prefix) + std::to_string(ProcessId()) + "-" + unique;
}

}  // namespace k5_mkview
