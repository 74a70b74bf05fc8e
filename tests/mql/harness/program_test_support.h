#ifndef K5_MKVIEW_TESTS_MQL_HARNESS_PROGRAM_TEST_SUPPORT_H_
#define K5_MKVIEW_TESTS_MQL_HARNESS_PROGRAM_TEST_SUPPORT_H_

// What the drivers of the MQL programs share: the library's exports called directly (to fetch the
// books a program should show), the chart's objects, candles for the pictures and the pictures.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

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
// `options`, and the JSON it is drawn from beside it.
inline void WriteChartPicture(const std::string& renderer, const std::string& options,
                              const std::string& png, const std::string& title) {
  const std::string json = png + ".json";
  std::FILE* f = std::fopen(json.c_str(), "w");
  ASSERT_NE(f, nullptr) << json;
  const std::string text = mql::Terminal::Get().ChartJson(title);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::remove(png.c_str());
  const std::string command = renderer + " " + options + " " + json + " " + png;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::FILE* written = std::fopen(png.c_str(), "rb");
  EXPECT_NE(written, nullptr) << command;
  if (written != nullptr) std::fclose(written);
}

// The slowest run of each event handler. A handler that waited for the network would take the
// sandbox's delay; one that does not takes well under a millisecond. The bound only tells the two
// apart on a loaded machine.
class HandlerTimes {
 public:
  static constexpr double kWaitingMs = 250.0;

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

}  // namespace mql_test

#endif  // K5_MKVIEW_TESTS_MQL_HARNESS_PROGRAM_TEST_SUPPORT_H_
