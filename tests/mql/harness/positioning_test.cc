// The positioning indicator (mql/Indicators/k5-positioning.mq5), translated to C++, driven as a
// terminal drives an indicator in a window of its own below the chart: OnInit, its 100 ms timer on
// the simulated clock, OnCalculate with the buffers sized to the bars, OnDeinit, against the built
// library and the sandbox, in the dialect this program was built for.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "library_folder.h"
#include "mql_runtime.h"
#include "program_test_support.h"
#include "support/request_log.h"

namespace program {
#include K5_MQL_PROGRAM
}
// A second copy with globals of its own, for a reload (the terminal unloads the indicator and
// loads it afresh). The include file's guard would leave it without the include.
#undef K5_MKVIEW_MQH
namespace reloaded {
#include K5_MQL_PROGRAM
}

namespace {

using mql::ChartObject;
using mql::Terminal;
using mql_test::Export;
using mql_test::ObjectsStartingWith;
using mql_test::ObjectText;

// Every copy's objects start so; the loaded copy's own with a prefix of its own.
const std::string kFamily = "k5-positioning.";
std::string shown_prefix = kFamily;
constexpr int kMaxRequests = 4;
// 2026-12-11 10:00:00 UTC, a Friday in winter: the trading server's clock (UTC+2) reads 12:00.
constexpr long long kTenUtc = 1796983200;
constexpr long long kServerOffset = 7200;

struct Inputs {
  std::string instrument = "EUR_USD";
  int clock = 1;  // ENUM_K5_SERVER_CLOCK: UTC+2/+3
  int refresh_minutes = 5;
  int depth = 500;
  bool position_book = true;
  bool order_book = false;
  double levels[4] = {60, 40, 80, 20};
  bool store = true;
};

// One copy of the indicator: its handlers and inputs.
struct Copy {
  std::function<void(const Inputs&)> set_inputs;
  std::function<int()> init;
  std::function<void(int)> deinit;
  std::function<void()> timer;
  std::function<int(int, int, const mql::Rates&)> calculate;
  std::function<std::string()> prefix;
  bool used = false;  // its globals start fresh only once per process
};

#define K5_COPY(ns)                                                                              \
  Copy {                                                                                         \
    [](const Inputs& in) {                                                                       \
      ns::InpServer = "";                                                                        \
      ns::InpInstrument = in.instrument.c_str();                                                 \
      ns::InpServerClock = static_cast<ns::ENUM_K5_SERVER_CLOCK>(in.clock);                      \
      ns::InpRefreshMinutes = in.refresh_minutes;                                                \
      ns::InpDepth = in.depth;                                                                   \
      ns::InpPositionBook = in.position_book;                                                    \
      ns::InpOrderBook = in.order_book;                                                          \
      ns::InpLevel1 = in.levels[0];                                                              \
      ns::InpLevel2 = in.levels[1];                                                              \
      ns::InpLevel3 = in.levels[2];                                                              \
      ns::InpLevel4 = in.levels[3];                                                              \
      ns::InpStore = in.store;                                                                   \
    },                                                                                           \
        [] { return ns::OnInit(); }, [](int reason) { ns::OnDeinit(reason); },                   \
        [] { ns::OnTimer(); },                                                                   \
        [](int n, int prev, const mql::Rates& r) {                                               \
          return ns::OnCalculate(n, prev, r.time, r.open, r.high, r.low, r.close, r.tick_volume, \
                                 r.volume, r.spread);                                            \
        },                                                                                       \
        [] { return mql::Utf8(ns::g_prefix); }                                                   \
  }

// What the recorded library calls say about the requests: each start (kind, ticket, bar time,
// simulated UTC), each end (the _Poll or _Cancel that ended a ticket), how many were under way at
// most, and the books collected and not freed.
struct Requests {
  struct Start {
    std::string kind;  // "OrderBook" or "PositionBook"
    long long ticket;
    long long bar_time;
    long long at_ms;
  };
  struct End {
    std::string kind;
    long long ticket;
    long long bar_time;
    long long at_ms;
    bool failed;
  };
  std::vector<Start> starts;
  std::vector<End> ends;
  std::map<std::pair<std::string, long long>, long long> open;  // (kind, ticket) -> bar time
  std::set<std::pair<std::string, long long>> books;
  int max_open = 0;
  std::size_t seen = 0;

  void Update() {
    Terminal& t = Terminal::Get();
    for (; seen < t.import_calls.size(); ++seen) {
      const mql::ImportCall& call = t.import_calls[seen];
      const std::string& f = call.function;
      const std::size_t bar = f.find('_');
      if (bar == std::string::npos) continue;
      const std::string kind = f.substr(0, bar), what = f.substr(bar + 1);
      if (what == "Start" && call.result > 0) {
        starts.push_back({kind, call.result, call.int_args[0], t.utc_ms});
        open[{kind, call.result}] = call.int_args[0];
        max_open = std::max(max_open, static_cast<int>(open.size()));
      }
      if ((what == "Poll" && call.result != 0) || what == "Cancel") {
        auto it = open.find({kind, call.int_args[0]});
        if (it != open.end()) {
          ends.push_back({kind, it->first.second, it->second, t.utc_ms, call.result < 0});
          open.erase(it);
        }
      }
      if (what == "Poll" && call.result > 0) books.insert({kind, call.result});
      if (what == "Free") books.erase({kind, call.int_args[0]});
    }
  }
  std::vector<Start> StartsAfter(long long ms) const {
    std::vector<Start> after;
    for (const Start& s : starts) {
      if (s.at_ms > ms) after.push_back(s);
    }
    return after;
  }
};

const ChartObject* StatusLabel() { return Terminal::Get().Object(shown_prefix + "status"); }

std::string StatusText() { return ObjectText(shown_prefix + "status", mql::OBJPROP_TEXT); }

std::string StatusTooltip() { return ObjectText(shown_prefix + "status", mql::OBJPROP_TOOLTIP); }

// A book's snapshot time and long share, fetched through the blocking exports.
struct Share {
  std::string time;
  double percent = 0;
};

Share FetchShare(const std::string& kind, long long bar_time) {
  const mql_test::Book book = mql_test::FetchBook(kind, u"EUR_USD", static_cast<int>(bar_time));
  return {book.time, book.LongShare()};
}

// The bar `shift` bars back from the newest (server clock).
long long BarTime(int shift) {
  const Terminal& t = Terminal::Get();
  return t.bars[t.bars.size() - 1 - shift].time;
}

class PositioningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(folder_.error(), "");
    Terminal& t = folder_.ResetTerminal();
    t.server_offset_seconds = kServerOffset;
    // The terminal puts a separate-window indicator into a window of its own below the chart.
    t.windows = 2;
    t.program_window = 1;
  }

  void TearDown() override {
    // A copy still loaded is unloaded as the terminal would, so that no request outlives it.
    if (loaded_) copy_->deinit(mql::REASON_CLOSE);
  }

  // A chart of `count` bars of `period` ending with the bar open at `utc`.
  static void Chart(mql::ENUM_TIMEFRAMES period, int count, long long utc) {
    Terminal& t = Terminal::Get();
    t.SetUtc(utc);
    t.period = period;
    t.MakeBars(count, 1.10250);
  }

  // Inputs, OnInit and the first OnCalculate, as the terminal loads an indicator.
  int Load(const Inputs& inputs, Copy* copy = nullptr) {
    if (copy != nullptr) copy_ = copy;
    // The program's globals start fresh only in a fresh process.
    if (copy_->used) {
      ADD_FAILURE() << "a copy of the indicator loads once per process: run one test per process "
                       "(ctest does; or --gtest_filter)";
      return mql::INIT_FAILED;
    }
    copy_->used = true;
    prev_calculated_ = 0;
    copy_->set_inputs(inputs);
    Terminal::Get().initialising = true;
    int result = Timed("OnInit", [&] { return copy_->init(); });
    Terminal::Get().initialising = false;
    if (result == mql::INIT_SUCCEEDED) {
      loaded_ = true;
      shown_prefix = copy_->prefix();
      Calculate();
    }
    return result;
  }

  void Unload(int reason) {
    Timed("OnDeinit", [&] {
      copy_->deinit(reason);
      return 0;
    });
    loaded_ = false;
    requests_.Update();
  }

  // OnCalculate after the terminal sized the buffers to the bars.
  void Calculate() {
    Terminal& t = Terminal::Get();
    t.SizeBuffers();
    mql::Rates r = t.ChartRates();
    const int n = static_cast<int>(t.bars.size());
    prev_calculated_ =
        Timed("OnCalculate", [&] { return copy_->calculate(n, prev_calculated_, r); });
  }

  // Runs the terminal until `done` holds or the simulated clock reaches `until_ms`: a timer event
  // every 100 ms, and 4 ms of real time after each while a request is under way, for the
  // transfers. Returns whether `done` held.
  bool Run(long long until_ms, const std::function<bool()>& done = {}) {
    return timer_.Run(
        until_ms,
        [&] {
          Timed("OnTimer", [&] {
            copy_->timer();
            return 0;
          });
          requests_.Update();
        },
        done);
  }

  bool RunFor(double seconds, const std::function<bool()>& done = {}) {
    return Run(Terminal::Get().utc_ms + static_cast<long long>(seconds * 1000), done);
  }

  // Every bar in reach has a value in the shown books' buffers, and nothing is under way.
  bool Loaded(const Inputs& in) const {
    const int depth = std::min<int>(in.depth, static_cast<int>(Terminal::Get().bars.size()));
    for (int shift = 0; shift < depth; ++shift) {
      if (in.position_book && Value(0, shift) == mql::EMPTY_VALUE) return false;
      if (in.order_book && Value(1, shift) == mql::EMPTY_VALUE) return false;
    }
    return requests_.open.empty();
  }

  static double Value(int buffer, int shift) {
    return Terminal::Get().BufferValue(buffer, shift).value_or(-1.0);
  }

  template <typename F>
  int Timed(const std::string& handler, F call) {
    return handlers_.Timed(handler, call);
  }

  void ExpectNoHandlerWaited() { handlers_.ExpectNoneWaited(); }

  // Each bar in reach against the book fetched through the blocking exports for its time (bar 0:
  // the latest); the bars beyond reach and the books not shown are empty. Returns the snapshot of
  // each bar of each shown book: kind -> shift -> snapshot time.
  std::map<std::string, std::vector<std::string>> ExpectValuesMatchTheBooks(const Inputs& in) {
    std::map<std::string, std::vector<std::string>> snapshots;
    const int bars = static_cast<int>(Terminal::Get().bars.size());
    const int depth = std::min(in.depth, bars);
    const std::pair<const char*, bool> kinds[] = {{"PositionBook", in.position_book},
                                                  {"OrderBook", in.order_book}};
    for (int buffer = 0; buffer < 2; ++buffer) {
      const auto& [kind, shown] = kinds[buffer];
      for (int shift = 0; shift < bars; ++shift) {
        if (!shown || shift >= depth) {
          EXPECT_EQ(Value(buffer, shift), mql::EMPTY_VALUE) << kind << " bar " << shift;
          continue;
        }
        // Bar 0 shows the latest book.
        Share share = FetchShare(kind, shift == 0 ? 0 : BarTime(shift));
        snapshots[kind].push_back(share.time);
        EXPECT_NEAR(Value(buffer, shift), share.percent, 1e-9)
            << kind << " bar " << shift << " (snapshot " << share.time << ")";
      }
    }
    return snapshots;
  }

  mql_test::LibraryFolder folder_;
  Copy first_ = K5_COPY(program);
  Copy second_ = K5_COPY(reloaded);
  Copy* copy_ = &first_;
  bool loaded_ = false;
  int prev_calculated_ = 0;
  Requests requests_;
  mql_test::HandlerTimes handlers_;
  mql_test::TimerDriver timer_{100, 4};
};

struct LoadCase {
  const char* name;
  mql::ENUM_TIMEFRAMES period;
  const char* instrument;
  bool order_book;
  bool all_under_way;  // replies slow enough that the four requests are under way at once
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class PositioningLoadTest : public PositioningTest,
                            public ::testing::WithParamInterface<LoadCase> {};

TEST_P(PositioningLoadTest, FillsTheHistoryNewestFirstOneRequestPerSnapshot) {
  Terminal& t = Terminal::Get();
  const LoadCase& c = GetParam();
  // Candles that wander, for the picture.
  Chart(c.period, 500, kTenUtc + 450);
  mql_test::WanderingCandles(7, 0.0009, 0.0010, 1.1358);
  Inputs inputs;
  inputs.instrument = c.instrument;
  inputs.order_book = c.order_book;
  ASSERT_EQ(Load(inputs), mql::INIT_SUCCEEDED);
  EXPECT_EQ(t.timer_ms, 100);

  // The window: a line per shown book, its label in the data window, the range and the levels.
  EXPECT_EQ(t.plots[0].label, "Position book long %");
  EXPECT_EQ(t.plots[0].draw_type, mql::DRAW_LINE);
  EXPECT_EQ(t.plots[1].draw_type, c.order_book ? mql::DRAW_LINE : mql::DRAW_NONE);
  if (c.order_book) {
    EXPECT_EQ(t.plots[1].label, "Order book long %");
  }
  auto integer = [&](int prop, int modifier) { return t.indicator_integers[{prop, modifier}]; };
  auto number = [&](int prop, int modifier) { return t.indicator_doubles[{prop, modifier}]; };
  EXPECT_EQ(number(mql::INDICATOR_MINIMUM, 0), 0.0);
  EXPECT_EQ(number(mql::INDICATOR_MAXIMUM, 0), 100.0);
  ASSERT_EQ(integer(mql::INDICATOR_LEVELS, 0), 4);
  const double levels[] = {60, 40, 80, 20};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(number(mql::INDICATOR_LEVELVALUE, k), levels[k]) << "level " << k;
  }
  const std::string name = t.indicator_strings[{mql::INDICATOR_SHORTNAME, 0}];
  EXPECT_NE(name.find(c.instrument), std::string::npos) << name;

  ASSERT_TRUE(RunFor(240, [&] { return Loaded(inputs); })) << StatusTooltip();
  ExpectNoHandlerWaited();
  EXPECT_EQ(StatusText(), "");
  EXPECT_LE(requests_.max_open, kMaxRequests);
  if (c.all_under_way) {
    EXPECT_EQ(requests_.max_open, kMaxRequests);
  }
  // Newest first: the latest book (bar time 0) first, then bar times that never rise.
  std::map<std::string, int> latest;
  long long previous = 0;
  for (std::size_t i = 0; i < requests_.starts.size(); ++i) {
    const Requests::Start& start = requests_.starts[i];
    if (start.bar_time == 0) {
      ++latest[start.kind];
      EXPECT_EQ(previous, 0) << "the latest after a past bar, request " << i;
      continue;
    }
    if (previous != 0) {
      EXPECT_LE(start.bar_time, previous) << "request " << i;
    }
    previous = start.bar_time;
  }
  EXPECT_EQ(latest["PositionBook"], 1);
  EXPECT_EQ(latest["OrderBook"], c.order_book ? 1 : 0);

  // Every bar's value is its book's long share; the sandbox answers DELAY_<ms>_EUR_USD exactly
  // as EUR_USD.
  std::map<std::string, std::vector<std::string>> snapshots = ExpectValuesMatchTheBooks(inputs);
  // One request per snapshot in reach, no snapshot twice.
  for (const auto& [kind, of_bar] : snapshots) {
    std::map<long long, int> shift_of_bar;
    for (int shift = 0; shift < static_cast<int>(of_bar.size()); ++shift) {
      shift_of_bar[BarTime(shift)] = shift;
    }
    std::map<std::string, int> asked;
    for (const Requests::Start& start : requests_.starts) {
      if (start.kind != kind || start.bar_time == 0) continue;
      ASSERT_EQ(shift_of_bar.count(start.bar_time), 1u) << kind << " asked for " << start.bar_time;
      ++asked[of_bar[shift_of_bar[start.bar_time]]];
    }
    const std::set<std::string> distinct(of_bar.begin() + 1, of_bar.end());
    EXPECT_EQ(asked.size(), distinct.size()) << kind;
    for (const auto& [snapshot, times] : asked) EXPECT_EQ(times, 1) << kind << " " << snapshot;
    std::printf("%s: %zu snapshots, %zu requests\n", kind.c_str(), distinct.size(), asked.size());
  }
  // The long share moves with the snapshots, so a line that ignored the bar time would fail.
  const std::set<double> values = {Value(0, 0), Value(0, 100), Value(0, 250), Value(0, 499)};
  EXPECT_GT(values.size(), 1u);

#ifdef K5_MQL_CHART_OUT
  if (c.period == mql::PERIOD_H1) {
    // The picture of the user guide (docs/images): the last 150 bars, so that the line shows.
    mql_test::WriteChartPicture(K5_MQL_CHART_PNG, "--last 150", K5_MQL_CHART_OUT,
                                "k5-positioning on EURUSD, H1");
  }
#endif

  Unload(mql::REASON_REMOVE);
  EXPECT_EQ(t.timer_ms, 0);
  EXPECT_TRUE(requests_.open.empty());
  EXPECT_TRUE(requests_.books.empty());
  EXPECT_TRUE(ObjectsStartingWith(kFamily).empty());
}

INSTANTIATE_TEST_SUITE_P(Charts, PositioningLoadTest,
                         ::testing::Values(
                             // 500 minutes: 26 snapshots of each book, every reply 50 ms late
                             // (several timer events).
                             LoadCase{"M1", mql::PERIOD_M1, "DELAY_50_EUR_USD", true, true},
                             // 500 hours: a snapshot per bar.
                             LoadCase{"H1", mql::PERIOD_H1, "EUR_USD", true, false}),
                         [](const ::testing::TestParamInfo<LoadCase>& info) {
                           return std::string(info.param.name);
                         });

// The latest book (bar 0's) is fetched again every refresh period, and nothing else; on a new bar
// the bar before it is fetched for its own time, and the older bars keep their values.
TEST_F(PositioningTest, RefreshesOnlyTheNewestSnapshotAndPicksUpNewBars) {
  Terminal& t = Terminal::Get();
  Chart(mql::PERIOD_H1, 60, kTenUtc + 41 * 60);  // 10:41 UTC, bar 0 opened at 10:00
  Inputs inputs;
  inputs.depth = 30;
  inputs.order_book = true;
  ASSERT_EQ(Load(inputs), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(RunFor(60, [&] { return Loaded(inputs); }));
  const long long loaded_ms = t.utc_ms;
  EXPECT_EQ(requests_.starts.size(), 60u);  // 30 snapshots of each book

  // Up to a second before 11:00.
  Run((kTenUtc + 3599) * 1000);
  std::map<std::string, std::vector<long long>> refreshes;
  for (const Requests::Start& start : requests_.StartsAfter(loaded_ms)) {
    EXPECT_EQ(start.bar_time, 0) << start.kind << " at " << start.at_ms;
    refreshes[start.kind].push_back(start.at_ms);
  }
  // Each one a refresh period after the reply to the one before (TimeGMT counts whole seconds).
  for (const char* kind : {"PositionBook", "OrderBook"}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(refreshes[kind].size(), 3u);  // about 10:46, 10:51 and 10:56
    for (long long at : refreshes[kind]) {
      long long reply = 0;
      for (const Requests::End& end : requests_.ends) {
        if (end.kind == kind && end.bar_time == 0 && end.at_ms < at) {
          reply = std::max(reply, end.at_ms);
        }
      }
      EXPECT_NEAR(at - reply, 300000, 1000);
    }
  }
  ExpectValuesMatchTheBooks(inputs);

  // 11:00: a new bar.
  const double before = Value(0, 0);
  const long long started = t.utc_ms;
  mql::Bar bar = t.bars.back();
  bar.time += 3600;
  t.bars.push_back(bar);
  Calculate();
  ASSERT_TRUE(RunFor(10, [&] { return Loaded(inputs); }));
  RunFor(5);
  std::vector<Requests::Start> fetched = requests_.StartsAfter(started);
  ASSERT_EQ(fetched.size(), 2u);
  for (const Requests::Start& start : fetched) EXPECT_EQ(start.bar_time, BarTime(1));
  EXPECT_EQ(Value(0, 1), before);
  ExpectValuesMatchTheBooks(inputs);
  ExpectNoHandlerWaited();
}

TEST_F(PositioningTest, AFailureKeepsTheValuesShowsTheMessageAndBacksOff) {
  Terminal& t = Terminal::Get();
  Chart(mql::PERIOD_H1, 40, kTenUtc + 41 * 60);
  Inputs inputs;
  inputs.depth = 30;
  // The store would answer the refreshes: it holds the latest books for 60 s of real time, which
  // the simulated minutes here take much less than.
  inputs.store = false;
  // Another indicator's window above this one's, removed after the start: the windows are
  // renumbered, and the message must go where the indicator is now.
  t.windows = 3;
  t.program_window = 2;
  ASSERT_EQ(Load(inputs), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(RunFor(60, [&] { return Loaded(inputs); }));
  t.windows = 2;
  t.program_window = 1;
  std::vector<double> loaded;
  for (int shift = 0; shift < 40; ++shift) loaded.push_back(Value(0, shift));

  // The token is withdrawn: the library's active one and the file.
  folder_.WriteToken("withdrawn-token");
  using InitCreds = void (*)(const char16_t*, double, int, int, char16_t*);
  std::u16string err(2048, u' ');
  Export<InitCreds>("InitCreds")(u"TERVIK-k5 Practice-2", 0, 0, 0, err.data());
  ASSERT_EQ(err.c_str(), std::u16string());
  ASSERT_TRUE(RunFor(400, [] { return !StatusText().empty(); }));

  std::vector<double> kept;
  for (int shift = 0; shift < 40; ++shift) kept.push_back(Value(0, shift));
  EXPECT_EQ(kept, loaded);
  // The message in the indicator's own window, the service's reply in the log.
  ASSERT_NE(StatusLabel(), nullptr);
  EXPECT_EQ(StatusLabel()->window, 1);
  EXPECT_EQ(StatusText().rfind("k5: position book: HTTP 401", 0), 0u) << StatusText();
  EXPECT_LE(StatusText().size(), 63u);
  EXPECT_NE(StatusTooltip().find("(again in 1 min)"), std::string::npos) << StatusTooltip();
  bool body_logged = false;
  for (const std::string& line : t.prints) {
    body_logged |= line.find("Insufficient authorization") != std::string::npos;
  }
  EXPECT_TRUE(body_logged);

  // Tries after 1, 2, 4 minutes, then the refresh period (5) caps the doubling; the token comes
  // back before the fifth try, which brings the newest snapshot again and clears the message.
  const std::size_t failed_at = requests_.ends.size();
  ASSERT_TRUE(RunFor(800, [&] { return requests_.ends.size() >= failed_at + 4; }));
  folder_.WriteToken("sandbox-practice-token");
  ASSERT_TRUE(RunFor(400, [&] { return StatusText().empty(); })) << StatusTooltip();
  const std::vector<long long> waits = {60, 120, 240, 300, 300};
  ASSERT_EQ(requests_.ends.size(), failed_at + 5);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const Requests::End& last = requests_.ends[failed_at + i - 1];
    const Requests::End& next = requests_.ends[failed_at + i];
    EXPECT_TRUE(last.failed) << "try " << i;
    EXPECT_EQ(next.bar_time, 0) << "try " << i + 1;
    // The timer looks every 100 ms, and the try ends on a later tick than it starts.
    EXPECT_NEAR(next.at_ms - last.at_ms, waits[i] * 1000, 1000) << "try " << i + 1;
  }
  EXPECT_FALSE(requests_.ends.back().failed);
  for (int shift = 0; shift < 40; ++shift) EXPECT_EQ(Value(0, shift), loaded[shift]) << shift;
  ExpectNoHandlerWaited();

  Unload(mql::REASON_REMOVE);
  EXPECT_TRUE(ObjectsStartingWith(kFamily).empty());
  EXPECT_TRUE(requests_.open.empty());
  EXPECT_TRUE(requests_.books.empty());
}

TEST_F(PositioningTest, RemovedWhileLoadingEndsEveryRequestAtOnce) {
  Terminal& t = Terminal::Get();
  Chart(mql::PERIOD_M1, 500, kTenUtc + 450);
  Inputs inputs;
  inputs.instrument = mql_test::LateReplies("EUR_USD");  // every reply late
  inputs.order_book = true;
  ASSERT_EQ(Load(inputs), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(RunFor(10, [&] { return requests_.open.size() == kMaxRequests; }));
  // Real time passes with requests under way until the first replies are in and four requests
  // are under way again; no handler waits for them. The removal then comes while the newest
  // requests have most of their delay ahead of them.
  ASSERT_TRUE(RunFor(600, [&] {
    return !requests_.ends.empty() && requests_.open.size() == kMaxRequests;
  }));
  ExpectNoHandlerWaited();
  ASSERT_FALSE(requests_.open.empty());

  Unload(mql::REASON_REMOVE);
  EXPECT_LT(handlers_.Slowest("OnDeinit"), mql_test::HandlerTimes::kWaitingMs);
  EXPECT_EQ(t.timer_ms, 0);
  EXPECT_TRUE(requests_.open.empty());
  EXPECT_TRUE(requests_.books.empty());
  EXPECT_TRUE(ObjectsStartingWith(kFamily).empty());
}

// A service whose snapshots do not fall where the program expects them (every 20 minutes, but
// at 5, 25 and 45 past the hour), in process: the replies, not the expectation, decide which bars
// have their value; a bar a request was expected to cover but did not is asked for later.
namespace shifted {

constexpr long long kOffset = 300;
long long SnapshotOf(long long utc) {
  return (utc - kOffset) - ((utc - kOffset) % 1200 + 1200) % 1200 + kOffset;
}
double LongShareOf(long long snapshot) { return 30.0 + (snapshot / 1200) % 40; }

std::map<int, long long> asked;  // ticket -> bar time
int next_ticket = 1;

void InitTimeZoneInfo(int, char16_t* err) { err[0] = 0; }
void InitCreds(const char16_t*, double, int, int, char16_t* err) { err[0] = 0; }
void SnapshotStore(const char16_t*, int, char16_t* err) { err[0] = 0; }
int Start(const char16_t*, int bar_time, char16_t* err) {
  err[0] = 0;
  asked[next_ticket] = bar_time;
  return next_ticket++;
}
// The snapshot the service refuses to give, and how ("" : a reply without a book); 0: none.
long long refused_snapshot = 0;
std::string refusal;

long long AskedUtc(int refnum);
// The book is in at once, or the refusal, written as the library writes err: at most as many
// characters as the buffer held.
int Poll(int ticket, char16_t* err) {
  const std::size_t room = std::char_traits<char16_t>::length(err);
  err[0] = 0;
  if (refused_snapshot == 0 || asked[ticket] == 0 ||
      SnapshotOf(AskedUtc(ticket)) != refused_snapshot) {
    return ticket;
  }
  std::size_t n = 0;
  for (; n < refusal.size() && n < room; ++n) err[n] = static_cast<char16_t>(refusal[n]);
  err[n] = 0;
  return -1;
}
void Cancel(int, char16_t* err) { err[0] = 0; }
void Free(int, char16_t* err) { err[0] = 0; }
int Size(int, char16_t* err) { return err[0] = 0, 1; }
// The UTC moment a request asks for: its bar time on the server's clock, or now for the latest.
long long AskedUtc(int refnum) {
  return asked[refnum] == 0 ? static_cast<long long>(mql::Terminal::Get().Utc())
                            : asked[refnum] - kServerOffset;
}
void Data(int refnum, double* shorts, double* longs, double* prices, int, char16_t* err) {
  const double share = LongShareOf(SnapshotOf(AskedUtc(refnum)));
  longs[0] = share / 2;  // the percentages of a book add up to 100 together
  shorts[0] = (100 - share) / 2;
  prices[0] = 1.1;
  err[0] = 0;
}
void Meta(int refnum, double* width, double* price, int, char16_t* time, char16_t* name,
          char16_t* err) {
  const long long snapshot = SnapshotOf(AskedUtc(refnum));
  const long long day = snapshot / 86400, rest = snapshot % 86400;
  // The test's bars stay within 2026-12-11.
  char text[96];
  std::snprintf(text, sizeof text, "2026-12-%02lldT%02lld:%02lld:%02lldZ",
                11 + (day - kTenUtc / 86400), rest / 3600, rest / 60 % 60, rest % 60);
  for (int i = 0; text[i] != 0; ++i) time[i] = static_cast<char16_t>(text[i]);
  time[std::char_traits<char>::length(text)] = 0;
  name[0] = 0;
  *width = 0.0005;
  *price = 1.1;
  err[0] = 0;
}

void Install() {
  mql::Terminal::Get().in_process_exports["k5-mkview.dll"] = {
      {"InitTimeZoneInfo", reinterpret_cast<void*>(&InitTimeZoneInfo)},
      {"InitCreds", reinterpret_cast<void*>(&InitCreds)},
      {"SnapshotStore", reinterpret_cast<void*>(&SnapshotStore)},
      {"PositionBook_Start", reinterpret_cast<void*>(&Start)},
      {"PositionBook_Poll", reinterpret_cast<void*>(&Poll)},
      {"PositionBook_Cancel", reinterpret_cast<void*>(&Cancel)},
      {"PositionBook_Free", reinterpret_cast<void*>(&Free)},
      {"PositionBook_Sz", reinterpret_cast<void*>(&Size)},
      {"PositionBook_BookData", reinterpret_cast<void*>(&Data)},
      {"PositionBook_MetaData", reinterpret_cast<void*>(&Meta)}};
}

}  // namespace shifted

TEST_F(PositioningTest, TheRepliesDecideWhichBarsAreCovered) {
  Terminal& t = Terminal::Get();
  Chart(mql::PERIOD_M1, 300, kTenUtc + 450);  // 05:08 to 10:07 UTC
  shifted::Install();
  Inputs inputs;
  ASSERT_EQ(Load(inputs), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(RunFor(60, [&] { return Loaded(inputs); })) << StatusTooltip();
  std::set<long long> snapshots;
  for (int shift = 0; shift < 300; ++shift) {
    const long long snapshot = shifted::SnapshotOf(shift == 0 ? static_cast<long long>(t.Utc())
                                                              : BarTime(shift) - kServerOffset);
    snapshots.insert(snapshot);
    EXPECT_EQ(Value(0, shift), shifted::LongShareOf(snapshot)) << "bar " << shift;
  }
  // No bar asked for twice; a snapshot at most twice: once as expected, once for the bars that
  // its reply left out.
  std::set<long long> bars;
  for (const Requests::Start& start : requests_.starts) {
    EXPECT_TRUE(bars.insert(start.bar_time).second) << start.bar_time;
  }
  std::printf("%zu snapshots, %zu requests\n", snapshots.size(), requests_.starts.size());
  EXPECT_GT(requests_.starts.size(), snapshots.size());
  EXPECT_LE(requests_.starts.size(), 2 * snapshots.size());
  Unload(mql::REASON_REMOVE);
  t.in_process_exports.clear();
}

// On D1 bar 0 opened at the server's midnight, ten hours before the latest snapshot: bar 0 shows
// the latest book, asked for without a time, again every refresh period; the older bars keep the
// snapshots of their own times.
// A past snapshot the service refuses: a 404 or a reply without a book leaves its bars empty and
// the history completes without a back-off; a 5xx backs off, and a proxy's web page (longer than
// a small error buffer) shows its status line, never markup.
struct RefusalCase {
  const char* name;
  std::string reply;  // the err text ("": no book)
  bool skipped;
  const char* status;  // in the status line when it backs off
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class PositioningRefusalTest : public PositioningTest,
                               public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PositioningRefusalTest, ARefusedBarIsLeftEmptyAndOthersBackOff) {
  Terminal& t = Terminal::Get();
  const RefusalCase& c = GetParam();
  Chart(mql::PERIOD_M1, 300, kTenUtc + 450);  // 05:08 to 10:07 UTC
  shifted::Install();
  shifted::refused_snapshot = shifted::SnapshotOf(kTenUtc - 2 * 3600);  // 08:05
  shifted::refusal = c.reply;
  Inputs inputs;
  ASSERT_EQ(Load(inputs), mql::INIT_SUCCEEDED);
  auto refused = [](int shift) {
    return shift > 0 &&
           shifted::SnapshotOf(BarTime(shift) - kServerOffset) == shifted::refused_snapshot;
  };
  if (c.skipped) {
    ASSERT_TRUE(RunFor(60, [&] {
      for (int shift = 0; shift < 300; ++shift) {
        if (!refused(shift) && Value(0, shift) == mql::EMPTY_VALUE) return false;
      }
      return requests_.open.empty();
    })) << StatusTooltip();
    int empty = 0;
    for (int shift = 0; shift < 300; ++shift) empty += Value(0, shift) == mql::EMPTY_VALUE;
    EXPECT_EQ(empty, 20);  // the 20 minutes of the refused snapshot
    EXPECT_EQ(StatusText(), "");
  } else {
    ASSERT_TRUE(RunFor(60, [] { return !StatusText().empty(); }));
    EXPECT_NE(StatusText().find(c.status), std::string::npos) << StatusText();
    EXPECT_EQ(StatusTooltip().find('<'), std::string::npos) << StatusTooltip();
    EXPECT_NE(StatusTooltip().find("(again in 1 min)"), std::string::npos) << StatusTooltip();
  }
  Unload(mql::REASON_REMOVE);
  t.in_process_exports.clear();
}

std::string ProxyPage() {
  std::string page = "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>";
  while (page.size() < 6000) page += "<p>The proxy could not reach the upstream server.</p>";
  return page + "</body></html>\nHTTP 502 Bad Gateway from GET https://proxy.example/v3";
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PositioningRefusalTest,
    ::testing::Values(
        RefusalCase{"NotFound",
                    "{\"errorMessage\":\"No snapshot\"}\nHTTP 404 Not Found from GET https://x",
                    true, ""},
        RefusalCase{"NoBook", "", true, ""},
        RefusalCase{"ServerError",
                    "{\"errorMessage\":\"Internal\"}\nHTTP 500 Internal Server Error from GET x",
                    false, "k5: position book: HTTP 500"},
        RefusalCase{"ProxyPage", ProxyPage(), false, "k5: position book: HTTP 502"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A new bar during a back-off: the values move along with the bars (bar 1 is then the bar that
// was bar 0, which needs its own snapshot and stays empty until the next try).
TEST_F(PositioningTest, ANewBarDuringABackOffMovesTheValuesAlong) {
  Terminal& t = Terminal::Get();
  Chart(mql::PERIOD_H1, 40, kTenUtc + 41 * 60);
  Inputs inputs;
  inputs.depth = 30;
  inputs.store = false;
  ASSERT_EQ(Load(inputs), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(RunFor(60, [&] { return Loaded(inputs); }));
  std::vector<double> before;
  for (int shift = 0; shift < 30; ++shift) before.push_back(Value(0, shift));

  folder_.WriteToken("withdrawn-token");
  using InitCreds = void (*)(const char16_t*, double, int, int, char16_t*);
  std::u16string err(2048, u' ');
  Export<InitCreds>("InitCreds")(u"TERVIK-k5 Practice-2", 0, 0, 0, err.data());
  ASSERT_TRUE(RunFor(400, [] { return !StatusText().empty(); }));

  // The next bar opens while the back-off lasts.
  mql::Bar bar = t.bars.back();
  bar.time += 3600;
  t.bars.push_back(bar);
  Calculate();
  EXPECT_EQ(Value(0, 0), before[0]);  // the latest book
  for (int shift = 1; shift + 1 < 30; ++shift) {
    EXPECT_EQ(Value(0, shift + 1), before[shift]) << "bar " << shift + 1;
  }
  EXPECT_NE(StatusText(), "");
}

TEST_F(PositioningTest, BarZeroFollowsTheLatestBook) {
  Terminal& t = Terminal::Get();
  Chart(mql::PERIOD_D1, 10, kTenUtc + 41 * 60);
  Inputs inputs;
  inputs.depth = 10;
  inputs.order_book = true;
  ASSERT_EQ(Load(inputs), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(RunFor(60, [&] { return Loaded(inputs); }));
  for (const char* kind : {"PositionBook", "OrderBook"}) {
    const Share latest = FetchShare(kind, 0), at_open = FetchShare(kind, BarTime(0));
    ASSERT_NE(latest.time, at_open.time) << kind;
    EXPECT_EQ(Value(kind[0] == 'P' ? 0 : 1, 0), latest.percent) << kind;
  }
  ExpectValuesMatchTheBooks(inputs);
  const long long loaded_ms = t.utc_ms;
  RunFor(301);
  std::vector<Requests::Start> refreshed = requests_.StartsAfter(loaded_ms);
  ASSERT_EQ(refreshed.size(), 2u);
  for (const Requests::Start& start : refreshed) EXPECT_EQ(start.bar_time, 0) << start.kind;
  for (const Requests::Start& start : requests_.starts) {
    EXPECT_NE(start.bar_time, BarTime(0)) << "bar 0 asked for by its opening time";
  }
}

// A new timeframe or new inputs reload the indicator. With the store, the fresh copy refills its
// whole history from it: the service sees no request (the latest book too is the store's for
// 60 s).
TEST_F(PositioningTest, AReloadedCopyRefillsFromTheStoreWithoutARequest) {
  Chart(mql::PERIOD_H1, 60, kTenUtc + 41 * 60);
  Inputs inputs;
  // The sandbox answers TAG_<label>_EUR_USD as EUR_USD; the label finds this case's requests.
  const std::string label = "TAG_prefill" + std::to_string(getpid()) + "_";
  inputs.instrument = label + "EUR_USD";
  inputs.depth = 40;
  inputs.order_book = true;
  const std::string requests = "/v3/instruments/" + label;
  ASSERT_EQ(Load(inputs), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(RunFor(60, [&] { return Loaded(inputs); }));
  const int fetched = static_cast<int>(requests_.starts.size());
  EXPECT_EQ(fetched, 80);
  EXPECT_EQ(k5test::WaitUntilLoggedRequests(K5_SANDBOX_REQUEST_LOG, requests, fetched), fetched);
  std::vector<double> first;
  for (int shift = 0; shift < 40; ++shift) first.push_back(Value(0, shift));

  RunFor(10);
  Unload(mql::REASON_CHARTCHANGE);
  ASSERT_EQ(Load(inputs, &second_), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(RunFor(60, [&] { return Loaded(inputs); }));
  std::vector<double> second;
  for (int shift = 0; shift < 40; ++shift) second.push_back(Value(0, shift));
  EXPECT_EQ(second, first);
  EXPECT_EQ(static_cast<int>(requests_.starts.size()), 2 * fetched);  // asked of the library
  EXPECT_EQ(k5test::CountLoggedRequests(K5_SANDBOX_REQUEST_LOG, requests), fetched);
  ExpectNoHandlerWaited();
}

TEST_F(PositioningTest, ALevelAtZeroIsLeftOutAndAHiddenBookHasNoLine) {
  Terminal& t = Terminal::Get();
  Chart(mql::PERIOD_H1, 10, kTenUtc);
  Inputs inputs;
  inputs.position_book = false;
  inputs.order_book = true;
  inputs.levels[0] = 0;
  inputs.levels[2] = 0;
  ASSERT_EQ(Load(inputs), mql::INIT_SUCCEEDED);
  EXPECT_EQ((t.indicator_integers[{mql::INDICATOR_LEVELS, 0}]), 2);
  EXPECT_EQ((t.indicator_doubles[{mql::INDICATOR_LEVELVALUE, 0}]), 40.0);
  EXPECT_EQ((t.indicator_doubles[{mql::INDICATOR_LEVELVALUE, 1}]), 20.0);
  EXPECT_EQ(t.plots[0].draw_type, mql::DRAW_NONE);
#ifdef __MQL5__
  EXPECT_EQ(t.plots[0].show_data, false);
#else
  EXPECT_EQ(t.plots[0].label, "");
#endif
  EXPECT_EQ(t.plots[1].draw_type, mql::DRAW_LINE);
  EXPECT_EQ(t.plots[1].label, "Order book long %");
  ASSERT_TRUE(RunFor(30, [&] { return Loaded(inputs); }));
  for (const Requests::Start& start : requests_.starts) EXPECT_EQ(start.kind, "OrderBook");
  ExpectValuesMatchTheBooks(inputs);
}

TEST_F(PositioningTest, ARefusedTimerFailsTheStart) {
  Terminal& t = Terminal::Get();
  t.fail_next_timer = true;
  EXPECT_EQ(Load(Inputs{}), mql::INIT_FAILED);
  ASSERT_EQ(t.alerts.size(), 1u);
  EXPECT_NE(t.alerts[0].find("refused a timer"), std::string::npos) << t.alerts[0];
  first_.deinit(mql::REASON_INITFAILED);
  EXPECT_TRUE(t.import_calls.empty());
}

}  // namespace
