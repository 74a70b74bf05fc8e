// Drives a copy of the built library through its exports, as a terminal program does, against
// the benchmark's server (the deployment must point there), and prints one JSON object per run:
//
//   fetch <instrument> <requests> <threads>   OrderBook + OrderBook_Free, `requests` times, on
//                                             `threads` threads: ms and page faults per request
//   store <instrument> <books>                keeps `books` order books stored: heap bytes per
//                                             bucket
//   cpu <reply file> <instrument> <rounds>    mapping (the core, built with the library's flags),
//                                             _BookData on a fetched book, std::from_chars over
//                                             the same texts, in turns: the least microseconds of
//                                             each (for comparing compiler flags of the Windows
//                                             builds)
//   refresh <instrument> <refreshes>          one order book refreshed `refreshes` times in turns
//                                             without waiting (_Start, then _Poll about every
//                                             millisecond until it ends) and with OrderBook, each
//                                             followed by _Sz, _BookData, _MetaData, _Free: the
//                                             caller's ms per refresh, counting only the time
//                                             inside those calls (the sleeps between polls are
//                                             the caller's own to spend)
//   overlap <instrument> <books> <at once>    `books` order books with `at once` of them under
//                                             way (the next started as one ends), against one
//                                             OrderBook after another: wall ms of each
//
// refresh and overlap want a server that answers slowly (the sandbox's DELAY_<ms>_ names).
// The library is the one beside this program; the copy gets a token file of its own.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench_library.h"
#include "books/book_reply.h"
#include "process_figures.h"

namespace k5_bench {
const char* const kProgramName = "k5_fetch_bench";
}  // namespace k5_bench

namespace {

using k5_bench::Clock;
using k5_bench::Fail;
using k5_bench::Library;
using k5_bench::Ms;
using k5_bench::Narrow;
using k5_bench::U16;

void RunFetch(const std::u16string& instrument, int requests, int threads) {
  Library lib;
  for (int i = 0; i < 3; ++i) lib.Free(lib.Fetch(instrument));  // connections and heap warm
  k5_bench::ProcessFigures before = k5_bench::ReadProcessFigures();
  Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&lib, &instrument, requests, threads, t] {
      for (int i = t; i < requests; i += threads) lib.Free(lib.Fetch(instrument));
    });
  }
  for (std::thread& w : workers) w.join();
  double ms = Ms(Clock::now() - start);
  k5_bench::ProcessFigures after = k5_bench::ReadProcessFigures();
  std::printf(
      "{\"ms_per_request\": %.4f, \"faults_per_request\": %.2f, \"requests\": %d, "
      "\"threads\": %d}\n",
      ms / requests, static_cast<double>(after.minor_faults - before.minor_faults) / requests,
      requests, threads);
}

void RunStore(const std::u16string& instrument, int books) {
  Library lib;
  lib.Free(lib.Fetch(instrument));  // connection, TLS session and curl's own state made first
  lib.Free(lib.Fetch(instrument));
  k5_bench::ProcessFigures before = k5_bench::ReadProcessFigures();
  std::vector<int> handles;
  for (int i = 0; i < books; ++i) handles.push_back(lib.Fetch(instrument));
  k5_bench::ProcessFigures after = k5_bench::ReadProcessFigures();
  std::u16string err(512, u' ');
  long long buckets = static_cast<long long>(lib.k5().OrderBook_Sz(handles[0], err.data())) * books;
  for (int handle : handles) lib.Free(handle);
  std::printf("{\"bytes_per_bucket\": %.2f, \"buckets\": %lld}\n",
              static_cast<double>(after.heap_bytes - before.heap_bytes) / buckets, buckets);
}

void RunCpu(const std::string& file, const std::u16string& instrument, int rounds) {
  std::ifstream in(file, std::ios::binary);
  std::string reply((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (reply.empty()) Fail("cannot read " + file);

  Library lib;
  int handle = lib.Fetch(instrument);
  std::u16string err(512, u' ');
  int n = lib.k5().OrderBook_Sz(handle, err.data());
  std::vector<double> shorts(n), longs(n), prices(n);

  std::string copy = reply;
  auto envelope = k5_mkview::ReadBookEnvelopeInPlace(copy, "orderBook");
  const k5_mkview::Book& book = *envelope->book;
  std::vector<std::string_view> texts;
  for (const k5_mkview::Bucket& b : *book.buckets) {
    for (k5_mkview::TextRef ref : {b.shortCountPercent, b.longCountPercent, b.price}) {
      texts.push_back(*book.Text(ref));
    }
  }
  std::vector<double> values(texts.size());

  // The three in turns, each round; the least time of each: other work only makes them slower.
  double map_ms = 1e300, data_ms = 1e300, chars_ms = 1e300;
  std::string body;
  for (int i = 0; i < rounds; ++i) {
    body = reply;
    Clock::time_point t0 = Clock::now();
    auto mapped = k5_mkview::ReadBookEnvelopeInPlace(body, "orderBook");
    Clock::time_point t1 = Clock::now();
    if (!mapped || !mapped->book) Fail("no book in " + file);
    mapped.reset();
    Clock::time_point t2 = Clock::now();
    lib.k5().OrderBook_BookData(handle, shorts.data(), longs.data(), prices.data(), n, err.data());
    Clock::time_point t3 = Clock::now();
    for (std::size_t j = 0; j < texts.size(); ++j) {
      std::from_chars(texts[j].data(), texts[j].data() + texts[j].size(), values[j]);
    }
    Clock::time_point t4 = Clock::now();
    map_ms = std::min(map_ms, Ms(t1 - t0));
    data_ms = std::min(data_ms, Ms(t3 - t2));
    chars_ms = std::min(chars_ms, Ms(t4 - t3));
  }
  if (values.back() != prices.back()) Fail("_BookData and from_chars disagree");
  lib.Free(handle);
  std::printf("{\"map_us\": %.1f, \"bookdata_us\": %.1f, \"from_chars_us\": %.1f}\n", map_ms * 1000,
              data_ms * 1000, chars_ms * 1000);
}

// Adds up the time spent inside the calls it runs; whatever the caller does between them (sleeping
// between polls, preparing buffers) does not count. Keeps the slowest call, with the CPU time the
// thread used in it: on a shared machine a call can take long because the thread sat descheduled.
class TimeInside {
 public:
  template <typename Call>
  void operator()(const char* name, Call&& call) {
    double cpu_start = k5_bench::ThreadCpuMs();
    Clock::time_point start = Clock::now();
    call();
    double ms = Ms(Clock::now() - start);
    double cpu_ms = k5_bench::ThreadCpuMs() - cpu_start;
    ms_ += ms;
    if (ms > slowest_ms_) {
      slowest_ms_ = ms;
      slowest_cpu_ms_ = cpu_ms;
      slowest_ = name;
    }
  }
  double ms() const { return ms_; }
  double slowest_ms() const { return slowest_ms_; }
  double slowest_cpu_ms() const { return slowest_cpu_ms_; }
  const char* slowest() const { return slowest_; }

 private:
  double ms_ = 0, slowest_ms_ = 0, slowest_cpu_ms_ = 0;
  const char* slowest_ = "";
};

// Generous: every request ends within 30 s by contract; this only keeps a broken build from
// polling forever.
constexpr std::chrono::seconds kPollLimit{120};

// A terminal program's side of a refresh, each export call timed on its own; buffers are made
// ready outside the measured time.
class Caller {
 public:
  explicit Caller(const k5_loader::K5Exports& k5) : k5_(k5) {}

  // _Poll about every millisecond (sleeping outside the measured time) until the ticket ends;
  // the refnum.
  int PollUntilDone(int ticket, TimeInside& timed, int* polls) {
    Clock::time_point limit = Clock::now() + kPollLimit;
    int refnum = 0;
    while (refnum == 0) {
      if (Clock::now() > limit) Fail("ticket " + std::to_string(ticket) + " never ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      char16_t* err = Err();
      timed("_Poll", [&] { refnum = k5_.OrderBook_Poll(ticket, err); });
      ++*polls;
    }
    if (refnum < 0) Fail("OrderBook_Poll: " + ErrText());
    return refnum;
  }

  // What a program does with a fresh book: its size, its buckets, its header, then _Free.
  void QueryAndFree(int refnum, TimeInside& timed) {
    int n = 0;
    char16_t* err = Err();
    timed("_Sz", [&] { n = k5_.OrderBook_Sz(refnum, err); });
    if (n < 1) Fail("OrderBook_Sz: " + ErrText());
    shorts_.resize(n);
    longs_.resize(n);
    prices_.resize(n);
    err = Err();
    timed("_BookData", [&] {
      k5_.OrderBook_BookData(refnum, shorts_.data(), longs_.data(), prices_.data(), n, err);
    });
    if (!ErrText().empty()) Fail("OrderBook_BookData: " + ErrText());
    double width = 0, price = 0;
    time_.assign(40, u' ');
    instrument_.assign(40, u' ');
    err = Err();
    timed("_MetaData", [&] {
      k5_.OrderBook_MetaData(refnum, &width, &price, 1, time_.data(), instrument_.data(), err);
    });
    if (!ErrText().empty()) Fail("OrderBook_MetaData: " + ErrText());
    err = Err();
    timed("_Free", [&] { k5_.OrderBook_Free(refnum, err); });
  }

  // An err buffer for the next call: the library writes only up to its length on entry.
  char16_t* Err() {
    err_.assign(512, u' ');
    return err_.data();
  }
  std::string ErrText() const { return Narrow(err_.c_str()); }

 private:
  const k5_loader::K5Exports& k5_;
  std::u16string err_, time_, instrument_;
  std::vector<double> shorts_, longs_, prices_;
};

struct Spread {
  double mean, median, worst;
};

Spread SpreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  double mean = std::accumulate(values.begin(), values.end(), 0.0) / values.size();
  std::size_t mid = values.size() / 2;
  double median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  return {mean, median, values.back()};
}

void RunRefresh(const std::u16string& instrument, int refreshes) {
  Library lib;
  const k5_loader::K5Exports& k5 = lib.k5();
  Caller caller(k5);
  lib.Free(lib.Fetch(instrument));  // the server's copy of the book made, a connection open
  // Per refresh: the caller's ms in all the calls, and in the fetching ones only (_Start and the
  // _Polls; OrderBook).
  std::vector<double> started_ms, started_fetch_ms, blocking_ms, blocking_fetch_ms, wall_ms;
  const char* slowest = "";  // the slowest call of the slowest refresh without waiting
  double slowest_ms = 0, slowest_cpu_ms = 0;
  int polls = 0;
  // In turns, so that both roads see the same load; one unmeasured round first.
  for (int i = -1; i < refreshes; ++i) {
    TimeInside fetch, read;
    Clock::time_point wall_start = Clock::now();
    int ticket = 0;
    char16_t* err = caller.Err();
    fetch("_Start", [&] { ticket = k5.OrderBook_Start(instrument.c_str(), 0, err); });
    if (ticket < 1) Fail("OrderBook_Start: " + caller.ErrText());
    int round_polls = 0;
    caller.QueryAndFree(caller.PollUntilDone(ticket, fetch, &round_polls), read);
    double wall = Ms(Clock::now() - wall_start);

    TimeInside blocking_fetch, blocking_read;
    int refnum = 0;
    err = caller.Err();
    blocking_fetch("OrderBook", [&] { refnum = k5.OrderBook(instrument.c_str(), 0, err); });
    if (refnum < 1) Fail("OrderBook: " + caller.ErrText());
    caller.QueryAndFree(refnum, blocking_read);
    if (i < 0) continue;
    double total = fetch.ms() + read.ms();
    if (started_ms.empty() || total > *std::max_element(started_ms.begin(), started_ms.end())) {
      const TimeInside& part = fetch.slowest_ms() > read.slowest_ms() ? fetch : read;
      slowest = part.slowest();
      slowest_ms = part.slowest_ms();
      slowest_cpu_ms = part.slowest_cpu_ms();
    }
    started_ms.push_back(total);
    started_fetch_ms.push_back(fetch.ms());
    blocking_ms.push_back(blocking_fetch.ms() + blocking_read.ms());
    blocking_fetch_ms.push_back(blocking_fetch.ms());
    wall_ms.push_back(wall);
    polls += round_polls;
  }
  Spread s = SpreadOf(started_ms), sf = SpreadOf(started_fetch_ms);
  Spread b = SpreadOf(blocking_ms), bf = SpreadOf(blocking_fetch_ms);
  std::printf(
      "{\"start_mean_ms\": %.4f, \"start_median_ms\": %.4f, \"start_worst_ms\": %.4f, "
      "\"start_fetch_mean_ms\": %.4f, \"start_fetch_worst_ms\": %.4f, "
      "\"slowest_call\": \"%s\", \"slowest_call_ms\": %.4f, \"slowest_call_cpu_ms\": %.4f, "
      "\"blocking_mean_ms\": %.3f, \"blocking_median_ms\": %.3f, \"blocking_worst_ms\": %.3f, "
      "\"blocking_fetch_mean_ms\": %.3f, \"blocking_fetch_worst_ms\": %.3f, "
      "\"start_wall_mean_ms\": %.3f, \"polls_per_refresh\": %.1f, \"refreshes\": %d}\n",
      s.mean, s.median, s.worst, sf.mean, sf.worst, slowest, slowest_ms, slowest_cpu_ms, b.mean,
      b.median, b.worst, bf.mean, bf.worst, SpreadOf(wall_ms).mean,
      static_cast<double>(polls) / refreshes, refreshes);
}

void RunOverlap(const std::u16string& instrument, int books, int at_once) {
  Library lib;
  const k5_loader::K5Exports& k5 = lib.k5();
  Caller caller(k5);
  lib.Free(lib.Fetch(instrument));  // the server's copy of the book made

  Clock::time_point start = Clock::now();
  Clock::time_point limit = start + kPollLimit + std::chrono::seconds(books);
  std::vector<int> under_way;
  int started = 0, done = 0;
  while (done < books) {
    if (Clock::now() > limit) Fail("the overlapped books never all arrived");
    while (started < books && static_cast<int>(under_way.size()) < at_once) {
      int ticket = k5.OrderBook_Start(instrument.c_str(), 0, caller.Err());
      if (ticket < 1) Fail("OrderBook_Start: " + caller.ErrText());
      under_way.push_back(ticket);
      ++started;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto it = under_way.begin(); it != under_way.end();) {
      int refnum = k5.OrderBook_Poll(*it, caller.Err());
      if (refnum == 0) {
        ++it;
        continue;
      }
      if (refnum < 0) Fail("OrderBook_Poll: " + caller.ErrText());
      lib.Free(refnum);
      ++done;
      it = under_way.erase(it);
    }
  }
  double overlapped_ms = Ms(Clock::now() - start);

  start = Clock::now();
  for (int i = 0; i < books; ++i) lib.Free(lib.Fetch(instrument));
  double sequential_ms = Ms(Clock::now() - start);
  std::printf(
      "{\"overlapped_ms\": %.1f, \"sequential_ms\": %.1f, \"books\": %d, \"at_once\": %d}\n",
      overlapped_ms, sequential_ms, books, at_once);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "fetch") {
    RunFetch(U16(args[1]), std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
  } else if (args.size() == 3 && args[0] == "store") {
    RunStore(U16(args[1]), std::atoi(args[2].c_str()));
  } else if (args.size() == 4 && args[0] == "cpu") {
    RunCpu(args[1], U16(args[2]), std::atoi(args[3].c_str()));
  } else if (args.size() == 3 && args[0] == "refresh") {
    RunRefresh(U16(args[1]), std::max(1, std::atoi(args[2].c_str())));
  } else if (args.size() == 4 && args[0] == "overlap") {
    RunOverlap(U16(args[1]), std::max(1, std::atoi(args[2].c_str())),
               std::max(1, std::atoi(args[3].c_str())));
  } else {
    std::fprintf(stderr,
                 "usage: k5_fetch_bench fetch <instrument> <requests> <threads>\n"
                 "       k5_fetch_bench store <instrument> <books>\n"
                 "       k5_fetch_bench cpu <reply file> <instrument> <rounds>\n"
                 "       k5_fetch_bench refresh <instrument> <refreshes>\n"
                 "       k5_fetch_bench overlap <instrument> <books> <at once>\n");
    return 2;
  }
  return 0;
}
