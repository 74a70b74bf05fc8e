// k5-check (mql/Scripts/k5-check.mq5), translated to C++, run by OnStart as the terminal runs a
// script: against the built library and the sandbox, in the dialect this program was built for.
// Each run asserts the script's log step by step, its alert, and the calls it made into the
// library.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "library_folder.h"
#include "mql_runtime.h"

namespace program {
#include K5_MQL_PROGRAM
}

namespace {

using mql::Terminal;
using mql_test::LibraryFolder;

// The script's inputs as it declares them.
void DefaultInputs() {
  program::InpServer = "";
  program::InpInstrument = "";
  program::InpServerClock = program::K5_CLOCK_AUTO;
  program::InpBarTime = 0;
}

// The functions called, each run of the same function counted once (the script polls).
std::vector<std::string> CallSequence(const std::vector<mql::ImportCall>& calls) {
  std::vector<std::string> names;
  for (const mql::ImportCall& call : calls) {
    if (names.empty() || names.back() != call.function) names.push_back(call.function);
  }
  return names;
}

const mql::ImportCall* FirstCall(const std::string& function) {
  for (const mql::ImportCall& call : Terminal::Get().import_calls) {
    if (call.function == function) return &call;
  }
  return nullptr;
}

const char kDllsMessage[] =
    "DLL imports are not allowed: switch on \"Allow DLL imports\" under Tools > Options > Expert "
    "Advisors, or on the Common (Dependencies) tab of this program's properties, then attach it "
    "again";
// The chart's own instrument, so written with the chart's 5 digits.
const char kSummary[] =
    "order book of EUR_USD at 2026-12-11T10:00:00Z: 241 buckets, price 1.10250, bucket width "
    "0.00050";
// The library follows its message with "\nat <where>"; a line expected to end with kTrace is
// compared up to there.
const char kTrace[] = "\nat ";

struct ScriptRun {
  const char* name;
  bool dlls_allowed;
  const char* server;               // InpServer
  std::vector<std::string> prints;  // the log, line by line
  std::string alert;
  std::vector<std::string> calls;  // CallSequence
};

void PrintTo(const ScriptRun& run, std::ostream* out) { *out << run.name; }

// The log as expected: lines ending in kTrace only up to the trace.
std::vector<std::string> WithoutTraces(std::vector<std::string> lines,
                                       const std::vector<std::string>& expected) {
  for (std::size_t i = 0; i < lines.size() && i < expected.size(); ++i) {
    const std::string& e = expected[i];
    if (e.size() >= 4 && e.compare(e.size() - 4, 4, kTrace) == 0 &&
        lines[i].find(kTrace) != std::string::npos) {
      lines[i].resize(lines[i].find(kTrace) + 4);
    }
  }
  return lines;
}

class CheckScriptTest : public ::testing::TestWithParam<ScriptRun> {};

TEST_P(CheckScriptTest, LogsEachStepAndStopsAtTheFirstFailure) {
  const ScriptRun& run = GetParam();
  Terminal& t = Terminal::Get();
  t.Reset();
  LibraryFolder folder;  // the terminal's k5-mkview.dll from here on
  ASSERT_EQ(folder.error(), "");
  t.dlls_allowed = run.dlls_allowed;
  // EURUSD on the chart, a server at UTC+2 connected and quoting: the script's defaults.
  ASSERT_EQ(t.symbol, "EURUSD");
  DefaultInputs();
  program::InpServer = run.server;

  program::OnStart();

  EXPECT_EQ(WithoutTraces(t.prints, run.prints), run.prints);
  EXPECT_EQ(t.alerts, std::vector<std::string>{run.alert});
  EXPECT_EQ(CallSequence(t.import_calls), run.calls);
}

// The arguments behind the passing run's steps.
TEST(CheckScriptCallsTest, PassTheLibraryWhatTheStepsSay) {
  Terminal& t = Terminal::Get();
  t.Reset();
  LibraryFolder folder;
  ASSERT_EQ(folder.error(), "");
  DefaultInputs();
  program::OnStart();

  const mql::ImportCall* zone = FirstCall("InitTimeZoneInfo");
  ASSERT_NE(zone, nullptr);
  EXPECT_EQ(zone->int_args, std::vector<long long>{2});  // UTC+2/+3 estimated from the clocks
  const mql::ImportCall* creds = FirstCall("InitCreds");
  ASSERT_NE(creds, nullptr);
  EXPECT_EQ(creds->text_args, std::vector<std::string>{"TERVIK-k5 Practice-2"});
  EXPECT_EQ(creds->int_args, (std::vector<long long>{0, 0}));  // magic, exp: the token file
  const mql::ImportCall* start = FirstCall("OrderBook_Start");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->text_args, std::vector<std::string>{"EUR_USD"});
  EXPECT_EQ(start->int_args, std::vector<long long>{0});  // the latest book
  EXPECT_EQ(start->result, 1);
  const mql::ImportCall* data = FirstCall("OrderBook_BookData");
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(data->int_args.size(), 2u);
  EXPECT_EQ(data->int_args[1], 241);  // arrSz: the size the library gave
  // The polls waited with Sleep(20): the script does not spin.
  std::size_t polls = 0;
  for (const mql::ImportCall& call : t.import_calls) polls += call.function == "OrderBook_Poll";
  EXPECT_LT(polls, 1500u);
}

std::string Ok(const std::string& step) { return "k5-check: " + step + ": ok"; }

const std::vector<std::string> kAllCalls = {
    "OrderBook_Sz", "InitTimeZoneInfo",   "InitCreds",          "OrderBook_Start", "OrderBook_Poll",
    "OrderBook_Sz", "OrderBook_BookData", "OrderBook_MetaData", "OrderBook_Free"};

INSTANTIATE_TEST_SUITE_P(
    Runs, CheckScriptTest,
    ::testing::Values(
        ScriptRun{"AllStepsPass",
                  true,
                  "",
                  {Ok("1/5 DLL imports allowed"), Ok("2/5 k5-mkview.dll loaded"),
                   Ok("3/5 time zone set (server clock UTC+2/+3)"),
                   Ok("4/5 credentials initialised for \"TERVIK-k5 Practice-2\""),
                   Ok("5/5 order book of EUR_USD fetched"), std::string("k5-check: ") + kSummary},
                  std::string("k5-check: all 5 steps passed; ") + kSummary,
                  kAllCalls},
        ScriptRun{
            "UnknownServerStopsAtTheCredentials",
            true,
            "TERVIK-k5 Practice-9",
            {Ok("1/5 DLL imports allowed"), Ok("2/5 k5-mkview.dll loaded"),
             Ok("3/5 time zone set (server clock UTC+2/+3)"),
             std::string("k5-check: 4/5 credentials initialised for \"TERVIK-k5 Practice-9\": "
                         "FAILED: InitCreds(\"TERVIK-k5 Practice-9\"): Unrecognized Server: "
                         "TERVIK-k5 Practice-9") +
                 kTrace},
            "k5-check failed at \"4/5 credentials initialised for \"TERVIK-k5 Practice-9\"\": "
            "InitCreds(\"TERVIK-k5 Practice-9\"): Unrecognized Server: TERVIK-k5 Practice-9",
            {"OrderBook_Sz", "InitTimeZoneInfo", "InitCreds"}},
        ScriptRun{"DllImportsNotAllowedStopsAtStepOne",
                  false,
                  "",
                  {std::string("k5-check: 1/5 DLL imports allowed: FAILED: ") + kDllsMessage},
                  std::string("k5-check failed at \"1/5 DLL imports allowed\": ") + kDllsMessage,
                  {}}),
    [](const ::testing::TestParamInfo<ScriptRun>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

std::string LastPrint() {
  const std::vector<std::string>& prints = Terminal::Get().prints;
  return prints.empty() ? "" : prints.back();
}

// At a weekend MetaTrader 4 knows the server's clock only from the last quote, two days old by
// then: the automatic clock cannot be read, which stops only a check of a past book (the latest
// needs no clock) and says which input to set. MetaTrader 5's estimate holds.
TEST(CheckScriptClockTest, AtAWeekendTheAutomaticClockIsRefusedOnlyWhereItCannotBeRead) {
  Terminal& t = Terminal::Get();
  t.Reset();
  LibraryFolder folder;
  ASSERT_EQ(folder.error(), "");
  DefaultInputs();
  t.SetUtc(1705701540);  // quotes stopped on Friday 2024-01-19 at 21:59 UTC
  t.FreezeQuotes();
  t.SetUtc(1705752000);  // Saturday noon
  const std::string unreadable =
      "cannot tell the trading server's clock: the market is closed (weekend), so the last "
      "quote's time is old; set the input \"Server clock\" to UTC+2/+3 or US Eastern";
  program::OnStart();
  EXPECT_EQ(LastPrint(), std::string("k5-check: ") + kSummary);
#ifdef __MQL4__
  EXPECT_EQ(t.prints.at(2),
            "k5-check: 3/5 time zone not needed for the latest book, not set: " + unreadable);
  EXPECT_EQ(FirstCall("InitTimeZoneInfo"), nullptr);

  // A past book needs it.
  t.prints.clear();
  program::InpBarTime = 1705701540 + 7200 - 3600;
  program::OnStart();
  EXPECT_EQ(LastPrint(), "k5-check: 3/5 time zone set: FAILED: " + unreadable);
  EXPECT_EQ(FirstCall("InitTimeZoneInfo"), nullptr);
  program::InpBarTime = 0;
#endif

  // Chosen explicitly, the clock needs no estimate.
  t.prints.clear();
  program::InpServerClock = program::K5_CLOCK_UTC2_UTC3;
  program::OnStart();
  EXPECT_EQ(LastPrint(), std::string("k5-check: ") + kSummary);
}

// Another instrument than the chart's is written with the decimals its book needs, not the
// chart's five.
TEST(CheckScriptInstrumentTest, AnotherInstrumentIsWrittenWithItsOwnDecimals) {
  Terminal& t = Terminal::Get();
  t.Reset();
  LibraryFolder folder;
  ASSERT_EQ(folder.error(), "");
  DefaultInputs();
  program::InpInstrument = "USD_JPY";
  program::OnStart();
  EXPECT_EQ(LastPrint(),
            "k5-check: order book of USD_JPY at 2026-12-11T10:00:00Z: 62 buckets, price 109.50, "
            "bucket width 0.05");
}

// Unlike the blocking OrderBook, the script's wait ends when the user stops it, and the request
// is cancelled.
TEST(CheckScriptStopTest, StoppingTheScriptEndsTheWaitAndCancelsTheRequest) {
  Terminal& t = Terminal::Get();
  t.Reset();
  LibraryFolder folder;
  ASSERT_EQ(folder.error(), "");
  DefaultInputs();
  program::InpInstrument = "DELAY_30000_EUR_USD";
  int sleeps = 0;
  t.on_sleep = [&](int) {
    if (++sleeps == 10) t.stopped = true;
  };
  program::OnStart();
  t.on_sleep = nullptr;
  EXPECT_EQ(LastPrint(),
            "k5-check: 5/5 order book of DELAY_30000_EUR_USD fetched: FAILED: stopped before the "
            "book arrived");
  const mql::ImportCall* start = FirstCall("OrderBook_Start");
  const mql::ImportCall* cancel = FirstCall("OrderBook_Cancel");
  ASSERT_NE(start, nullptr);
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->int_args, std::vector<long long>{start->result});
}

}  // namespace
