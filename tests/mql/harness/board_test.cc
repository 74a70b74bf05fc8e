// The board indicator (mql/Indicators/k5-board.mq5), translated to C++, driven as a terminal drives
// an indicator on the chart: OnInit, its one-second timer on the simulated clock, OnCalculate,
// OnChartEvent, OnDeinit, against the built library and the sandbox, in the dialect this program
// was built for.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "library_folder.h"
#include "mql_runtime.h"
#include "program_test_support.h"
#include "support/request_log.h"

namespace program {
#include K5_MQL_PROGRAM
}
// A second copy with globals of its own, for a reload. The include file's guard would leave it
// without the include.
#undef K5_MKVIEW_MQH
namespace reloaded {
#include K5_MQL_PROGRAM
}

namespace {

using mql::Terminal;
using mql_test::ObjectText;

// 2026-12-11 10:05:00 UTC: the sandbox's latest snapshot is 10:00, published (with the margin).
constexpr long long kNowUtc = 1796983200 + 300;
constexpr long long kGrid = 1796983200;  // 10:00 UTC
constexpr long long kServerOffset = 7200;
constexpr const char* kTwelve[] = {"EUR_USD", "GBP_USD", "USD_JPY", "USD_CHF",
                                   "AUD_USD", "USD_CAD", "NZD_USD", "EUR_GBP",
                                   "EUR_JPY", "GBP_JPY", "AUD_JPY", "XAU_USD"};

std::string List(const std::string& prefix = "") {
  std::string list;
  for (const char* name : kTwelve) list += (list.empty() ? "" : ",") + prefix + name;
  return list;
}

struct Inputs {
  std::string instruments = List();
  int sort = 0;  // ENUM_K5_SORT
  bool order_book = true;
  double near = 60, far = 80, move = 5;
  bool cross = true, alert = true, push = false, sound = false, mail = false;
};

struct Copy {
  std::function<void(const Inputs&)> set_inputs;
  std::function<int()> init;
  std::function<void(int)> deinit;
  std::function<void()> timer;
  std::function<void(const std::string&)> click;
  std::function<std::string()> prefix;
};

#define K5_COPY(ns)                                                                         \
  Copy {                                                                                    \
    [](const Inputs& in) {                                                                  \
      ns::InpInstruments = in.instruments.c_str();                                          \
      ns::InpServerClock = ns::K5_CLOCK_UTC2_UTC3;                                          \
      ns::InpSort = static_cast<ns::ENUM_K5_SORT>(in.sort);                                 \
      ns::InpOrderBook = in.order_book;                                                     \
      ns::InpNear = in.near;                                                                \
      ns::InpFar = in.far;                                                                  \
      ns::InpAlertMove = in.move;                                                           \
      ns::InpAlertCross = in.cross;                                                         \
      ns::InpAlert = in.alert;                                                              \
      ns::InpPush = in.push;                                                                \
      ns::InpSound = in.sound;                                                              \
      ns::InpMail = in.mail;                                                                \
    },                                                                                      \
        [] { return ns::OnInit(); }, [](int reason) { ns::OnDeinit(reason); },              \
        [] { ns::OnTimer(); },                                                              \
        [](const std::string& name) {                                                       \
          long lparam = 0;                                                                  \
          double dparam = 0;                                                                \
          mql::string sparam(name.c_str());                                                 \
          ns::OnChartEvent(mql::CHARTEVENT_OBJECT_CLICK, lparam, dparam, sparam);           \
        },                                                                                  \
        [] { return mql::Utf8(ns::g_prefix); }                                              \
  }

// The starts of requests the program made: (kind, instrument) and the simulated time.
struct Start {
  std::string kind, instrument;
  long long at_ms;
};

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(folder_.error(), "");
    Terminal& t = folder_.ResetTerminal();
    t.server_offset_seconds = kServerOffset;
    t.SetUtc(kNowUtc);
    t.MakeBars(120, 1.10250);
  }

  void TearDown() override {
    if (loaded_) copy_->deinit(mql::REASON_CLOSE);
  }

  int Load(const Inputs& in, Copy* copy) {
    copy_ = copy;
    copy_->set_inputs(in);
    Terminal::Get().initialising = true;
    const int result = handlers_.Timed("OnInit", [&] { return copy_->init(); });
    Terminal::Get().initialising = false;
    loaded_ = result == mql::INIT_SUCCEEDED;
    return result;
  }

  void Unload() {
    copy_->deinit(mql::REASON_CHARTCHANGE);
    loaded_ = false;
  }

  bool RunFor(double seconds, const std::function<bool()>& done = {}) {
    return timer_.Run(Terminal::Get().utc_ms + static_cast<long long>(seconds * 1000),
                      [&] {
                        handlers_.Timed("OnTimer", [&] {
                          copy_->timer();
                          return 0;
                        });
                        Update();
                      },
                      done);
  }

  void Update() {
    open_.Update();
    max_open_ = std::max(max_open_, static_cast<int>(open_.tickets().size()));
    const Terminal& t = Terminal::Get();
    for (; seen_ < t.import_calls.size(); ++seen_) {
      const mql::ImportCall& call = t.import_calls[seen_];
      const std::size_t bar = call.function.find('_');
      if (bar != std::string::npos && call.function.substr(bar + 1) == "Start" && call.result > 0) {
        starts_.push_back({call.function.substr(0, bar), call.text_args.at(0), t.utc_ms});
        ticket_instrument_[call.result] = call.text_args.at(0);
      }
      if (bar != std::string::npos && call.function.substr(bar + 1) == "Poll" && call.result < 0) {
        failures_.push_back({call.function.substr(0, bar),
                             ticket_instrument_[call.int_args.at(0)], t.utc_ms});
      }
    }
  }

  std::string Cell(int position, const std::string& column) const {
    return ObjectText(copy_->prefix() + "r" + std::to_string(position) + "." + column,
                      mql::OBJPROP_TEXT);
  }
  std::string Tooltip(int position, const std::string& column) const {
    return ObjectText(copy_->prefix() + "r" + std::to_string(position) + "." + column,
                      mql::OBJPROP_TOOLTIP);
  }

  // Every row's state is no longer "loading" and no request is under way.
  bool Full(int rows) const {
    for (int p = 0; p < rows; ++p) {
      if (Cell(p, "state") == "loading" || Cell(p, "state").empty()) return false;
    }
    return open_.tickets().empty();
  }

  mql_test::LibraryFolder folder_;
  Copy first_ = K5_COPY(program);
  Copy second_ = K5_COPY(reloaded);
  Copy* copy_ = &first_;
  bool loaded_ = false;
  mql_test::HandlerTimes handlers_;
  mql_test::TimerDriver timer_{1000, 4};
  mql_test::OpenRequests open_;
  std::size_t seen_ = 0;
  int max_open_ = 0;
  std::vector<Start> starts_;
  std::vector<Start> failures_;  // the polls that ended a request with a failure
  std::map<long long, std::string> ticket_instrument_;
};

std::string OneDecimal(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}
std::string Signed(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f", v);
  return text;
}

// The long share of `kind` for `instrument` at the UTC moment `utc`, through the blocking exports.
double Share(const std::string& kind, const std::string& instrument, long long utc) {
  const std::u16string name(instrument.begin(), instrument.end());
  return mql_test::FetchBook(kind, name, static_cast<int>(utc + kServerOffset)).LongShare();
}

// A 12-instrument board with both books: every cell equals the book fetched through the blocking
// exports for that instrument and snapshot, in each of the three orders; at most eight transfers
// under way; no handler waits.
class BoardSortTest : public BoardTest, public ::testing::WithParamInterface<int> {};

TEST_P(BoardSortTest, EveryCellEqualsTheBlockingFetchInEachOrder) {
  Inputs in;
  in.sort = GetParam();
  ASSERT_EQ(Load(in, &first_), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(RunFor(600, [&] { return Full(12); })) << Cell(0, "state");
  EXPECT_LE(max_open_, 8);
  EXPECT_GT(max_open_, 1);  // it does overlap transfers

  struct Row {
    std::string name;
    double position, position_before, order, order_before;
  };
  std::vector<Row> rows;
  for (const char* name : kTwelve) {
    rows.push_back({name, Share("PositionBook", name, kGrid),
                    Share("PositionBook", name, kGrid - 1200), Share("OrderBook", name, kGrid),
                    Share("OrderBook", name, kGrid - 1200)});
  }
  std::vector<Row> expected = rows;
  if (in.sort == 1) {
    std::stable_sort(expected.begin(), expected.end(), [](const Row& a, const Row& b) {
      return std::fabs(a.position - 50) > std::fabs(b.position - 50);
    });
  }
  if (in.sort == 2) {
    std::stable_sort(expected.begin(), expected.end(), [](const Row& a, const Row& b) {
      return std::fabs(a.position - a.position_before) > std::fabs(b.position - b.position_before);
    });
  }
  for (int p = 0; p < 12; ++p) {
    const Row& row = expected[p];
    SCOPED_TRACE("row " + std::to_string(p) + " " + row.name);
    EXPECT_EQ(Cell(p, "name"), row.name);
    EXPECT_EQ(Cell(p, "long"), OneDecimal(row.position));
    EXPECT_EQ(Cell(p, "change"), Signed(row.position - row.position_before));
    EXPECT_EQ(Cell(p, "olong"), OneDecimal(row.order));
    EXPECT_EQ(Cell(p, "ochange"), Signed(row.order - row.order_before));
    EXPECT_EQ(Cell(p, "time"), "12:00");  // 10:00 UTC on the server's UTC+2
    EXPECT_EQ(Cell(p, "state"), "ok");
    const mql::ChartObject* bar = Terminal::Get().Object(copy_->prefix() + "r" +
                                                         std::to_string(p) + ".barlong");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->Integer(mql::OBJPROP_XSIZE).value_or(-1),
              std::max<long long>(1, std::lround(row.position * 60 / 100.0)));
  }
  handlers_.ExpectNoneWaited();

#ifdef K5_MQL_CHART_OUT
  if (in.sort == 1) {
    // The picture of the user guide (docs/images).
    mql_test::WanderingCandles(7, 0.0012, 0.0011, 1.10250);
    mql_test::WriteChartPicture(K5_MQL_CHART_PNG, "--last 120", K5_MQL_CHART_OUT,
                                "k5-board on EURUSD, H1 (most one-sided first)");
  }
#endif
}

std::string OrderName(const ::testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {"List", "OneSided", "Change"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Orders, BoardSortTest, ::testing::Values(0, 1, 2), OrderName);

// One instrument the service refuses does not hold the others, whose replies come late; its row
// says why (the whole text in the tooltip) and it alone backs off.
TEST_F(BoardTest, OneFailingInstrumentDoesNotHoldTheOthers) {
  Inputs in;
  in.instruments = mql_test::LateReplies("EUR_USD") + ",FAULT_404," +
                   mql_test::LateReplies("GBP_USD");
  in.order_book = false;
  ASSERT_EQ(Load(in, &first_), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(RunFor(600, [&] { return Full(3); }));
  EXPECT_EQ(Cell(0, "long"), OneDecimal(Share("PositionBook", "EUR_USD", kGrid)));
  EXPECT_EQ(Cell(2, "long"), OneDecimal(Share("PositionBook", "GBP_USD", kGrid)));
  EXPECT_EQ(Cell(0, "state"), "ok");
  EXPECT_EQ(Cell(1, "long"), "-");
  EXPECT_NE(Cell(1, "state"), "ok");
  EXPECT_NE(Tooltip(1, "state").find("404"), std::string::npos) << Tooltip(1, "state");
  handlers_.ExpectNoneWaited();

  // The failing row asks again 1, 2, then 4 minutes after each failure (a one-second timer); the
  // others ask nothing more (each: its snapshot and the one before) before the next publication.
  RunFor(static_cast<double>(kNowUtc + 10 * 60) - Terminal::Get().utc_ms / 1000.0);
  std::vector<long long> asked, failed;
  int others = 0;
  for (const Start& s : starts_) {
    if (s.instrument == "FAULT_404") {
      asked.push_back(s.at_ms / 1000);
    } else {
      ++others;
    }
  }
  for (const Start& f : failures_) failed.push_back(f.at_ms / 1000);
  EXPECT_EQ(others, 4);
  ASSERT_GE(asked.size(), 4u);
  ASSERT_GE(failed.size(), 3u);
  const long long gaps[] = {60, 120, 240};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(asked[i + 1] - failed[i], gaps[i], 1) << "retry " << i + 1;
  }
}

// An instrument the library refuses before any request (a name that cannot go into a request
// path): its row says why at once, though no reply ever comes to paint the board.
TEST_F(BoardTest, AnInstrumentRefusedBeforeAnyRequestIsShownAtOnce) {
  Inputs in;
  in.instruments = "EUR_USD/x";
  in.order_book = false;
  ASSERT_EQ(Load(in, &first_), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(RunFor(5, [&] { return Full(1); })) << Cell(0, "state");
  EXPECT_TRUE(starts_.empty());
  EXPECT_NE(Tooltip(0, "state").find("request path"), std::string::npos) << Tooltip(0, "state");
  handlers_.ExpectNoneWaited();
}

// After the first fill: at most one request per book per instrument per publication over an hour,
// and a reload fills the board from the store without one. Measured: the requests, and the real
// time to a full board with the store empty (replies 200 ms late) and warm.
TEST_F(BoardTest, RequestsOverAnHourAndAReloadFromTheStore) {
  // Tagged, to count what reached the sandbox among the requests of suites running beside it.
  const std::string tag = "TAG_bd" + std::to_string(getpid()) + "_DELAY_200_";
  Inputs in;
  in.instruments = List(tag);
  ASSERT_EQ(Load(in, &first_), mql::INIT_SUCCEEDED);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunFor(900, [&] { return Full(12); }));
  const double cold_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const std::size_t first_fill = starts_.size();
  EXPECT_LE(max_open_, 8);

  const long long filled_ms = Terminal::Get().utc_ms;
  RunFor(3600);
  std::map<std::pair<std::string, std::string>, std::vector<long long>> per_book;
  for (std::size_t i = first_fill; i < starts_.size(); ++i) {
    per_book[{starts_[i].kind, starts_[i].instrument}].push_back(starts_[i].at_ms);
  }
  // Publications in the hour after the fill: 10:20, 10:40, 11:00 (asked 2 min after each).
  for (const char* name : kTwelve) {
    for (const char* kind : {"PositionBook", "OrderBook"}) {
      const auto& times = per_book[{kind, tag + name}];
      SCOPED_TRACE(std::string(kind) + " " + name);
      std::map<long long, int> per_publication;
      for (long long ms : times) per_publication[(ms / 1000 - 120) / 1200]++;
      for (const auto& [publication, n] : per_publication) EXPECT_EQ(n, 1) << publication;
      EXPECT_EQ(per_publication.size(), 3u);
    }
  }
  const std::size_t hour = starts_.size() - first_fill;
  std::printf("requests: first fill %zu, the hour after %zu (from %lld s)\n", first_fill, hour,
              filled_ms / 1000);
  EXPECT_EQ(Cell(0, "time"), "13:00");

  // A reload (another timeframe): the board fills from the store, without a request.
  Unload();
  const std::size_t before_reload = starts_.size();
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(Load(in, &second_), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(RunFor(600, [&] { return Full(12); }));
  const double warm_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("full board: store empty (200 ms replies) %.0f ms, store warm %.0f ms\n", cold_ms,
              warm_ms);
  EXPECT_EQ(Cell(0, "time"), "13:00");
  // The library is still asked (a ticket each); the store answers, so nothing reaches the sandbox.
  const int reached = static_cast<int>(before_reload);
  EXPECT_EQ(k5test::WaitUntilLoggedRequests(K5_SANDBOX_REQUEST_LOG, "/v3/instruments/" + tag,
                                            reached),
            reached);
  EXPECT_GT(starts_.size(), before_reload);
  handlers_.ExpectNoneWaited();
}

// A click on a row switches the chart to that row's instrument, with the chart's symbol suffix;
// one the terminal does not know leaves the chart and says so in the log.
TEST_F(BoardTest, AClickSwitchesTheChart) {
  Terminal& t = Terminal::Get();
  t.symbol = "EURUSDm";
  t.known_symbols = {"EURUSDm", "GBPUSDm", "USDJPYm"};
  Inputs in;
  in.instruments = "EUR_USD,GBP_USD,USD_JPY,XAU_USD";
  in.order_book = false;
  ASSERT_EQ(Load(in, &first_), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(RunFor(600, [&] { return Full(4); }));

  struct Case {
    std::string object;
    std::vector<std::string> switched_to;
  };
  const Case cases[] = {
      {"r2.name", {"USDJPYm"}},
      {"r1.long", {"GBPUSDm"}},
      {"r0.name", {}},  // the chart's own
      {"r3.state", {}},  // XAUUSDm is unknown
      {"h.0", {}},       // the header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    t.symbol_period_requests.clear();
    copy_->click(copy_->prefix() + c.object);
    std::vector<std::string> switched;
    for (const auto& r : t.symbol_period_requests) switched.push_back(r.symbol);
    EXPECT_EQ(switched, c.switched_to);
  }
  EXPECT_NE(t.prints.back().find("XAUUSDm"), std::string::npos) << t.prints.back();
  copy_->click(copy_->prefix() + "r2.name");
  EXPECT_EQ(t.ApplySymbolPeriod(), 1);
  EXPECT_EQ(t.symbol, "USDJPYm");
  EXPECT_EQ(t.period, mql::PERIOD_H1);
}

// The alert rules on one row's values: which rule tells, once per snapshot, not again after a
// reload (terminal global variables), and each way of telling alone.
TEST_F(BoardTest, AlertRules) {
  struct Case {
    const char* name;
    double before, now;
    Inputs in;
    int alerts, pushes, sounds, mails;  // told for the first snapshot
    const char* text;  // in the first message told
  };
  Inputs quiet;
  quiet.alert = false;
  quiet.move = 0;
  Inputs push = quiet, sound = quiet, mail = quiet;
  push.push = true;
  sound.sound = true;
  mail.mail = true;
  Inputs no_move;
  no_move.move = 0;
  Inputs no_cross;
  no_cross.cross = false;
  const Case cases[] = {
      {"crosses up through 60", 58, 61, no_move, 1, 0, 0, 0, "crossed above 60"},
      {"crosses down through 40", 41, 39.5, no_move, 1, 0, 0, 0, "crossed below 40"},
      {"crosses two at once", 59, 81, no_move, 1, 0, 0, 0, "crossed above 80, above 60"},
      {"moves without crossing", 52, 57.5, no_cross, 1, 0, 0, 0, "moved +5.5 points"},
      {"moves less than N", 52, 56.9, no_cross, 0, 0, 0, 0, ""},
      {"crosses and moves", 55, 65, Inputs{}, 2, 0, 0, 0, "crossed above 60"},
      {"stays on a side", 61, 63, Inputs{}, 0, 0, 0, 0, ""},
      {"push alone", 55, 65, push, 0, 1, 0, 0, "crossed above 60"},
      {"sound alone", 55, 65, sound, 0, 0, 1, 0, ""},
      {"e-mail alone", 55, 65, mail, 0, 0, 0, 1, "crossed above 60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal& t = folder_.ResetTerminal();
    Inputs in = c.in;
    in.instruments = "EUR_USD";
    in.order_book = false;
    program::g_prefix = "";
    ASSERT_EQ(Load(in, &first_), mql::INIT_SUCCEEDED);
    auto set = [&](long long snapshot) {
      program::g_cell[0].before = c.before;
      program::g_cell[0].now = c.now;
      program::g_cell[0].nowTime = snapshot;
      program::CheckAlerts(0);
    };
    set(kGrid);
    auto told = [&] {
      return std::vector<int>{static_cast<int>(t.alerts.size()),
                              static_cast<int>(t.notifications.size()),
                              static_cast<int>(t.sounds.size()), static_cast<int>(t.mails.size())};
    };
    const std::vector<int> first = told();
    EXPECT_EQ(first, (std::vector<int>{c.alerts, c.pushes, c.sounds, c.mails}));
    std::string message;
    if (!t.alerts.empty()) message = t.alerts.front();
    if (!t.notifications.empty()) message = t.notifications.front();
    if (!t.mails.empty()) message = t.mails.front().second;
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
    // The same snapshot again, and after a reload: nothing more.
    set(kGrid);
    EXPECT_EQ(told(), first);
    Unload();
    ASSERT_EQ(Load(in, &first_), mql::INIT_SUCCEEDED);
    set(kGrid);
    EXPECT_EQ(told(), first);
    // The next snapshot with the same values tells again.
    set(kGrid + 1200);
    EXPECT_EQ(told(), (std::vector<int>{2 * c.alerts, 2 * c.pushes, 2 * c.sounds, 2 * c.mails}));
    Unload();
  }
}

}  // namespace
