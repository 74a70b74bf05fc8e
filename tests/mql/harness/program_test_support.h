#ifndef K5_MKVIEW_TESTS_MQL_HARNESS_PROGRAM_TEST_SUPPORT_H_
#define K5_MKVIEW_TESTS_MQL_HARNESS_PROGRAM_TEST_SUPPORT_H_

// What the drivers of the MQL programs share: the library's exports called directly (to fetch the
// books a program should show), the chart's objects, candles for the pictures and the pictures,
// the slowest handlers, and the timer run that keeps real waiting to the transfers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "mql_runtime.h"

namespace mql_test {

// An export of the terminal's "k5-mkview.dll", called directly rather than through the program.
template <typename Fn>
Fn Export(const char* name) {
  return reinterpret_cast<Fn>(mql::ImportFunction("k5-mkview.dll", name));
}

inline std::string Narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}

// A book as the library hands it out.
struct Book {
  std::vector<double> shorts, longs, prices;
  double width = 0;
  double price = 0;
  std::string time;

  // 100 * the sum of the long percentages over the sum of long and short.
  double LongShare() const {
    double long_sum = 0, short_sum = 0;
    for (std::size_t i = 0; i < longs.size(); ++i) {
      long_sum += longs[i];
      short_sum += shorts[i];
    }
    return 100.0 * long_sum / (long_sum + short_sum);
  }
};

// The book of `kind` ("OrderBook", "PositionBook") as of the bar time `mt4_time` (0: the latest),
// through the blocking exports of the library the program uses.
inline Book FetchBook(const std::string& kind, const std::u16string& instrument, int mt4_time = 0) {
  using Open = int (*)(const char16_t*, int, char16_t*);
  using Size = int (*)(int, char16_t*);
  using Data = void (*)(int, double*, double*, double*, int, char16_t*);
  using Meta = void (*)(int, double*, double*, int, char16_t*, char16_t*, char16_t*);
  using Free = void (*)(int, char16_t*);
  std::u16string err(2048, u' ');
  Book book;
  int refnum = Export<Open>(kind.c_str())(instrument.c_str(), mt4_time, err.data());
  EXPECT_GT(refnum, 0) << kind << ": " << Narrow(err.c_str());
  if (refnum <= 0) return book;
  int n = Export<Size>((kind + "_Sz").c_str())(refnum, err.data());
  book.shorts.resize(n);
  book.longs.resize(n);
  book.prices.resize(n);
  Export<Data>((kind + "_BookData").c_str())(refnum, book.shorts.data(), book.longs.data(),
                                              book.prices.data(), n, err.data());
  std::u16string time(64, u' '), name(64, u' ');
  Export<Meta>((kind + "_MetaData").c_str())(refnum, &book.width, &book.price, 1, time.data(),
                                              name.data(), err.data());
  book.time = Narrow(time.c_str());
  Export<Free>((kind + "_Free").c_str())(refnum, err.data());
  return book;
}

inline std::vector<const mql::ChartObject*> ObjectsStartingWith(const std::string& prefix) {
  std::vector<const mql::ChartObject*> found;
  for (const auto& [name, object] : mql::Terminal::Get().objects) {
    if (name.rfind(prefix, 0) == 0) found.push_back(&object);
  }
  return found;
}

// A text property of the object `name`, "" when there is no such object or text.
inline std::string ObjectText(const std::string& name, int property) {
  const mql::ChartObject* object = mql::Terminal::Get().Object(name);
  if (object == nullptr) return "";
  return object->String(property).value_or("");
}

// Candles that wander (each close from `down` below to `up` above the last, the same for the same
// seed) and end at `last_close`, for the pictures.
inline void WanderingCandles(unsigned seed, double down, double up, double last_close) {
  std::mt19937 random(seed);
  double close = last_close;
  std::vector<mql::Bar>& bars = mql::Terminal::Get().bars;
  for (mql::Bar& bar : bars) {
    bar.open = close;
    close += std::uniform_real_distribution<double>(-down, up)(random);
    bar.close = close;
    bar.high = std::max(bar.open, bar.close) + 0.0003;
    bar.low = std::min(bar.open, bar.close) - 0.0003;
  }
  const double shift = last_close - close;
  for (mql::Bar& bar : bars) {
    for (double* price : {&bar.open, &bar.high, &bar.low, &bar.close}) *price += shift;
  }
}

// The chart as a PNG drawn by `renderer` (harness/chart_png.py with its interpreter) with
// `options`, and the JSON it is drawn from beside it. Both are drawn under names of this process
// and renamed into place, so that whoever reads them (or another run of the same case) never
// meets half a file.
inline void WriteChartPicture(const std::string& renderer, const std::string& options,
                              const std::string& png, const std::string& title) {
  const std::string json = png + ".json";
  // matplotlib takes the format from the name's ending.
  const std::string own = png + "." + std::to_string(getpid());
  const std::string own_json = own + ".json", own_png = own + ".png";
  std::FILE* f = std::fopen(own_json.c_str(), "w");
  ASSERT_NE(f, nullptr) << own_json;
  const std::string text = mql::Terminal::Get().ChartJson(title);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::remove(own_png.c_str());
  const std::string command = renderer + " " + options + " " + own_json + " " + own_png;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(std::rename(own_json.c_str(), json.c_str()), 0) << json;
  EXPECT_EQ(std::rename(own_png.c_str(), png.c_str()), 0) << command;
}

// How many times slower than a native build the code runs in this one: a sanitizer's build is 5
// to 10 times slower, and slower still with other suites running beside it. The bounds on real
// time below grow with it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif

// The slowest run of each event handler. A handler that waited for the network would take the
// sandbox's delay; one that does not takes about 10 ms natively, but up to a few hundred with
// several suites and builds sharing two cores, and more under a sanitizer. The bound only tells
// the two apart on such a machine.
class HandlerTimes {
 public:
  static constexpr double kWaitingMs = kSlowdown > 1 ? 1000.0 : 500.0;

  template <typename F>
  int Timed(const std::string& handler, F call) {
    const auto start = std::chrono::steady_clock::now();
    int result = call();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    slowest_ms_[handler] = std::max(slowest_ms_[handler], ms);
    return result;
  }

  void ExpectNoneWaited() const {
    for (const auto& [handler, ms] : slowest_ms_) {
      EXPECT_LT(ms, kWaitingMs) << handler << " waited";
      std::printf("slowest %s: %.3f ms\n", handler.c_str(), ms);
    }
  }

  double Slowest(const std::string& handler) const {
    auto it = slowest_ms_.find(handler);
    return it == slowest_ms_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> slowest_ms_;
};

// Replies the sandbox holds back (the instrument "DELAY_<ms>_<name>" answers as <name>, <ms> late),
// for the tests that show no handler waits for the network: a handler that waited for one would
// take at least this long, twice the bound HandlerTimes holds a handler to, however loaded the
// machine is.
constexpr int kLateReplyMs = 2 * static_cast<int>(HandlerTimes::kWaitingMs);

inline std::string LateReplies(const std::string& instrument) {
  return "DELAY_" + std::to_string(kLateReplyMs) + "_" + instrument;
}

// What the program's calls into the library (Terminal::import_calls) have left open: the tickets
// started and not ended (a ticket ends with the _Poll that answers, with a book or a failure, or
// with its _Cancel) and the books collected and not freed, as (kind, number): ("OrderBook", 3).
// Reads each call once.
class OpenRequests {
 public:
  using Set = std::set<std::pair<std::string, long long>>;

  void Update() {
    const std::vector<mql::ImportCall>& calls = mql::Terminal::Get().import_calls;
    if (seen_ > calls.size()) *this = OpenRequests();  // the terminal was reset
    for (; seen_ < calls.size(); ++seen_) {
      const mql::ImportCall& call = calls[seen_];
      const std::size_t bar = call.function.find('_');
      if (bar == std::string::npos) continue;
      const std::string kind = call.function.substr(0, bar), what = call.function.substr(bar + 1);
      if (what == "Start" && call.result > 0) tickets_.insert({kind, call.result});
      if ((what == "Poll" && call.result != 0) || what == "Cancel") {
        tickets_.erase({kind, call.int_args.at(0)});
      }
      if (what == "Poll" && call.result > 0) books_.insert({kind, call.result});
      if (what == "Free") books_.erase({kind, call.int_args.at(0)});
    }
  }

  const Set& tickets() const { return tickets_; }
  const Set& books() const { return books_; }

 private:
  std::size_t seen_ = 0;
  Set tickets_, books_;
};

// Runs a program's timer on the simulated clock, spending real time only where a transfer needs
// it. While none of the program's requests is under way nothing outside the simulation can
// change, so the clock moves straight on; while one is, each step is followed by a short real
// pause, so that a reply takes some steps to come in, as it takes some timer events in a terminal.
class TimerDriver {
 public:
  // `step_ms`: how far the clock moves per step; `pause_ms`: the real time after a step while a
  // request is under way, natively (a slower build's transfers take more real time, so its pause
  // is longer by as much, and a transfer takes as many steps).
  TimerDriver(long long step_ms, int pause_ms)
      : step_ms_(step_ms), pause_ms_(pause_ms * kSlowdown) {}

  // Steps until `done` holds after a step or the clock reaches `until_ms`, calling `on_timer`
  // for each timer event (Terminal::RunTimer). Bounded in real time too, should a transfer never
  // end. Returns whether `done` held.
  bool Run(long long until_ms, const std::function<void()>& on_timer,
           const std::function<bool()>& done) {
    mql::Terminal& t = mql::Terminal::Get();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120 * kSlowdown);
    while (t.utc_ms < until_ms && std::chrono::steady_clock::now() < give_up) {
      t.RunTimer(step_ms_, on_timer);
      if (done && done()) return true;
      open_.Update();
      if (!open_.tickets().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
      }
    }
    return done && done();
  }

 private:
  long long step_ms_;
  int pause_ms_;
  OpenRequests open_;
};

}  // namespace mql_test

#endif  // K5_MKVIEW_TESTS_MQL_HARNESS_PROGRAM_TEST_SUPPORT_H_
