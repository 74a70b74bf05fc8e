// The histogram indicator (mql/Indicators/k5-book-histogram.mq5), translated to C++, driven as a
// terminal drives an indicator: OnInit, timer events on the simulated clock, OnCalculate,
// OnDeinit, against the built library and the sandbox, in the dialect this program was built for.
// The program is compiled twice, as `first` and `second`, so that a reload (the terminal unloads
// the indicator and loads a fresh copy, with fresh globals) can be shown.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "library_folder.h"
#include "mql_runtime.h"
#include "program_test_support.h"
#include "support/request_log.h"

namespace first {
#include K5_MQL_PROGRAM
}
// The include file's guard would leave the second copy without it.
#undef K5_MKVIEW_MQH
namespace second {
#include K5_MQL_PROGRAM
}

namespace {

using mql::ChartObject;
using mql::Terminal;
using mql_test::Book;
using mql_test::Export;
using mql_test::FetchBook;
using mql_test::ObjectsStartingWith;
using mql_test::ObjectText;
using Clock = std::chrono::steady_clock;

// Every copy's objects start so; each copy's own with a prefix of its own (Prefix()).
const std::string kFamily = "k5-book-histogram.";
std::string shown_prefix = kFamily;

// The object prefix of the copy loaded last.
const std::string& Prefix() { return shown_prefix; }

struct Inputs {
  std::string instrument = "EUR_USD";
  int clock = 0;  // ENUM_K5_SERVER_CLOCK: automatic
  int refresh_minutes = 5;
  int buckets = 20;
  bool shift_chart = true;
  bool show_change = false;
  int compare_to = 0;  // ENUM_K5H_COMPARE: the previous snapshot
  bool store = true;
};

// One loaded copy of the indicator: its event handlers, inputs and object prefix, and what the
// terminal keeps for it apart from the other copy (its timer).
struct Indicator {
  std::function<int()> init;
  std::function<void(int)> deinit;
  std::function<void()> timer;
  std::function<void()> calculate;
  std::function<void()> chart_change;
  std::function<void(const Inputs&)> set_inputs;
  std::function<std::string()> prefix;
  mql::Terminal::ProgramState state = IndicatorState();

  static mql::Terminal::ProgramState IndicatorState() {
    mql::Terminal::ProgramState state;
    state.program_name = "k5-book-histogram";
    state.program_type = mql::ProgramType::kIndicator;
    return state;
  }
};

#define K5_INDICATOR(ns)                                                                          \
  Indicator {                                                                                     \
    [] { return ns::OnInit(); }, [](int reason) { ns::OnDeinit(reason); }, [] { ns::OnTimer(); }, \
        [] {                                                                                      \
          Terminal& t = Terminal::Get();                                                          \
          mql::Rates r = t.ChartRates();                                                          \
          const int n = static_cast<int>(t.bars.size());                                          \
          ns::OnCalculate(n, 0, r.time, r.open, r.high, r.low, r.close, r.tick_volume, r.volume,  \
                          r.spread);                                                              \
        },                                                                                        \
        [] {                                                                                      \
          long lparam = 0;                                                                        \
          double dparam = 0;                                                                      \
          mql::string sparam;                                                                     \
          ns::OnChartEvent(mql::CHARTEVENT_CHART_CHANGE, lparam, dparam, sparam);                 \
        },                                                                                        \
        [](const Inputs& in) {                                                                    \
          ns::InpServer = "";                                                                     \
          ns::InpInstrument = in.instrument.c_str();                                              \
          ns::InpServerClock = static_cast<ns::ENUM_K5_SERVER_CLOCK>(in.clock);                   \
          ns::InpRefreshMinutes = in.refresh_minutes;                                             \
          ns::InpBuckets = in.buckets;                                                            \
          ns::InpBarLength = 12;                                                                  \
          ns::InpOrderBook = true;                                                                \
          ns::InpPositionBook = true;                                                             \
          ns::InpShiftChart = in.shift_chart;                                                     \
          ns::InpShowChange = in.show_change;                                                     \
          ns::InpStore = in.store;                                                                \
          ns::InpCompareTo = static_cast<ns::ENUM_K5H_COMPARE>(in.compare_to);                    \
        },                                                                                        \
        [] { return mql::Utf8(ns::g_prefix); }                                                    \
  }

// The tickets started and not ended, and the books collected and not freed, from the calls the
// program made into the library.
std::set<std::pair<std::string, long long>> OpenTicketsAndBooks() {
  mql_test::OpenRequests requests;
  requests.Update();
  std::set<std::pair<std::string, long long>> open;
  for (const auto& t : requests.tickets()) open.insert({t.first + " ticket", t.second});
  for (const auto& b : requests.books()) open.insert({b.first + " book", b.second});
  return open;
}

// printf's text of `value` with `digits` decimals.
std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// A bar's tooltip: the bucket's prices (with the decimals the book's price and width need) and
// its percentages; in change mode each with the previous snapshot's.
std::string Tooltip(double low, double width, double market, double longs, double shorts,
                    std::optional<std::pair<double, double>> was = std::nullopt) {
  const int digits = std::max(first::K5Decimals(market), first::K5Decimals(width));
  std::string tip =
      Fixed(low, digits) + " - " + Fixed(low + width, digits) + ": long " + Fixed(longs, 2) + "%";
  if (was) tip += " (was " + Fixed(was->first, 2) + "%)";
  tip += ", short " + Fixed(shorts, 2) + "%";
  if (was) tip += " (was " + Fixed(was->second, 2) + "%)";
  return tip;
}

// A book's time text ("2026-12-11T10:00:00Z") as seconds since 1970, and back.
long long UtcOf(const std::string& text) {
  std::tm parts{};
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6) {
    ADD_FAILURE() << "not a book time: " << text;
    return 0;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return timegm(&parts);
}

std::string BookTimeOf(long long utc) {
  std::time_t seconds = utc;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The sandbox's snapshots are of December 2026, when the chart's UTC+2/+3 server runs at UTC+2:
// the bar time of a snapshot is its UTC time two hours on.
long long WinterBarTime(long long utc) { return utc + 2 * 3600; }

// The clock the program last gave the library (InitTimeZoneInfo), 0: none.
int GivenClock() {
  int offset = 0;
  for (const mql::ImportCall& call : Terminal::Get().import_calls) {
    if (call.function == "InitTimeZoneInfo") offset = static_cast<int>(call.int_args.at(0));
  }
  return offset;
}

// A book's time text on the chart's clock as the titles give it (December: winter), without the
// Z; as it came when no clock was given.
std::string ChartTime(const std::string& book_time) {
  const int offset = GivenClock();
  if (offset == 0) return book_time;
  const std::string text = BookTimeOf(UtcOf(book_time) + (offset == 2 ? 2 : -5) * 3600);
  return text.substr(0, text.size() - 1);
}

std::string ClockMark() { return GivenClock() == 0 ? " UTC" : " server"; }

// The bar times of the program's requests of `kind` ("OrderBook") for a past snapshot, in order.
std::vector<long long> PastRequests(const std::string& kind) {
  std::vector<long long> times;
  for (const mql::ImportCall& call : Terminal::Get().import_calls) {
    if (call.function == kind + "_Start" && call.int_args.at(0) != 0) {
      times.push_back(call.int_args[0]);
    }
  }
  return times;
}

// The program's requests of `kind` for the latest snapshot.
std::size_t LatestRequests(const std::string& kind) {
  std::size_t n = 0;
  for (const mql::ImportCall& call : Terminal::Get().import_calls) {
    n += call.function == kind + "_Start" && call.int_args.at(0) == 0;
  }
  return n;
}

// Names, places and texts of the columns' objects: what the user sees.
std::map<std::string, std::pair<std::vector<std::pair<long long, double>>, std::string>>
ColumnObjects() {
  std::map<std::string, std::pair<std::vector<std::pair<long long, double>>, std::string>> seen;
  for (const ChartObject* object : ObjectsStartingWith(Prefix() + "book.")) {
    seen[object->name] = {object->points, object->String(mql::OBJPROP_TEXT).value_or("")};
  }
  return seen;
}

// Candles that end near the books' market price (1.10250), for the pictures.
void WanderingCandles() { mql_test::WanderingCandles(5, 0.0007, 0.0008, 1.10262); }

#ifdef K5_MQL_CHART_OUT
void WriteChartPicture(const std::string& png, const std::string& title) {
  // The newest 90 bars: the columns get room for their titles.
  mql_test::WriteChartPicture(K5_MQL_CHART_PNG, "--last 90", png, title);
}
#endif

std::string StatusText() { return ObjectText(Prefix() + "status", mql::OBJPROP_TEXT); }

// The chart's own terminal global variables (when it last asked); the server clock's last reading
// (k5.clock.<server>) is the terminal's, kept on purpose.
std::size_t ChartGlobals() {
  std::size_t n = 0;
  for (const auto& [name, variable] : Terminal::Get().globals) n += name.rfind("k5h.", 0) == 0;
  return n;
}

std::string StatusTooltip() { return ObjectText(Prefix() + "status", mql::OBJPROP_TOOLTIP); }

class HistogramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(folder_.error(), "");
    Terminal& t = folder_.ResetTerminal();
    // The user's chart: no shift; 120 bars wide, and a shift of 40% once switched on.
    t.chart_integers[mql::CHART_SHIFT] = 0;
    t.chart_integers[mql::CHART_WIDTH_IN_BARS] = 120;
    t.chart_doubles[mql::CHART_SHIFT_SIZE] = 40.0;
  }

  void TearDown() override {
    // A copy still loaded is unloaded as the terminal would, so that no request outlives it.
    for (Indicator* loaded : loaded_) {
      Terminal::Get().RunAs(loaded->state, [&] { loaded->deinit(mql::REASON_CLOSE); });
    }
    Terminal::Get().in_process_exports.clear();
  }

  // Loads a copy: inputs, OnInit and the first OnCalculate, as the terminal does.
  int Load(Indicator& indicator, const Inputs& inputs = Inputs{}) {
    // A copy's globals are set once, when the process starts, as when the terminal loads it:
    // a second load in the same process would start from the state the first one left.
    static std::set<const Indicator*> used;
    if (!used.insert(&indicator).second) {
      ADD_FAILURE() << "a copy of the indicator loads once per process: run one test per "
                       "process (ctest does; or --gtest_filter)";
      return mql::INIT_FAILED;
    }
    indicator.set_inputs(inputs);
    int result =
        Terminal::Get().RunAs(indicator.state, [&] { return Timed("OnInit", indicator.init); });
    if (result == mql::INIT_SUCCEEDED) {
      loaded_.push_back(&indicator);
      shown_prefix = indicator.prefix();
      Calculate(indicator);
    }
    return result;
  }

  // OnCalculate, as after a tick; it moves the requests on as the timer does.
  void Calculate(Indicator& indicator) {
    const std::size_t calls = Terminal::Get().import_calls.size();
    Terminal::Get().RunAs(indicator.state, [&] {
      return Timed("OnCalculate", [&] {
        indicator.calculate();
        return 0;
      });
    });
    Track(calls);
  }

  // Notes the starts and ends among the library calls from `calls` on.
  void Track(std::size_t calls) {
    Terminal& t = Terminal::Get();
    for (std::size_t c = calls; c < t.import_calls.size(); ++c) {
      const mql::ImportCall& call = t.import_calls[c];
      if (call.function == "OrderBook_Start") starts_.push_back(t.Utc());
      if (call.function.find("_Poll") != std::string::npos && call.result != 0) {
        ends_.push_back(t.Utc());
      }
    }
  }

  void Unload(Indicator& indicator, int reason) {
    Terminal::Get().RunAs(indicator.state, [&] {
      return Timed("OnDeinit", [&] {
        indicator.deinit(reason);
        return 0;
      });
    });
    loaded_.erase(std::remove(loaded_.begin(), loaded_.end(), &indicator), loaded_.end());
  }

  // Runs the terminal for up to `seconds` of simulated time, a timer event each simulated second
  // (the indicator's period), with 20 ms of real time after each while a request is under way;
  // stops as soon as `done` holds. Returns whether it held.
  bool Run(Indicator& indicator, int seconds, const std::function<bool()>& done = {}) {
    Terminal& t = Terminal::Get();
    const bool held = t.RunAs(indicator.state, [&] {
      return timer_.Run(
          t.utc_ms + seconds * 1000LL,
          [&] {
            const std::size_t calls = t.import_calls.size();
            Timed("OnTimer", [&] {
              indicator.timer();
              return 0;
            });
            Track(calls);
          },
          done);
    });
    return held || !done;
  }

  static bool Drawn() {
    Terminal& t = Terminal::Get();
    return t.Object(Prefix() + "book.order.price") != nullptr &&
           t.Object(Prefix() + "book.position.price") != nullptr;
  }

  template <typename F>
  int Timed(const std::string& handler, F call) {
    return handlers_.Timed(handler, call);
  }

  void ExpectNoHandlerWaited() { handlers_.ExpectNoneWaited(); }

  mql_test::LibraryFolder folder_;
  Indicator first_ = K5_INDICATOR(first);
  Indicator second_ = K5_INDICATOR(second);
  std::vector<Indicator*> loaded_;
  mql_test::HandlerTimes handlers_;
  mql_test::TimerDriver timer_{1000, 20};
  std::vector<long long> starts_;  // simulated UTC of each OrderBook_Start
  std::vector<long long> ends_;    // simulated UTC of each _Poll that ended a ticket
};

// Simulated seconds from the end of the last refresh before `start` (both books in) to `start`.
// A reply may come so fast that a request ends on the tick that started it: that end is the new
// request's, not the one before.
long long SinceLastRefresh(const std::vector<long long>& ends, long long start) {
  long long last = 0;
  for (long long end : ends) {
    if (end < start) last = std::max(last, end);
  }
  return start - last;
}

// One column against its book: a bar per bucket within reach of the market price, at the
// bucket's prices, its length in proportion to the percentage (the largest gets the full
// length), shorts left of the middle and longs right of it; the line at the market price.
void ExpectColumn(const std::string& key, const Book& book, int buckets) {
  Terminal& t = Terminal::Get();
  const std::string prefix = Prefix() + "book." + key + ".";
  const long long period = t.PeriodSecondsOf(t.period);
  const ChartObject* line = t.Object(prefix + "price");
  ASSERT_NE(line, nullptr);
  ASSERT_EQ(line->points.size(), 2u);
  EXPECT_EQ(line->type, mql::OBJ_TREND);
  EXPECT_DOUBLE_EQ(line->points[0].second, book.price);
  EXPECT_DOUBLE_EQ(line->points[1].second, book.price);
  const long long left = line->points[0].first;
  const long long middle = (left + line->points[1].first) / 2;
  const double length = static_cast<double>(middle - left) / period;
  EXPECT_GE(length, 2);
  EXPECT_LE(length, 12);

  const double reach = (buckets + 0.5) * book.width;
  double largest = 0;
  for (std::size_t i = 0; i < book.prices.size(); ++i) {
    if (std::abs(book.prices[i] + book.width / 2 - book.price) > reach) continue;
    largest = std::max({largest, book.shorts[i], book.longs[i]});
  }
  ASSERT_GT(largest, 0);
  std::size_t bars = 0;
  for (std::size_t i = 0; i < book.prices.size(); ++i) {
    const bool in_reach = std::abs(book.prices[i] + book.width / 2 - book.price) <= reach;
    for (const auto& [side, percent] : {std::pair{"s", book.shorts[i]}, {"l", book.longs[i]}}) {
      const ChartObject* bar = t.Object(prefix + side + std::to_string(i));
      if (!in_reach || percent <= 0) {
        EXPECT_EQ(bar, nullptr) << key << " bucket " << i << " " << side;
        continue;
      }
      if (bar != nullptr) {
        EXPECT_EQ(bar->String(mql::OBJPROP_TOOLTIP),
                  Tooltip(book.prices[i], book.width, book.price, book.longs[i], book.shorts[i]))
            << key << " bucket " << i << " " << side;
      }
      ++bars;
      ASSERT_NE(bar, nullptr) << key << " bucket " << i << " " << side;
      ASSERT_EQ(bar->points.size(), 2u);
      EXPECT_EQ(bar->type, mql::OBJ_RECTANGLE);
      EXPECT_DOUBLE_EQ(std::min(bar->points[0].second, bar->points[1].second), book.prices[i]);
      EXPECT_NEAR(std::max(bar->points[0].second, bar->points[1].second),
                  book.prices[i] + book.width, 1e-9);
      const long long near = side[0] == 's' ? bar->points[1].first : bar->points[0].first;
      const long long far = side[0] == 's' ? bar->points[0].first : bar->points[1].first;
      EXPECT_EQ(near, middle) << key << " bucket " << i << " " << side;
      const double drawn = static_cast<double>(std::llabs(far - near)) / period;
      const double share = percent / largest * length;
      // Rounded to whole bars, at least one.
      EXPECT_LE(std::abs(drawn - std::max(1.0, share)), 0.5 + 1e-9)
          << key << " bucket " << i << " " << side << ": " << percent << "% of " << largest;
    }
  }
  EXPECT_EQ(ObjectsStartingWith(prefix + "s").size() + ObjectsStartingWith(prefix + "l").size(),
            bars);
  const ChartObject* title = t.Object(prefix + "title");
  ASSERT_NE(title, nullptr);
  // "2026-12-11T10:00:00Z" as "12:00 server" on the server's clock given to the library.
  const std::string when = ChartTime(book.time).substr(11, 5) + ClockMark();
  EXPECT_NE(title->String(mql::OBJPROP_TEXT).value_or("").find(when), std::string::npos)
      << title->String(mql::OBJPROP_TEXT).value_or("");
  EXPECT_NE(title->String(mql::OBJPROP_TOOLTIP).value_or("").find(book.time), std::string::npos);
}

// One column in change mode against the two snapshots: per bucket price of either (a bucket
// missing from one counts as 0 there) and within reach of the latest market price, the change of
// the long percentage in the upper half of the bucket's row and of the short one in the lower
// half, in their colours, from the middle to the right for a rise and to the left for a fall,
// in proportion (the largest absolute change gets the full length); the line at the latest
// market price; the title naming both times. `largest_change`, if given, receives the change
// that got the full length, with its sign.
void ExpectChangeColumn(const std::string& key, const Book& latest, const Book& previous,
                        int buckets, const std::string& title, double* largest_change = nullptr) {
  Terminal& t = Terminal::Get();
  const std::string prefix = Prefix() + "book." + key + ".";
  const long long period = t.PeriodSecondsOf(t.period);
  const ChartObject* line = t.Object(prefix + "price");
  ASSERT_NE(line, nullptr);
  ASSERT_EQ(line->points.size(), 2u);
  EXPECT_DOUBLE_EQ(line->points[0].second, latest.price);
  EXPECT_DOUBLE_EQ(line->points[1].second, latest.price);
  const long long middle = (line->points[0].first + line->points[1].first) / 2;
  const double length = static_cast<double>(middle - line->points[0].first) / period;

  struct Change {
    double low = 0;
    double longs = 0;
    double shorts = 0;
    double now_longs = 0;  // the latest snapshot's
    double now_shorts = 0;
  };
  const double width = latest.width;
  ASSERT_GT(width, 0);
  std::map<long long, Change> changes;  // by the bucket's number, price / width: rising prices
  for (std::size_t i = 0; i < latest.prices.size(); ++i) {
    Change& c = changes[std::llround(latest.prices[i] / width)];
    c.low = latest.prices[i];
    c.longs += latest.longs[i];
    c.shorts += latest.shorts[i];
    c.now_longs = latest.longs[i];
    c.now_shorts = latest.shorts[i];
  }
  for (std::size_t i = 0; i < previous.prices.size(); ++i) {
    auto [it, added] = changes.try_emplace(std::llround(previous.prices[i] / width));
    if (added) it->second.low = previous.prices[i];
    it->second.longs -= previous.longs[i];
    it->second.shorts -= previous.shorts[i];
  }
  const double reach = (buckets + 0.5) * width;
  auto in_reach = [&](const Change& c) {
    return std::abs(c.low + width / 2 - latest.price) <= reach;
  };
  double largest = 0;
  for (const auto& [number, c] : changes) {
    if (!in_reach(c)) continue;
    for (double change : {c.longs, c.shorts}) {
      if (std::abs(change) > largest && largest_change != nullptr) *largest_change = change;
      largest = std::max(largest, std::abs(change));
    }
  }
  ASSERT_GT(largest, 0);

  std::size_t bars = 0, rises = 0, falls = 0;
  int index = 0;
  for (const auto& [number, c] : changes) {
    const int i = index++;
    struct Side {
      const char* name;
      double change;
      double low, high;
      mql::color colour;
    };
    for (const Side& side :
         {Side{"l", c.longs, c.low + width / 2, c.low + width, first::InpLongColor},
          Side{"s", c.shorts, c.low, c.low + width / 2, first::InpShortColor}}) {
      const std::string where = key + " bucket " + std::to_string(c.low) + " " + side.name;
      const ChartObject* bar = t.Object(prefix + side.name + std::to_string(i));
      if (!in_reach(c) || side.change == 0) {
        EXPECT_EQ(bar, nullptr) << where;
        continue;
      }
      ++bars;
      ASSERT_NE(bar, nullptr) << where;
      ASSERT_EQ(bar->points.size(), 2u);
      EXPECT_EQ(bar->type, mql::OBJ_RECTANGLE);
      EXPECT_EQ(bar->String(mql::OBJPROP_TOOLTIP),
                Tooltip(c.low, width, latest.price, c.now_longs, c.now_shorts,
                        std::pair{c.now_longs - c.longs, c.now_shorts - c.shorts}))
          << where;
      EXPECT_NEAR(std::min(bar->points[0].second, bar->points[1].second), side.low, 1e-9) << where;
      EXPECT_NEAR(std::max(bar->points[0].second, bar->points[1].second), side.high, 1e-9) << where;
      EXPECT_EQ(bar->Integer(mql::OBJPROP_COLOR), side.colour) << where;
      const long long from = std::min(bar->points[0].first, bar->points[1].first);
      const long long to = std::max(bar->points[0].first, bar->points[1].first);
      EXPECT_EQ(side.change > 0 ? from : to, middle) << where << ": " << side.change;
      (side.change > 0 ? rises : falls)++;
      const double drawn = static_cast<double>(to - from) / period;
      const double share = std::abs(side.change) / largest * length;
      // Rounded to whole bars, at least one.
      EXPECT_LE(std::abs(drawn - std::max(1.0, share)), 0.5 + 1e-9)
          << where << ": " << side.change << " of " << largest;
    }
  }
  // Both directions were there to be seen.
  EXPECT_GT(rises, 0u);
  EXPECT_GT(falls, 0u);
  EXPECT_EQ(ObjectsStartingWith(prefix + "s").size() + ObjectsStartingWith(prefix + "l").size(),
            bars);
  EXPECT_EQ(ObjectText(prefix + "title", mql::OBJPROP_TEXT), title);
  const std::string tooltip = ObjectText(prefix + "title", mql::OBJPROP_TOOLTIP);
  EXPECT_NE(tooltip.find(latest.time), std::string::npos) << tooltip;
  EXPECT_NE(tooltip.find(previous.time), std::string::npos) << tooltip;
}

TEST_F(HistogramTest, NoHandlerWaitsAndTheColumnsMatchTheBooks) {
  Terminal& t = Terminal::Get();
  WanderingCandles();
  Inputs inputs;
  inputs.instrument = mql_test::LateReplies("EUR_USD");  // every reply late
  ASSERT_EQ(Load(first_, inputs), mql::INIT_SUCCEEDED);
  EXPECT_EQ(first_.state.timer_ms, 1000);
  EXPECT_EQ(t.chart_integers[mql::CHART_SHIFT], 1);
  Clock::time_point start = Clock::now();
  ASSERT_TRUE(Run(first_, 600, Drawn)) << StatusTooltip();
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  // The books really came late, while the handlers returned at once.
  EXPECT_GE(waited, mql_test::kLateReplyMs / 1000.0);
  ExpectNoHandlerWaited();
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_EQ(StatusText(), "");

  // The sandbox answers DELAY_<ms>_EUR_USD exactly as EUR_USD.
  ExpectColumn("order", FetchBook("OrderBook", u"EUR_USD"), inputs.buckets);
  ExpectColumn("position", FetchBook("PositionBook", u"EUR_USD"), inputs.buckets);

  // Both columns fit into the room the shift leaves right of the last bar.
  const long long period = t.PeriodSecondsOf(t.period);
  const long long room = 120 * 40 / 100;
  for (const ChartObject* object : ObjectsStartingWith(Prefix() + "book.")) {
    for (const auto& point : object->points) {
      EXPECT_LE(point.first, t.bars.back().time + room * period) << object->name;
      EXPECT_GT(point.first, t.bars.back().time) << object->name;
    }
  }

#ifdef K5_MQL_CHART_OUT
  // The picture of the user guide (docs/images).
  WriteChartPicture(K5_MQL_CHART_OUT, "k5-book-histogram on EURUSD, H1");
#endif

  Unload(first_, mql::REASON_REMOVE);
  EXPECT_TRUE(ObjectsStartingWith(kFamily).empty());
  EXPECT_EQ(first_.state.timer_ms, 0);
  EXPECT_EQ(t.chart_integers[mql::CHART_SHIFT], 0);  // the user's setting again
  EXPECT_EQ(ChartGlobals(), 0u);
  EXPECT_TRUE(OpenTicketsAndBooks().empty());
}

TEST_F(HistogramTest, AFailureKeepsTheDrawingShowsTheMessageAndBacksOff) {
  Terminal& t = Terminal::Get();
  Inputs inputs;
  inputs.refresh_minutes = 3;
  // The store would answer the refreshes: it holds the latest books for 60 s of real time, which
  // the simulated minutes here take much less than.
  inputs.store = false;
  ASSERT_EQ(Load(first_, inputs), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(Run(first_, 120, Drawn));
  std::map<std::string, std::vector<std::pair<long long, double>>> drawn;
  for (const ChartObject* object : ObjectsStartingWith(Prefix() + "book.")) {
    drawn[object->name] = object->points;
  }

  // The token is withdrawn: the library's active one and the file.
  folder_.WriteToken("withdrawn-token");
  using InitCreds = void (*)(const char16_t*, double, int, int, char16_t*);
  std::u16string err(2048, u' ');
  Export<InitCreds>("InitCreds")(u"TERVIK-k5 Practice-2", 0, 0, 0, err.data());
  ASSERT_EQ(err.c_str(), std::u16string());
  ASSERT_TRUE(Run(first_, 200, [] { return !StatusText().empty(); }));

  std::map<std::string, std::vector<std::pair<long long, double>>> kept;
  for (const ChartObject* object : ObjectsStartingWith(Prefix() + "book.")) {
    kept[object->name] = object->points;
  }
  EXPECT_EQ(kept, drawn);
  // The message, not the service's reply, which is in the log.
  const std::string status = StatusText();
  EXPECT_EQ(status.rfind("k5: order book: HTTP 401", 0), 0u) << status;
  EXPECT_LE(status.size(), 63u);
  EXPECT_NE(StatusTooltip().find("position book: HTTP 401"), std::string::npos);
  EXPECT_NE(StatusTooltip().find("(again in 1 min)"), std::string::npos) << StatusTooltip();
  bool body_logged = false;
  for (const std::string& line : t.prints) {
    body_logged |= line.find("Insufficient authorization") != std::string::npos;
  }
  EXPECT_TRUE(body_logged);

  // Tries after 1, 2, then 3 minutes (the refresh period caps the doubling), reading the token
  // file each time; the token comes back before the fourth.
  starts_.clear();
  ASSERT_TRUE(Run(first_, 400, [&] { return starts_.size() >= 3; }));
  folder_.WriteToken("sandbox-practice-token");
  ASSERT_TRUE(Run(first_, 400, [&] { return starts_.size() >= 4 && StatusText().empty(); }))
      << StatusTooltip();
  ASSERT_GE(starts_.size(), 4u);
  // The timer looks once a second, so a try comes up to a second after it is due.
  const std::vector<long long> waits = {60, 120, 180, 180};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_NEAR(SinceLastRefresh(ends_, starts_[i]), waits[i], 1.5) << "try " << i + 1;
  }
  // Success resets the back-off: the next request comes a refresh period later.
  ASSERT_TRUE(Run(first_, 400, [&] { return starts_.size() >= 5; }));
  EXPECT_NEAR(SinceLastRefresh(ends_, starts_[4]), 180, 1.5);
  ExpectNoHandlerWaited();

  Unload(first_, mql::REASON_REMOVE);
  EXPECT_TRUE(ObjectsStartingWith(kFamily).empty());
  EXPECT_TRUE(OpenTicketsAndBooks().empty());
}

TEST_F(HistogramTest, ChangeModeShowsHowTheBooksMovedSinceThePreviousSnapshot) {
  Terminal& t = Terminal::Get();
  WanderingCandles();
  Inputs inputs;
  inputs.instrument = mql_test::LateReplies("EUR_USD");  // every reply late, the past ones too
  inputs.show_change = true;
  ASSERT_EQ(Load(first_, inputs), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(Run(first_, 600, Drawn)) << StatusTooltip();
  ExpectNoHandlerWaited();
  EXPECT_EQ(StatusText(), "");

  // The two snapshots through the blocking exports: the latest, and the one at the bar time of
  // one second before it, which is the snapshot 20 minutes earlier.
  for (const auto& [kind, key, title] :
       {std::tuple{"OrderBook", "order", "Orders"}, {"PositionBook", "position", "Positions"}}) {
    const Book latest = FetchBook(kind, u"EUR_USD");
    const long long asked = WinterBarTime(UtcOf(latest.time)) - 1;
    const Book previous = FetchBook(kind, u"EUR_USD", static_cast<int>(asked));
    EXPECT_EQ(previous.time, BookTimeOf(UtcOf(latest.time) - 20 * 60)) << kind;
    EXPECT_EQ(PastRequests(kind), std::vector<long long>{asked}) << kind;
    // "2026-12-11T10:00:00Z" against "2026-12-11T09:40:00Z": "12:00 vs 11:40 server".
    ExpectChangeColumn(key, latest, previous, inputs.buckets,
                       std::string(title) + " " + ChartTime(latest.time).substr(11, 5) + " vs " +
                           ChartTime(previous.time).substr(11, 5) + " server");
  }

#ifdef K5_MQL_CHART_OUT
  // The user guide's picture of the change mode, beside the other one.
  std::string png = K5_MQL_CHART_OUT;
  png.replace(png.rfind(".png"), 4, "-change.png");
  WriteChartPicture(png, "k5-book-histogram on EURUSD, H1: change since the previous snapshot");
#endif

  // The next refresh finds the same latest snapshots and asks for no past one.
  const auto drawn = ColumnObjects();
  ASSERT_TRUE(Run(first_, 400, [] { return LatestRequests("PositionBook") == 2; }));
  ASSERT_TRUE(Run(first_, 600, [] { return OpenTicketsAndBooks().empty(); }));
  EXPECT_EQ(LatestRequests("OrderBook"), 2u);
  EXPECT_EQ(PastRequests("OrderBook").size(), 1u);
  EXPECT_EQ(PastRequests("PositionBook").size(), 1u);
  EXPECT_EQ(ColumnObjects(), drawn);
  EXPECT_EQ(StatusText(), "");

  Unload(first_, mql::REASON_REMOVE);
  EXPECT_TRUE(ObjectsStartingWith(kFamily).empty());
  EXPECT_EQ(first_.state.timer_ms, 0);
  EXPECT_EQ(t.chart_integers[mql::CHART_SHIFT], 0);
  EXPECT_EQ(ChartGlobals(), 0u);
  EXPECT_TRUE(OpenTicketsAndBooks().empty());
}

TEST_F(HistogramTest, ChangeModeUnloadedWhileThePreviousSnapshotsAreUnderWay) {
  Inputs inputs;
  inputs.instrument = mql_test::LateReplies("EUR_USD");
  inputs.show_change = true;
  ASSERT_EQ(Load(first_, inputs), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(Run(first_, 600, [] {
    return PastRequests("OrderBook").size() == 1 && PastRequests("PositionBook").size() == 1;
  }));
  ASSERT_FALSE(OpenTicketsAndBooks().empty());
  Unload(first_, mql::REASON_REMOVE);
  EXPECT_TRUE(ObjectsStartingWith(kFamily).empty());
  EXPECT_TRUE(OpenTicketsAndBooks().empty());
  EXPECT_EQ(first_.state.timer_ms, 0);
}

// The service as time goes by, through the real library and sandbox: the program's requests for
// the latest snapshot ask for the bar time `latest_bar` instead (0: the service's latest), and
// while `fail_past` holds its requests for past snapshots get the service's HTTP 500.
struct Steering {
  using Start = int (*)(const char16_t*, int, char16_t*);
  int latest_bar = 0;
  bool fail_past = false;
  Start order_start = nullptr;
  Start position_start = nullptr;
};
Steering steering;

int Steer(Steering::Start start, const char16_t* instrument, int mt4_time, char16_t* err) {
  if (mt4_time == 0) {
    mt4_time = steering.latest_bar;
  } else if (steering.fail_past) {
    instrument = u"FAULT_500";
  }
  return start(instrument, mt4_time, err);
}
int SteeredOrderStart(const char16_t* i, int t, char16_t* e) {
  return Steer(steering.order_start, i, t, e);
}
int SteeredPositionStart(const char16_t* i, int t, char16_t* e) {
  return Steer(steering.position_start, i, t, e);
}

void SteerTheService() {
  std::map<std::string, void*> exports;
  for (const char* name :
       {"OrderBook_Free", "PositionBook_Free", "InitCreds", "InitTimeZoneInfo", "OrderBook",
        "PositionBook", "OrderBook_Sz", "PositionBook_Sz", "OrderBook_BookData",
        "PositionBook_BookData", "OrderBook_MetaData", "PositionBook_MetaData", "OrderBook_Start",
        "PositionBook_Start", "OrderBook_Poll", "PositionBook_Poll", "OrderBook_Cancel",
        "PositionBook_Cancel", "SnapshotStore"}) {
    exports[name] = mql::ImportFunction("k5-mkview.dll", name);
  }
  steering.order_start = reinterpret_cast<Steering::Start>(exports["OrderBook_Start"]);
  steering.position_start = reinterpret_cast<Steering::Start>(exports["PositionBook_Start"]);
  exports["OrderBook_Start"] = reinterpret_cast<void*>(&SteeredOrderStart);
  exports["PositionBook_Start"] = reinterpret_cast<void*>(&SteeredPositionStart);
  Terminal::Get().in_process_exports["k5-mkview.dll"] = exports;
}

TEST_F(HistogramTest, ChangeModeKeepsItsDrawingWhenThePreviousSnapshotFails) {
  // The snapshots of the server's midnight of 12-09 (22:00 UTC) and of 12-11 10:00 UTC and the
  // ones before them, fetched before the
  // steering, with the library set up as the program sets it up.
  using InitTimeZoneInfo = void (*)(int, char16_t*);
  using InitCreds = void (*)(const char16_t*, double, int, int, char16_t*);
  std::u16string err(2048, u' ');
  Export<InitTimeZoneInfo>("InitTimeZoneInfo")(2, err.data());
  Export<InitCreds>("InitCreds")(u"TERVIK-k5 Practice-2", 0, 0, 0, err.data());
  ASSERT_EQ(err.c_str(), std::u16string());
  const long long midnight = WinterBarTime(UtcOf("2026-12-08T22:00:00Z"));  // the server's
  const long long ten = WinterBarTime(UtcOf("2026-12-11T10:00:00Z"));
  std::map<std::string, std::map<long long, Book>> books;
  for (const char* kind : {"OrderBook", "PositionBook"}) {
    for (long long bar : {midnight - 1, midnight, ten - 1, ten}) {
      books[kind][bar] = FetchBook(kind, u"EUR_USD", static_cast<int>(bar));
    }
  }
  ASSERT_EQ(books["OrderBook"][ten - 1].time, "2026-12-11T09:40:00Z");
  ASSERT_EQ(books["OrderBook"][midnight - 1].time, "2026-12-08T21:40:00Z");
  SteerTheService();
  steering.latest_bar = static_cast<int>(midnight);

  Inputs inputs;
  inputs.show_change = true;
  ASSERT_EQ(Load(first_, inputs), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(Run(first_, 120, Drawn)) << StatusTooltip();
  double largest_change = 0;
  ExpectChangeColumn("order", books["OrderBook"][midnight], books["OrderBook"][midnight - 1],
                     inputs.buckets, "Orders 00:00 vs 12-08 23:40 server", &largest_change);
  // A fall that gets the full length: the scale takes falls as well as rises.
  EXPECT_LT(largest_change, 0);
  ExpectChangeColumn("position", books["PositionBook"][midnight],
                     books["PositionBook"][midnight - 1], inputs.buckets,
                     "Positions 00:00 vs 12-08 23:40 server");
  const auto drawn = ColumnObjects();

  // The service moves on to 10:00, and fails the snapshots before it.
  steering.latest_bar = static_cast<int>(ten);
  steering.fail_past = true;
  ASSERT_TRUE(Run(first_, 400, [] { return !StatusText().empty(); }));
  EXPECT_EQ(ColumnObjects(), drawn);
  EXPECT_EQ(StatusText().rfind("k5: previous order book: HTTP 500", 0), 0u) << StatusText();
  EXPECT_NE(StatusTooltip().find("; previous position book: HTTP 500"), std::string::npos)
      << StatusTooltip();
  EXPECT_NE(StatusTooltip().find("(again in 1 min)"), std::string::npos) << StatusTooltip();
  // A narrower chart draws the kept columns again, still from the pair they showed.
  Terminal::Get().chart_integers[mql::CHART_WIDTH_IN_BARS] = 100;
  first_.chart_change();
  EXPECT_NE(ColumnObjects(), drawn);
  ExpectChangeColumn("order", books["OrderBook"][midnight], books["OrderBook"][midnight - 1],
                     inputs.buckets, "Orders 00:00 vs 12-08 23:40 server");

  // The service recovers: the retry asks again for the snapshot before 10:00.
  steering.fail_past = false;
  ASSERT_TRUE(Run(first_, 200, [] { return StatusText().empty(); })) << StatusTooltip();
  for (const auto& [kind, key, title] :
       {std::tuple{"OrderBook", "order", "Orders"}, {"PositionBook", "position", "Positions"}}) {
    EXPECT_EQ(PastRequests(kind), (std::vector<long long>{midnight - 1, ten - 1, ten - 1})) << kind;
    ExpectChangeColumn(key, books[kind][ten], books[kind][ten - 1], inputs.buckets,
                       std::string(title) + " 12:00 vs 11:40 server");
  }
  ExpectNoHandlerWaited();

  Unload(first_, mql::REASON_REMOVE);
  EXPECT_TRUE(ObjectsStartingWith(kFamily).empty());
  EXPECT_TRUE(OpenTicketsAndBooks().empty());
}

struct ReloadCase {
  const char* name;
  int seconds_after_request;  // when the reload comes
  bool store;                 // the snapshot store is on
  bool waits;                 // the reloaded copy waits until a minute after the last request
};

void PrintTo(const ReloadCase& c, std::ostream* out) { *out << c.name; }

class HistogramReloadTest : public HistogramTest,
                            public ::testing::WithParamInterface<ReloadCase> {};

// Without the store a reloaded copy does not ask again within a minute of the last request; with
// it the store answers (it holds the latest books for 60 s), so the new copy draws at once and
// the service sees no request.
TEST_P(HistogramReloadTest, DrawsAtOnceFromTheStoreOrWaitsAMinute) {
  Terminal& t = Terminal::Get();
  const ReloadCase& c = GetParam();
  Inputs inputs;
  // The sandbox answers TAG_<label>_EUR_USD as EUR_USD; the label finds this case's requests.
  const std::string label = "TAG_reload" + std::to_string(getpid()) + "_";
  inputs.instrument = label + "EUR_USD";
  inputs.store = c.store;
  const std::string requests = "/v3/instruments/" + label;
  ASSERT_EQ(Load(first_, inputs), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(Run(first_, 120, Drawn));
  ASSERT_EQ(starts_.size(), 1u);
  const long long requested = starts_[0];
  EXPECT_EQ(k5test::WaitUntilLoggedRequests(K5_SANDBOX_REQUEST_LOG, requests, 2), 2);
  t.AdvanceMs((requested + c.seconds_after_request - t.Utc()) * 1000);

  // A new timeframe: the terminal unloads the copy and loads a fresh one.
  Unload(first_, mql::REASON_CHARTCHANGE);
  EXPECT_TRUE(ObjectsStartingWith(kFamily).empty());
  EXPECT_EQ(ChartGlobals(), 2u);  // when this chart last asked, and that it set the shift
  ASSERT_EQ(Load(second_, inputs), mql::INIT_SUCCEEDED);
  if (c.waits) {
    EXPECT_NE(StatusText().find("books again in"), std::string::npos) << StatusText();
    ASSERT_TRUE(Run(second_, 120, [&] { return starts_.size() == 2; }));
    EXPECT_NEAR(starts_[1] - requested, 60, 2);
    ASSERT_TRUE(Run(second_, 120, Drawn));
  } else if (c.store) {
    // Drawn by the first timer event after the reload, from the store.
    Run(second_, 1);
    EXPECT_EQ(starts_.size(), 2u);
    EXPECT_TRUE(Drawn());
    EXPECT_EQ(StatusText(), "");
    EXPECT_EQ(k5test::CountLoggedRequests(K5_SANDBOX_REQUEST_LOG, requests), 2);
  } else {
    ASSERT_TRUE(Run(second_, 3, [&] { return starts_.size() == 2; }));
    ASSERT_TRUE(Run(second_, 120, Drawn));
    EXPECT_EQ(k5test::WaitUntilLoggedRequests(K5_SANDBOX_REQUEST_LOG, requests, 4), 4);
  }
  ExpectColumn("order", FetchBook("OrderBook", u"EUR_USD"), inputs.buckets);

  Unload(second_, mql::REASON_REMOVE);
  EXPECT_EQ(ChartGlobals(), 0u);
  EXPECT_TRUE(OpenTicketsAndBooks().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Reloads, HistogramReloadTest,
    ::testing::Values(ReloadCase{"TenSecondsAfter", 10, false, true},
                      ReloadCase{"TwoMinutesAfter", 120, false, false},
                      ReloadCase{"TenSecondsAfterWithTheStore", 10, true, false}),
    [](const ::testing::TestParamInfo<ReloadCase>& info) { return std::string(info.param.name); });

// The two orders of a reload's events: MetaTrader 4 unloads the old copy before it loads the new
// one; MetaTrader 5 may run the new copy's OnInit (and draw) before the old copy's OnDeinit. Either
// way the new copy's drawing and the chart shift stay; the removal restores the shift.
struct OrderCase {
  const char* name;
  bool new_copy_first;
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class HistogramReloadOrderTest : public HistogramTest,
                                 public ::testing::WithParamInterface<OrderCase> {};

TEST_P(HistogramReloadOrderTest, LeavesTheNewCopysDrawingAndTheShift) {
  Terminal& t = Terminal::Get();
  ASSERT_EQ(Load(first_), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(Run(first_, 120, Drawn));
  ASSERT_EQ(t.chart_integers[mql::CHART_SHIFT], 1);
  const std::string old_prefix = Prefix();
  t.AdvanceMs(2 * 60 * 1000);

  if (GetParam().new_copy_first) {
    ASSERT_EQ(Load(second_), mql::INIT_SUCCEEDED);
    ASSERT_TRUE(Run(second_, 120, Drawn));
    Unload(first_, mql::REASON_CHARTCHANGE);
  } else {
    Unload(first_, mql::REASON_CHARTCHANGE);
    ASSERT_EQ(Load(second_), mql::INIT_SUCCEEDED);
  }
  ASSERT_NE(Prefix(), old_prefix);
  EXPECT_TRUE(ObjectsStartingWith(old_prefix).empty());
  ASSERT_TRUE(Run(second_, 120, Drawn));
  EXPECT_EQ(t.chart_integers[mql::CHART_SHIFT], 1);
  ExpectColumn("order", FetchBook("OrderBook", u"EUR_USD"), 20);
  // The new copy still has its timer: a refresh comes after the refresh period.
  const std::size_t started = starts_.size();
  ASSERT_TRUE(Run(second_, 6 * 60, [&] { return starts_.size() > started; }));

  Unload(second_, mql::REASON_REMOVE);
  EXPECT_EQ(t.chart_integers[mql::CHART_SHIFT], 0);
  EXPECT_TRUE(ObjectsStartingWith(kFamily).empty());
  EXPECT_EQ(ChartGlobals(), 0u);
  EXPECT_TRUE(OpenTicketsAndBooks().empty());
}

INSTANTIATE_TEST_SUITE_P(Orders, HistogramReloadOrderTest,
                         ::testing::Values(OrderCase{"OldCopyUnloadedFirst", false},
                                           OrderCase{"NewCopyLoadedFirst", true}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) {
                           return std::string(info.param.name);
                         });

// Two copies in one terminal with different server clocks (the harness has one chart; what they
// share is the terminal's library and global variables): the library holds one clock for the
// whole terminal, so the second copy's start changes the first's. The first sees it at its next
// refresh, says so in its status line and the log, and gives the library its own clock again
// before it asks.
TEST_F(HistogramTest, AnotherCopysOtherClockIsSeenAndSaid) {
  Terminal& t = Terminal::Get();
  Inputs european;
  european.clock = 1;  // UTC+2/+3
  Inputs eastern;
  eastern.clock = 2;  // US Eastern
  ASSERT_EQ(Load(first_, european), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(Run(first_, 120, Drawn));
  ASSERT_EQ(Load(second_, eastern), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(Run(second_, 120, Drawn));
  const std::string first_status = first_.prefix() + "status";
  EXPECT_EQ(ObjectText(first_status, mql::OBJPROP_TEXT), "");

  ASSERT_TRUE(
      Run(first_, 6 * 60, [&] { return !ObjectText(first_status, mql::OBJPROP_TOOLTIP).empty(); }));
  const std::string said = ObjectText(first_status, mql::OBJPROP_TOOLTIP);
  EXPECT_NE(said.find("another chart set the server clock of the library"), std::string::npos)
      << said;
  int logged = 0;
  for (const std::string& line : t.prints) {
    logged += line.find("another chart set the server clock") != std::string::npos;
  }
  EXPECT_EQ(logged, 1);
  // Its own clock again before its request.
  long long offset = 0, offset_at_last_start = 0;
  for (const mql::ImportCall& call : t.import_calls) {
    if (call.function == "InitTimeZoneInfo") offset = call.int_args.at(0);
    if (call.function == "OrderBook_Start") offset_at_last_start = offset;
  }
  EXPECT_EQ(offset_at_last_start, 2);
  Unload(second_, mql::REASON_REMOVE);
  Unload(first_, mql::REASON_REMOVE);
  EXPECT_TRUE(ObjectsStartingWith(kFamily).empty());
}

// What change mode compares with: the snapshot at or before the latest one less the input's
// time (the one just before it for "previous"), asked for once, and named in the title.
struct CompareToCase {
  const char* name;
  int compare_to;     // ENUM_K5H_COMPARE
  long long back;     // seconds before the latest snapshot asked for
  const char* since;  // the title's time of the compared snapshot (server clock)
};

void PrintTo(const CompareToCase& c, std::ostream* out) { *out << c.name; }

class HistogramCompareTest : public HistogramTest,
                             public ::testing::WithParamInterface<CompareToCase> {};

TEST_P(HistogramCompareTest, ComparesWithTheChosenSnapshot) {
  const CompareToCase& c = GetParam();
  Inputs inputs;
  inputs.clock = 1;  // UTC+2/+3
  inputs.show_change = true;
  inputs.compare_to = c.compare_to;
  ASSERT_EQ(Load(first_, inputs), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(Run(first_, 120, Drawn)) << StatusTooltip();
  for (const auto& [kind, key, title] :
       {std::tuple{"OrderBook", "order", "Orders"}, {"PositionBook", "position", "Positions"}}) {
    const Book latest = FetchBook(kind, u"EUR_USD");
    const long long asked = WinterBarTime(UtcOf(latest.time) - c.back);
    EXPECT_EQ(PastRequests(kind), std::vector<long long>{asked}) << kind;
    const Book compared = FetchBook(kind, u"EUR_USD", static_cast<int>(asked));
    ExpectChangeColumn(key, latest, compared, inputs.buckets,
                       std::string(title) + " 12:00 vs " + c.since + " server");
  }
}

INSTANTIATE_TEST_SUITE_P(CompareTo, HistogramCompareTest,
                         ::testing::Values(CompareToCase{"PreviousSnapshot", 0, 1, "11:40"},
                                           CompareToCase{"OneHour", 1, 3600, "11:00"},
                                           CompareToCase{"FourHours", 2, 4 * 3600, "08:00"},
                                           CompareToCase{"OneDay", 3, 86400, "12-10 12:00"},
                                           CompareToCase{"OneWeek", 4, 7 * 86400, "12-04 12:00"}),
                         [](const ::testing::TestParamInfo<CompareToCase>& info) {
                           return std::string(info.param.name);
                         });

// In the strategy tester the clock is the tester's: the histogram shows the book of that moment
// (asked for by its time on the server's clock), not the service's latest.
TEST_F(HistogramTest, InTheTesterShowsTheBookOfTheTestersTime) {
  Terminal& t = Terminal::Get();
  t.tester = true;
  t.SetUtc(UtcOf("2026-12-09T15:10:00Z"));  // the tester's moment; the server reads 17:10
  t.MakeBars(120, 1.10250);
  Inputs inputs;
  inputs.clock = 1;  // UTC+2/+3
  ASSERT_EQ(Load(first_, inputs), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(Run(first_, 120, Drawn)) << StatusTooltip();
  const long long server_now = WinterBarTime(UtcOf("2026-12-09T15:10:00Z"));
  EXPECT_EQ(LatestRequests("OrderBook"), 0u);
  ASSERT_FALSE(PastRequests("OrderBook").empty());
  EXPECT_EQ(PastRequests("OrderBook")[0], server_now);
  const Book book = FetchBook("OrderBook", u"EUR_USD", static_cast<int>(server_now));
  EXPECT_EQ(book.time, "2026-12-09T15:00:00Z");
  ExpectColumn("order", book, inputs.buckets);
  EXPECT_EQ(ObjectText(Prefix() + "book.order.title", mql::OBJPROP_TEXT), "Orders 17:00 server");
}

struct StatusCase {
  const char* name;
  const char* instrument;
  const char* label_starts;  // the label, cut to 63 characters
  const char* tooltip_has;   // the whole status
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class HistogramStatusTest : public HistogramTest,
                            public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HistogramStatusTest, SaysWhatTheChartCannotShow) {
  const StatusCase& c = GetParam();
  Inputs inputs;
  inputs.instrument = c.instrument;
  ASSERT_EQ(Load(first_, inputs), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(Run(first_, 120, [] { return !StatusText().empty(); }));
  EXPECT_EQ(StatusText().rfind(c.label_starts, 0), 0u) << StatusText();
  EXPECT_LE(StatusText().size(), 63u);
  EXPECT_NE(StatusTooltip().find(c.tooltip_has), std::string::npos) << StatusTooltip();
  EXPECT_TRUE(ObjectsStartingWith(Prefix() + "book.").empty());
  Unload(first_, mql::REASON_REMOVE);
  EXPECT_TRUE(ObjectsStartingWith(kFamily).empty());
  EXPECT_TRUE(OpenTicketsAndBooks().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Books, HistogramStatusTest,
    ::testing::Values(
        // The library writes the reply body first; the status shows the message after it.
        StatusCase{"ErrorReply", "FAULT_404", "k5: order book: HTTP 404 Not Found from GET ",
                   "; position book: HTTP 404 Not Found from GET "},
        StatusCase{"NoBookInTheReply", "FAULT_NULL", "k5: order book: the service sent no book",
                   "position book: the service sent no book (again in 1 min)"},
        StatusCase{"EmptyBooks", "STATS_EMPTY", "k5: Order book of STATS_EMPTY at ",
                   " has no buckets; Position book of STATS_EMPTY at "},
        StatusCase{"RefusedName", "X", "k5: order book: ", "position book: "}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST_F(HistogramTest, ARefusedTimerFailsTheStartAndLeavesTheChartAsItWas) {
  Terminal& t = Terminal::Get();
  t.fail_next_timer = true;
  EXPECT_EQ(Load(first_), mql::INIT_FAILED);
  ASSERT_EQ(t.alerts.size(), 1u);
  EXPECT_NE(t.alerts[0].find("refused a timer"), std::string::npos) << t.alerts[0];
  first_.deinit(mql::REASON_INITFAILED);
  EXPECT_EQ(t.chart_integers[mql::CHART_SHIFT], 0);
  EXPECT_TRUE(t.import_calls.empty());
  EXPECT_TRUE(ObjectsStartingWith(kFamily).empty());
}

TEST_F(HistogramTest, ANarrowChartGetsShorterBarsThatFit) {
  Terminal& t = Terminal::Get();
  ASSERT_EQ(Load(first_), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(Run(first_, 120, Drawn));
  // The user narrows the chart to 60 bars and the shift to 20%: 12 bars of room.
  t.chart_integers[mql::CHART_WIDTH_IN_BARS] = 60;
  t.chart_doubles[mql::CHART_SHIFT_SIZE] = 20.0;
  first_.chart_change();
  const long long period = t.PeriodSecondsOf(t.period);
  for (const ChartObject* object : ObjectsStartingWith(Prefix() + "book.")) {
    for (const auto& point : object->points) {
      EXPECT_LE(point.first, t.bars.back().time + 12 * period) << object->name;
    }
  }
  ExpectColumn("order", FetchBook("OrderBook", u"EUR_USD"), 20);
}

// The server clock at a weekend: MetaTrader 4 reads it from the last quote, which is two days old
// then; MetaTrader 5 asks the terminal's estimate, good at any time. The latest books need no
// clock, so only change mode (which asks for a past snapshot) refuses to guess; otherwise the
// clock is left unset and the books are drawn. Chosen explicitly, it needs no estimate.
struct ClockCase {
  const char* name;
  int clock;  // ENUM_K5_SERVER_CLOCK
  bool weekend;
  bool change;          // change mode
  int mql4_offset;      // passed to InitTimeZoneInfo in MetaTrader 4; 0: never called
  const char* refusal;  // in the status, when MetaTrader 4 refuses
};

void PrintTo(const ClockCase& c, std::ostream* out) { *out << c.name; }

class HistogramClockTest : public HistogramTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(HistogramClockTest, SetsTheServerClockOnlyWhereItIsNeededAndKnown) {
  Terminal& t = Terminal::Get();
  const ClockCase& c = GetParam();
  if (c.weekend) {
    // Quotes stopped on Friday 2024-01-19 at 21:59 UTC; it is Saturday noon.
    t.SetUtc(1705701540);
    t.FreezeQuotes();
    t.SetUtc(1705752000);
  }
  Inputs inputs;
  inputs.clock = c.clock;
  inputs.show_change = c.change;
  ASSERT_EQ(Load(first_, inputs), mql::INIT_SUCCEEDED);
  int offset = c.mql4_offset;
  bool refuses = c.refusal[0] != '\0';
#ifdef __MQL5__
  if (c.clock == 0) {
    offset = 2;  // the terminal's estimate needs no quotes
    refuses = false;
  }
#endif
  if (refuses) {
    ASSERT_TRUE(Run(first_, 30, [] { return !StatusText().empty(); }));
    EXPECT_NE(StatusTooltip().find(c.refusal), std::string::npos) << StatusTooltip();
    for (const mql::ImportCall& call : t.import_calls) {
      EXPECT_NE(call.function, "InitTimeZoneInfo");
      EXPECT_NE(call.function, "OrderBook_Start");
    }
    return;
  }
  ASSERT_TRUE(Run(first_, 120, Drawn)) << StatusTooltip();
  std::vector<long long> offsets;
  for (const mql::ImportCall& call : t.import_calls) {
    if (call.function == "InitTimeZoneInfo") offsets.push_back(call.int_args[0]);
  }
  EXPECT_EQ(offsets, offset == 0 ? std::vector<long long>{} : std::vector<long long>{offset});
  // An unset clock is a note in the log, not a failure on the chart.
  bool noted = false;
  for (const std::string& line : t.prints) {
    noted |= line.find("server clock not set") != std::string::npos;
  }
  EXPECT_EQ(noted, offset == 0);
  EXPECT_EQ(StatusText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, HistogramClockTest,
    ::testing::Values(ClockCase{"AutomaticOnAWeekday", 0, false, false, 2, ""},
                      ClockCase{"AutomaticAtAWeekend", 0, true, false, 0, ""},
                      ClockCase{"AutomaticAtAWeekendInChangeMode", 0, true, true, 0,
                                "cannot tell the trading server's clock: the market is closed"},
                      ClockCase{"EuropeanAtAWeekend", 1, true, false, 2, ""},
                      ClockCase{"UsEasternAtAWeekend", 2, true, false, -5, ""}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

// The include's helpers the programs rely on, run as compiled MQL.
TEST(IncludeHelpersTest, InstrumentNames) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"EURUSD", "EUR_USD"},   {"EURUSDm", "EUR_USD"},    {"EURUSD.pro", "EUR_USD"},
      {"eurusd", "EUR_USD"},   {"EUR/USD", "EUR_USD"},    {"EUR/USD.m", "EUR_USD"},
      {"XAU_USD", "XAU_USD"},  {"US30USD", "US30USD"},    {"NATGASUSD", "NATGASUSD"},
      {"EURUSDX", "EURUSDX"},  {"GER30", "GER30"},        {"", ""}};
  for (const auto& [symbol, name] : rows) {
    EXPECT_EQ(mql::Utf8(first::K5Instrument(symbol)), name) << symbol;
  }
}

TEST(IncludeHelpersTest, MessageOfAnError) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      // The library's own failure: message, then the trace.
      {"Invalid refnum passed in 3\nat BookQueries::Size (exports/book_queries.cc:40)",
       "Invalid refnum passed in 3"},
      // The service's error reply, pretty-printed, then the message.
      {"{\n  \"errorMessage\": \"Invalid value\"\n}\nHTTP 404 Not Found from GET https://h/x",
       "HTTP 404 Not Found from GET https://h/x"},
      {"\nHTTP 500 from GET https://h/x", "HTTP 500 from GET https://h/x"},
      {"the service sent no book", "the service sent no book"},
      {"", ""}};
  for (const auto& [err, message] : rows) {
    EXPECT_EQ(mql::Utf8(first::K5Message(err)), message) << err;
  }
}

TEST(IncludeHelpersTest, DecimalsOfAValue) {
  const std::vector<std::pair<double, int>> rows = {
      {1.1025, 4}, {1.10251, 5}, {0.0005, 4}, {109.5, 1}, {2000.0, 0}, {0.05, 2}};
  for (const auto& [value, decimals] : rows) EXPECT_EQ(first::K5Decimals(value), decimals) << value;
}

}  // namespace

namespace {

// A library that hands out book 7 and then refuses its size without a reason.
int FakeStart(const char16_t*, int, char16_t* err) { return err[0] = 0, 1; }
int FakePoll(int, char16_t* err) { return err[0] = 0, 7; }
int FakeSizeWithoutReason(int, char16_t* err) { return err[0] = 0, -1; }
std::vector<int> fake_freed;
void FakeFree(int refnum, char16_t* err) { err[0] = 0, fake_freed.push_back(refnum); }
void FakeCancel(int, char16_t* err) { err[0] = 0; }

TEST(BookClassTest, ASizeRefusedWithoutAReasonSaysSoAndFreesTheBook) {
  Terminal& t = Terminal::Get();
  t.Reset();
  t.in_process_exports["k5-mkview.dll"] = {
      {"OrderBook_Start", reinterpret_cast<void*>(&FakeStart)},
      {"OrderBook_Poll", reinterpret_cast<void*>(&FakePoll)},
      {"OrderBook_Sz", reinterpret_cast<void*>(&FakeSizeWithoutReason)},
      {"OrderBook_Free", reinterpret_cast<void*>(&FakeFree)},
      {"OrderBook_Cancel", reinterpret_cast<void*>(&FakeCancel)}};
  first::CK5Book book(first::K5_ORDER_BOOK);
  ASSERT_TRUE(book.Start("EUR_USD", 0));
  ASSERT_TRUE(book.Poll());
  EXPECT_EQ(mql::Utf8(book.LastError()), "the library gave no size for book 7");
  EXPECT_FALSE(book.HasBook());
  EXPECT_EQ(fake_freed, std::vector<int>{7});
  t.in_process_exports.clear();
}

// Two books handed out by a fake library: the latest (mt4Time 0) as book 11, the past one as 12.
struct FakeBucket {
  double price, shorts, longs;
};
std::map<int, std::vector<FakeBucket>> fake_books;
void Write(char16_t* buffer, const std::u16string& text) {
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
}
int FakeStartByTime(const char16_t*, int mt4_time, char16_t* err) {
  return err[0] = 0, mt4_time == 0 ? 1 : 2;
}
int FakePollBook(int ticket, char16_t* err) { return err[0] = 0, ticket + 10; }
int FakeSize(int refnum, char16_t* err) {
  return err[0] = 0, static_cast<int>(fake_books[refnum].size());
}
void FakeData(int refnum, double* shorts, double* longs, double* prices, int, char16_t* err) {
  err[0] = 0;
  for (std::size_t i = 0; i < fake_books[refnum].size(); ++i) {
    shorts[i] = fake_books[refnum][i].shorts;
    longs[i] = fake_books[refnum][i].longs;
    prices[i] = fake_books[refnum][i].price;
  }
}
void FakeMeta(int refnum, double* width, double* price, int, char16_t* time, char16_t* name,
              char16_t* err) {
  *width = 0.0005;
  *price = 1.1005;
  Write(time, refnum == 11 ? u"2026-12-11T10:00:00Z" : u"2026-12-11T09:40:00Z");
  Write(name, u"EUR_USD");
  err[0] = 0;
}

struct CompareCase {
  const char* name;
  std::vector<FakeBucket> latest, previous;
  std::vector<FakeBucket> change;  // price, short change, long change
};

void PrintTo(const CompareCase& c, std::ostream* out) { *out << c.name; }

class ChangeCompareTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(ChangeCompareTest, MatchesBucketsByPriceAndCountsAMissingOneAsZero) {
  const CompareCase& c = GetParam();
  Terminal& t = Terminal::Get();
  t.Reset();
  t.in_process_exports["k5-mkview.dll"] = {
      {"OrderBook_Start", reinterpret_cast<void*>(&FakeStartByTime)},
      {"OrderBook_Poll", reinterpret_cast<void*>(&FakePollBook)},
      {"OrderBook_Sz", reinterpret_cast<void*>(&FakeSize)},
      {"OrderBook_BookData", reinterpret_cast<void*>(&FakeData)},
      {"OrderBook_MetaData", reinterpret_cast<void*>(&FakeMeta)},
      {"OrderBook_Free", reinterpret_cast<void*>(&FakeFree)},
      {"OrderBook_Cancel", reinterpret_cast<void*>(&FakeCancel)}};
  fake_books = {{11, c.latest}, {12, c.previous}};
  first::CK5Book latest(first::K5_ORDER_BOOK);
  first::CK5Book previous(first::K5_ORDER_BOOK);
  ASSERT_TRUE(latest.Start("EUR_USD", 0) && latest.Poll() && latest.HasBook());
  ASSERT_TRUE(previous.Start("EUR_USD", 100) && previous.Poll() && previous.HasBook());

  first::CK5HChange change;
  change.Compare(latest, previous);
  ASSERT_EQ(change.count, static_cast<int>(c.change.size()));
  for (int i = 0; i < change.count; ++i) {
    EXPECT_NEAR(change.price[i], c.change[i].price, 1e-9) << i;
    EXPECT_NEAR(change.shortChange[i], c.change[i].shorts, 1e-9) << i;
    EXPECT_NEAR(change.longChange[i], c.change[i].longs, 1e-9) << i;
  }
  EXPECT_EQ(mql::Utf8(change.latestTime), "2026-12-11T10:00:00Z");
  EXPECT_EQ(mql::Utf8(change.previousTime), "2026-12-11T09:40:00Z");
  t.in_process_exports.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Books, ChangeCompareTest,
    ::testing::Values(
        // The same bucket though its price came out a little different; one bucket below only
        // in the previous book, one only in the latest.
        CompareCase{"MissingOnEitherSide",
                    {{1.1000, 1, 2}, {1.1005, 3, 4}, {1.1010, 5, 6}},
                    {{1.0995, 1, 1}, {1.1005 + 1e-12, 2, 2}, {1.1010, 5, 7}},
                    {{1.0995, -1, -1}, {1.1000, 1, 2}, {1.1005, 1, 2}, {1.1010, 0, -1}}},
        CompareCase{"Interleaved",
                    {{1.1000, 1, 2}, {1.1010, 3, 4}},
                    {{1.1005, 5, 6}, {1.1015, 7, 8}},
                    {{1.1000, 1, 2}, {1.1005, -5, -6}, {1.1010, 3, 4}, {1.1015, -7, -8}}},
        CompareCase{"NoPreviousBuckets", {{1.1000, 1, 2}}, {}, {{1.1000, 1, 2}}},
        CompareCase{"NoLatestBuckets", {}, {{1.1000, 1, 2}}, {{1.1000, -1, -2}}}),
    [](const ::testing::TestParamInfo<CompareCase>& info) { return std::string(info.param.name); });

TEST(BookClassTest, AnIndicatorCannotWaitForABook) {
  Terminal& t = Terminal::Get();
  t.Reset();
  first::CK5Book book(first::K5_ORDER_BOOK);
  EXPECT_FALSE(book.Request("EUR_USD", 0));
  EXPECT_NE(mql::Utf8(book.LastError()).find("use Start and Poll"), std::string::npos);
  EXPECT_TRUE(t.import_calls.empty());
}

}  // namespace
