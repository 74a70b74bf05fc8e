#ifndef K5_MKVIEW_BENCH_BENCH_LIBRARY_H_
#define K5_MKVIEW_BENCH_BENCH_LIBRARY_H_

#include <chrono>
#include <filesystem>
#include <string>

#include "loader/k5_exports.h"

namespace k5_bench {

using Clock = std::chrono::steady_clock;

// Prints "<program>: <message>" and ends the process with 1.
[[noreturn]] void Fail(const std::string& message);

std::u16string U16(const std::string& text);     // ASCII in, as the benchmarks pass it
std::string Narrow(const std::u16string& text);  // anything above ASCII becomes "?"
double Ms(Clock::duration d);

// The server's token: K5_BENCH_TOKEN, else one that the benchmark's nginx does not check.
std::string Token();

// A private copy of the library beside the program, with a token file beside it, initialised for
// the Practice environment with the server clock at UTC (InitTimeZoneInfo(0)); removed again when
// done.
class Library {
 public:
  Library();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const k5_loader::K5Exports& k5() const { return k5_; }

  // OrderBook of the latest book; fails the program on an error.
  int Fetch(const std::u16string& instrument) const;
  void Free(int handle) const;

 private:
  std::filesystem::path folder_;
  k5_loader::K5Exports k5_;
};

// The name the program's messages start with.
extern const char* const kProgramName;

}  // namespace k5_bench

#endif  // K5_MKVIEW_BENCH_BENCH_LIBRARY_H_
