// Loads a copy of the library, fetches one order book through it and unloads it again, cycle after
// cycle, the way a terminal does when a program is attached to charts and removed again, and
// checks that the process does not grow: no more handles of any type, threads or TLS slots after
// the last cycle than after the warm-up, and at most `kMaxPrivateBytesPerCycle` more private
// memory per cycle on average. Prints the figures of every cycle.
//
// Then, if asked, cycles that unload the copy while four transfers are under way (the program
// removed from the chart while its books are still coming): FreeLibrary must return at once, the
// copy must stay loaded while its workers run and go by itself once the last one has ended, and
// the same bounds hold across these cycles against their own warm-up.
//
// Usage: k5_unload_cycles <cycles> <warm-up cycles> [<cycles with transfers> <their warm-up>]
// Needs the sandbox service (its Practice environment) and its CA in the prefix's Root store.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which they build on.
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "access/token_file.h"
#include "loader/k5_exports.h"

namespace {

namespace fs = std::filesystem;

constexpr long kMaxPrivateBytesPerCycle = 1024;
// Cycles with transfers under way: Wine's heap grows by a page now and then over 20 such cycles
// (+4096 to +16384 bytes at a time, sometimes given back); one page per cycle still catches a
// transfer's buffers or a book left behind (a 10,000-bucket book is about 450 KB).
constexpr long kMaxPrivateBytesPerTransferCycle = 4096;
constexpr int kBarTime = 1577120400;  // 2019-12-23 17:00:00 on the +2 server clock

// The cycles with transfers: the sandbox answers after 1.5 s, so a FreeLibrary that waited for
// the transfers would take longer than the bound; the copy goes about 2 s after its workers fall
// idle, well within the wait.
constexpr const char16_t* kDelayedInstrument = u"DELAY_1500_EUR_USD";
constexpr auto kMaxFreeLibrary = std::chrono::milliseconds(1000);
constexpr auto kMaxUnloadWait = std::chrono::seconds(20);
// How long the threads of a worker that has let the copy go may take to end.
constexpr auto kMaxThreadEndWait = std::chrono::seconds(5);

long CountThreads() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  long threads = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
  }
  CloseHandle(snapshot);
  return threads;
}

// What the process holds at one moment.
struct Usage {
  std::map<std::string, long> handles;  // by object type name
  long threads = 0;
  long long private_bytes = 0;
  // The lowest free TLS index: it rises when a load keeps a slot (a process has about 1,000).
  unsigned long free_tls_index = 0;

  long total_handles() const {
    long total = 0;
    for (const auto& [type, count] : handles) total += count;
    return total;
  }
};

class UsageMeter {
 public:
  // Fails (returns nullopt and prints why) when a system query fails.
  std::optional<Usage> Measure() {
    Usage usage;
    // Threads first: the snapshot's own handle is closed before the handles are counted.
    usage.threads = CountThreads();
    if (usage.threads < 0) return Fail("CreateToolhelp32Snapshot");

    CountHandles(&usage.handles);

    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
      return Fail("K32GetProcessMemoryInfo");
    }
    usage.private_bytes = static_cast<long long>(counters.PagefileUsage);

    DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES) return Fail("TlsAlloc");
    TlsFree(index);
    usage.free_tls_index = index;
    return usage;
  }

 private:
  std::nullopt_t Fail(const char* what) {
    std::fprintf(stderr, "%s failed with error %lu\n", what, GetLastError());
    return std::nullopt;
  }

  // GetProcessHandleCount is a stub under Wine, and the system handle table is no way round it:
  // Wine 8's server crashes while it lists the handles of every process when other programs run
  // in the same prefix (seen with the Windows tests side by side). So each handle value of this
  // process is tried in turn; NtQueryObject names the type of those that are open. Handle values
  // are multiples of 4 given lowest first, so the table is dense: once kMaxGap values in a row
  // are closed, no open handle lies beyond (this process never holds anywhere near that many).
  void CountHandles(std::map<std::string, long>* out) {
    constexpr ULONG_PTR kMaxGap = 4096;
    ULONG_PTR gap = 0;
    for (ULONG_PTR value = 4; gap < kMaxGap; value += 4) {
      ULONG length = 0;
      NTSTATUS status = NtQueryObject(reinterpret_cast<HANDLE>(value), ObjectTypeInformation,
                                      type_info_.data(), static_cast<ULONG>(type_info_.size()),
                                      &length);
      if (status == static_cast<NTSTATUS>(0xC0000008L)) {  // STATUS_INVALID_HANDLE
        ++gap;
        continue;
      }
      gap = 0;
      std::string type = "?";
      if (status >= 0) {
        const auto* name =
            reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(type_info_.data());
        type.clear();
        for (USHORT c = 0; c < name->TypeName.Length / sizeof(WCHAR); ++c) {
          WCHAR unit = name->TypeName.Buffer[c];
          type += unit < 0x80 ? static_cast<char>(unit) : '?';
        }
      }
      ++(*out)[type];
    }
  }

  // Reused from one measurement to the next, so the meter's own allocations stay put.
  std::vector<unsigned char> type_info_ = std::vector<unsigned char>(4096);
};

// "Event 12 (+1), Thread 7": each type's count, with its change against `before`.
std::string DescribeHandles(const Usage& now, const Usage* before) {
  std::map<std::string, long> types = now.handles;
  if (before != nullptr) {
    for (const auto& [type, count] : before->handles) types.emplace(type, 0);
  }
  std::string text;
  for (const auto& [type, unused] : types) {
    auto here = now.handles.find(type);
    long count = here == now.handles.end() ? 0 : here->second;
    text += (text.empty() ? "" : ", ") + type + " " + std::to_string(count);
    if (before != nullptr) {
      auto there = before->handles.find(type);
      long change = count - (there == before->handles.end() ? 0 : there->second);
      if (change != 0)
        text += std::string(" (") + (change > 0 ? "+" : "") + std::to_string(change) + ")";
    }
  }
  return text;
}

// What err holds, as ASCII (anything else as "?"); refills it for the next call, since a call
// that succeeds hands it back empty.
std::string TakeErr(std::u16string& err) {
  std::u16string value(err.c_str());
  std::string narrow;
  for (char16_t unit : value) narrow += unit < 0x80 ? static_cast<char>(unit) : '?';
  err.assign(2000, u' ');
  return narrow;
}

// Loads a fresh copy and initialises it as a terminal program does (server clock, then the
// token file for a practice server). Returns an empty text on success, else what went wrong.
std::string LoadAndInitialise(const fs::path& library, k5_loader::K5Exports* lib) {
  k5_loader::LoadFailure failure;
  if (!k5_loader::LoadExports(library, lib, &failure)) return failure.message;
  std::u16string err(2000, u' ');
  lib->InitTimeZoneInfo(2, err.data());
  if (std::string e = TakeErr(err); !e.empty()) return "InitTimeZoneInfo: " + e;
  lib->InitCreds(u"TERVIK-k5 Practice-2", 0.0, 0, 0, err.data());
  if (std::string e = TakeErr(err); !e.empty()) return "InitCreds: " + e;
  return {};
}

// One cycle's work through a freshly loaded copy: the road a terminal program takes. Returns an
// empty text on success, else what went wrong.
std::string RunCycle(const fs::path& library, std::string* /*figures*/) {
  k5_loader::K5Exports lib;
  if (std::string e = LoadAndInitialise(library, &lib); !e.empty()) return e;
  std::u16string err(2000, u' ');
  auto text = [&err] { return TakeErr(err); };
  int handle = lib.OrderBook(u"EURUSD", kBarTime, err.data());
  if (std::string e = text(); handle < 1) return "OrderBook: " + e;
  int n = lib.OrderBook_Sz(handle, err.data());
  if (std::string e = text(); n < 1) return "OrderBook_Sz: " + std::to_string(n) + " " + e;
  std::vector<double> shorts(n), longs(n), prices(n);
  lib.OrderBook_BookData(handle, shorts.data(), longs.data(), prices.data(), n, err.data());
  if (std::string e = text(); !e.empty()) return "OrderBook_BookData: " + e;
  double width = 0, price = 0;
  std::u16string time(60, u' '), instrument(60, u' ');
  lib.OrderBook_MetaData(handle, &width, &price, 1, time.data(), instrument.data(), err.data());
  if (std::string e = text(); !e.empty()) return "OrderBook_MetaData: " + e;
  if (std::u16string(instrument.c_str()) != u"EUR_USD")
    return "OrderBook_MetaData: wrong instrument";
  lib.OrderBook_Free(handle, err.data());
  if (std::string e = text(); !e.empty()) return "OrderBook_Free: " + e;
  return {};  // `lib` unloads the copy
}

// One cycle that unloads the copy while four requests are under way: load, initialise, start two
// order books and two position books that the sandbox answers late, FreeLibrary at once; then
// wait until the copy is really gone and its workers' threads have ended. Puts how long
// FreeLibrary took and when the copy went into *figures.
std::string RunTransferCycle(const fs::path& library, std::string* figures) {
  using Clock = std::chrono::steady_clock;
  const long threads_before = CountThreads();
  k5_loader::K5Exports lib;
  if (std::string e = LoadAndInitialise(library, &lib); !e.empty()) return e;
  std::u16string err(2000, u' ');
  auto text = [&err] { return TakeErr(err); };
  for (int i = 0; i < 4; ++i) {
    const bool order = i % 2 == 0;
    int ticket = (order ? lib.OrderBook_Start : lib.PositionBook_Start)(kDelayedInstrument,
                                                                        kBarTime, err.data());
    if (std::string e = text(); ticket < 1) return "_Start " + std::to_string(i) + ": " + e;
    // Still under way: the sandbox holds the reply back.
    int polled = (order ? lib.OrderBook_Poll : lib.PositionBook_Poll)(ticket, err.data());
    if (std::string e = text(); polled != 0) {
      return "_Poll of ticket " + std::to_string(ticket) + ": " + std::to_string(polled) + " " + e;
    }
  }

  const Clock::time_point freeing = Clock::now();
  lib.library.reset();  // FreeLibrary
  const auto free_time = Clock::now() - freeing;
  auto ms = [](Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  *figures = "FreeLibrary " + ms(free_time) + " ms, ";
  if (free_time > kMaxFreeLibrary) {
    return "FreeLibrary took " + ms(free_time) + " ms with four transfers under way";
  }
  // GetModuleHandleW finds a module by its full path without taking a reference.
  const std::wstring path = library.wstring();
  while (GetModuleHandleW(path.c_str()) != nullptr) {
    if (Clock::now() - freeing > kMaxUnloadWait) {
      return "the copy is still loaded " + ms(Clock::now() - freeing) + " ms after FreeLibrary";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *figures += "gone after " + ms(Clock::now() - freeing) + " ms, ";
  // A worker lets the copy go as its last act and its thread ends right after.
  const Clock::time_point gone = Clock::now();
  while (CountThreads() > threads_before && Clock::now() - gone < kMaxThreadEndWait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// Runs `cycles` cycles, prints the figures of each and checks the last against the warm-up's.
// Returns 0 when every cycle worked and nothing grew, else 1.
int RunPhase(const char* name, int cycles, int warm_up, const fs::path& library,
             std::string (*run_cycle)(const fs::path&, std::string*), UsageMeter& meter,
             long max_bytes_per_cycle = kMaxPrivateBytesPerCycle) {
  std::printf("%s: %d cycles, %d of them warm-up\n", name, cycles, warm_up);
  std::optional<Usage> previous, baseline;
  int status = 0;
  for (int cycle = 1; cycle <= cycles && status == 0; ++cycle) {
    std::string figures;
    if (std::string error = run_cycle(library, &figures); !error.empty()) {
      std::printf("cycle %d failed: %s%s\n", cycle, figures.c_str(), error.c_str());
      status = 1;
      break;
    }
    std::optional<Usage> now = meter.Measure();
    if (!now) {
      status = 1;
      break;
    }
    long long memory_change = previous ? now->private_bytes - previous->private_bytes : 0;
    std::printf("cycle %d: %sthreads %ld, TLS %lu, private %lld bytes (%+lld), handles %ld: %s\n",
                cycle, figures.c_str(), now->threads, now->free_tls_index, now->private_bytes,
                memory_change, now->total_handles(),
                DescribeHandles(*now, previous ? &*previous : nullptr).c_str());
    std::fflush(stdout);
    if (cycle == warm_up) baseline = now;
    previous = std::move(now);
  }

  if (status == 0) {
    const Usage& last = *previous;
    const int measured = cycles - warm_up;
    std::printf("\n%s: after cycle %d against cycle %d (%d cycles):\n", name, cycles, warm_up,
                measured);
    std::printf("  handles: %s\n", DescribeHandles(last, &*baseline).c_str());
    for (const auto& [type, count] : last.handles) {
      auto there = baseline->handles.find(type);
      long before = there == baseline->handles.end() ? 0 : there->second;
      if (count > before) {
        std::printf("FAIL: %ld more %s handles\n", count - before, type.c_str());
        status = 1;
      }
    }
    std::printf("  threads: %ld -> %ld\n", baseline->threads, last.threads);
    if (last.threads > baseline->threads) {
      std::printf("FAIL: %ld more threads\n", last.threads - baseline->threads);
      status = 1;
    }
    std::printf("  lowest free TLS index: %lu -> %lu\n", baseline->free_tls_index,
                last.free_tls_index);
    if (last.free_tls_index > baseline->free_tls_index) {
      std::printf("FAIL: %lu more TLS slots taken\n",
                  last.free_tls_index - baseline->free_tls_index);
      status = 1;
    }
    long long growth = last.private_bytes - baseline->private_bytes;
    std::printf("  private memory: %+lld bytes, %+.1f bytes per cycle (bound %ld)\n", growth,
                static_cast<double>(growth) / measured, max_bytes_per_cycle);
    if (growth > static_cast<long long>(max_bytes_per_cycle) * measured) {
      std::printf("FAIL: private memory grows by more than %ld bytes per cycle\n",
                  max_bytes_per_cycle);
      status = 1;
    }
    if (status == 0) std::printf("PASS\n\n");
  }
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr,
                 "usage: k5_unload_cycles <cycles> <warm-up cycles> "
                 "[<cycles with transfers> <their warm-up cycles>]\n"
                 "(0 0 for a phase leaves it out, so the two can run as processes of their own)\n");
    return 2;
  }
  const int cycles = std::atoi(argv[1]);
  const int warm_up = std::atoi(argv[2]);
  const int transfer_cycles = argc == 5 ? std::atoi(argv[3]) : 0;
  const int transfer_warm_up = argc == 5 ? std::atoi(argv[4]) : 0;
  auto valid = [](int phase_cycles, int phase_warm_up) {
    return (phase_cycles == 0 && phase_warm_up == 0) ||
           (phase_warm_up >= 1 && phase_cycles > phase_warm_up);
  };
  if (!valid(cycles, warm_up) || !valid(transfer_cycles, transfer_warm_up) ||
      cycles + transfer_cycles == 0) {
    std::fprintf(stderr, "need at least one warm-up cycle and more cycles than warm-up cycles\n");
    return 2;
  }

  // A copy of the library in a folder of its own, with the sandbox's Practice token beside it.
  std::random_device random;
  fs::path folder;
  do {
    folder = fs::temp_directory_path() / ("k5-unload-cycles-" + std::to_string(random()));
  } while (!fs::create_directory(folder));
  fs::path library = folder / k5_loader::LibraryFileName();
  fs::copy_file(k5_loader::ExecutableDir() / k5_loader::LibraryFileName(), library);
  std::ofstream(folder / k5_mkview::TokenFile::kFileName, std::ios::binary)
      << k5_mkview::TokenFile::encrypt("sandbox-practice-token") << "\n";

  UsageMeter meter;
  int status = 0;
  if (cycles > 0) {
    status = RunPhase("load, fetch, unload", cycles, warm_up, library, &RunCycle, meter);
  }
  if (status == 0 && transfer_cycles > 0) {
    status = RunPhase("unload with four transfers under way", transfer_cycles, transfer_warm_up,
                      library, &RunTransferCycle, meter, kMaxPrivateBytesPerTransferCycle);
  }

  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
