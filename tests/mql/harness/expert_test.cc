// The expert k5-positioning-reader (mql/Experts), translated to C++, with the indicator it makes
// through iCustom (mql/Indicators/k5-positioning.mq5) translated beside it: driven as a terminal
// drives an expert, OnInit, ticks on the simulated clock, OnDeinit, against the built library and
// the sandbox, in the dialect this program was built for. The terminal gives the made indicator
// no timer events (Terminal::CustomIndicator), so only the ticks move it on.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "library_folder.h"
#include "mql_runtime.h"
#include "program_test_support.h"

// The indicator first: the program registered last is the one on the chart (the expert).
namespace indicator {
#include K5_MQL_INDICATOR
}
// The include file's guard would leave the expert without it.
#undef K5_MKVIEW_MQH
namespace expert {
#include K5_MQL_PROGRAM
}

namespace {

using mql::Terminal;

// 2026-12-11 10:41 UTC, a Friday in winter: the trading server (UTC+2) reads 12:41.
constexpr long long kUtc = 1796983200 + 41 * 60;

class ExpertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(folder_.error(), "");
    Terminal& t = folder_.ResetTerminal();
    t.SetUtc(kUtc);
    t.period = mql::PERIOD_H1;
    t.MakeBars(60, 1.10250);
    t.indicator_programs["k5-positioning"] = {
        [](const std::vector<mql::InputValue>& values) { indicator::mql_set_inputs_(values); },
        [] { return indicator::OnInit(); }, [](int reason) { indicator::OnDeinit(reason); },
        [](int total, int prev, const mql::Rates& r) {
          return indicator::OnCalculate(total, prev, r.time, r.open, r.high, r.low, r.close,
                                        r.tick_volume, r.volume, r.spread);
        }};
  }

  void TearDown() override {
    if (loaded_) Unload(mql::REASON_CLOSE);
  }

  int Load() {
    int result = handlers_.Timed("OnInit", [] { return expert::OnInit(); });
    loaded_ = result == mql::INIT_SUCCEEDED;
    return result;
  }

  void Unload(int reason) {
    expert::OnDeinit(reason);
    // What the expert did not release, the terminal does.
    Terminal::Get().ReleaseCustomIndicators(reason);
    loaded_ = false;
  }

  // A tick every simulated second until `done` or `seconds` have passed; 20 ms of real time after
  // each while a request is under way, for the transfers. Returns whether `done` held.
  bool Ticks(int seconds, const std::function<bool()>& done) {
    Terminal& t = Terminal::Get();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int s = 0; s < seconds && std::chrono::steady_clock::now() < give_up; ++s) {
      t.AdvanceMs(1000);
      handlers_.Timed("OnTick", [&] {
        t.Tick([] { expert::OnTick(); });
        return 0;
      });
      if (done()) return true;
      open_.Update();
      if (!open_.tickets().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  static bool Filled() {
    const std::string& comment = Terminal::Get().comment;
    return comment.find("Position book: ") != std::string::npos &&
           comment.find("Order book: ") != std::string::npos &&
           comment.find("no value yet") == std::string::npos;
  }

  mql_test::LibraryFolder folder_;
  bool loaded_ = false;
  mql_test::HandlerTimes handlers_;
  mql_test::OpenRequests open_;
};

// The share written in the comment's line that starts with `title`, or -1.
double ShareIn(const std::string& comment, const std::string& title) {
  const std::size_t at = comment.find(title + ": ");
  double share = -1;
  if (at == std::string::npos ||
      std::sscanf(comment.c_str() + at + title.size() + 2, "%lf%% long", &share) != 1) {
    return -1;
  }
  return share;
}

TEST_F(ExpertTest, FillsItsCommentThroughICustomOnTicksAlone) {
  Terminal& t = Terminal::Get();
  ASSERT_EQ(t.program_type, mql::ProgramType::kExpert);
  ASSERT_EQ(Load(), mql::INIT_SUCCEEDED);
  ASSERT_TRUE(Ticks(120, Filled)) << t.comment;
  handlers_.ExpectNoneWaited();
  // One indicator made (MQL5: in OnInit; MQL4: at the first iCustom); it asked for a timer, which
  // never fires, so the ticks alone filled the comment.
  ASSERT_EQ(t.custom_indicators.size(), 1u);
  const Terminal::CustomIndicator& made = *t.custom_indicators[0];
  EXPECT_GT(made.state.timer_ms, 0);
  EXPECT_EQ(t.timer_ms, 0);

  // The newest bar's values are the long shares of the books for its time.
  const long long bar0 = t.bars.back().time;
  for (const auto& [kind, title, buffer] :
       {std::tuple{"PositionBook", "Position book", 0}, {"OrderBook", "Order book", 1}}) {
    const double share = mql_test::FetchBook(kind, u"EUR_USD", static_cast<int>(bar0)).LongShare();
    EXPECT_NEAR(mql::internal::CustomIndicatorValue(0, buffer, 0).value_or(-1), share, 1e-9)
        << kind;
    EXPECT_NEAR(ShareIn(t.comment, title), share, 0.05) << t.comment;
  }
  EXPECT_NE(t.comment.find("EUR_USD"), std::string::npos) << t.comment;

  Unload(mql::REASON_REMOVE);
  open_.Update();
  EXPECT_TRUE(open_.tickets().empty());
  EXPECT_TRUE(open_.books().empty());
  EXPECT_EQ(t.comment, "");
}

// Without ticks (a closed market), the made indicator does nothing: its timer never fires.
TEST_F(ExpertTest, WithoutTicksTheMadeIndicatorAsksForNothing) {
  Terminal& t = Terminal::Get();
  ASSERT_EQ(Load(), mql::INIT_SUCCEEDED);
  t.RunTimer(60000, [] { ADD_FAILURE() << "the expert set no timer"; });
  for (const mql::ImportCall& call : t.import_calls) {
    EXPECT_EQ(call.function.find("_Start"), std::string::npos) << call.function;
  }
  EXPECT_NE(t.comment.find("waiting"), std::string::npos) << t.comment;
}

struct ReadingCase {
  double long_share;
  const char* reading;
};

class ExpertReadingTest : public ::testing::TestWithParam<ReadingCase> {};

// The contrarian reading against the crowded share (60%): at or above it on either side.
TEST_P(ExpertReadingTest, ReadsTheCrowdedSide) {
  expert::InpCrowded = 60.0;
  const std::string line = mql::Utf8(expert::Line("Position book", GetParam().long_share));
  EXPECT_NE(line.find(GetParam().reading), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Shares, ExpertReadingTest,
    ::testing::Values(ReadingCase{63.0,
                                  "63.0% long, 37.0% short; crowd long, contrarian reading: short"},
                      ReadingCase{60.0, "crowd long, contrarian reading: short"},
                      ReadingCase{59.9, "no crowded side"},
                      ReadingCase{40.0, "crowd short, contrarian reading: long"},
                      ReadingCase{12.5, "12.5% long, 87.5% short; crowd short"},
                      ReadingCase{mql::EMPTY_VALUE, "Position book: no value yet"}));

}  // namespace
