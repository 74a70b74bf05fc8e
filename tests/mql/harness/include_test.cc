// The helpers of k5-mkview.mqh that programs build on to place past books on a chart: the time
// text of a book, the bar time the library turns into a UTC request time (checked against the
// library's own conversion), and the long share of a book. The include comes with the k5-check
// script's translation (a script: CK5Book::Request may wait there).

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "library_folder.h"
#include "mql_runtime.h"
#include "servertime/time_util.h"

namespace program {
#include K5_MQL_PROGRAM
}

namespace {

using mql::Terminal;
using mql_test::LibraryFolder;

long long UnixSeconds(const k5_mkview::ServerDateTime& t) {
  // Days from civil (proleptic Gregorian), as in the well-known algorithm for 1970-based days.
  int y = t.year - (t.month <= 2 ? 1 : 0);
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (t.month + (t.month > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = era * 146097 + doe - 719468;
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

TEST(BookTimeTest, ReadsTheServiceTimeTextAndRefusesOthers) {
  const std::vector<std::pair<const char*, long long>> rows = {
      {"2026-12-11T10:00:00Z", 1796983200},
      {"2019-12-23T15:00:00Z", 1577113200},
      {"2019-12-23T15:00:00.000000000Z", 1577113200},  // fractional seconds are dropped
      {"1970-01-01T00:00:00Z", 0},
      {"2019-12-23T15:00:00", 0},        // no Z: not a UTC text
      {"2019-12-23 15:00:00Z", 0},       // a space instead of T
      {"2019-13-23T15:00:00Z", 0},       // month 13
      {"2019-12-23T24:00:00Z", 0},       // hour 24
      {"2019-12-2xT15:00:00Z", 0},       // not a digit
      {"", 0},
  };
  for (const auto& [text, seconds] : rows) {
    EXPECT_EQ(static_cast<long long>(program::K5ParseBookTime(text)), seconds) << text;
  }
}

// Every half hour (and the second before each hour) from 1988 to 2037, for both kinds of server
// clock (one case each, so that they can run at once): the include's reading of a bar time is the
// library's. 1988: the US rules the include knows start in 1987.
class BarTimeToUtcTest : public ::testing::TestWithParam<int> {};

TEST_P(BarTimeToUtcTest, TurnsBarTimesIntoTheUtcTheLibraryAsksFor) {
  const long long from = 567993600;   // 1988-01-01
  const long long to = 2145916800;    // 2038-01-01, inside the 32-bit range with the offsets
  const int offset = GetParam();
  k5_mkview::TimeUtil::InitTimeZoneInfo(offset);
  int mismatches = 0;
  for (long long t = from; t < to && mismatches < 5; t += 1800) {
    for (long long bar : {t, t - 1}) {
      const long long library =
          UnixSeconds(k5_mkview::TimeUtil::ToServerDateTime(static_cast<std::int32_t>(bar)));
      const long long include = program::K5BarTimeToUtc(bar, offset);
      if (include != library) {
        ++mismatches;
        ADD_FAILURE() << "offset " << offset << ", bar time " << bar << ": include " << include
                      << ", library " << library;
      }
      // The inverse gives a bar time that reads as the same UTC moment.
      const long long back = program::K5UtcToBarTime(library, offset);
      if (program::K5BarTimeToUtc(back, offset) != library) {
        ++mismatches;
        ADD_FAILURE() << "offset " << offset << ": K5UtcToBarTime(" << library << ") = " << back;
      }
    }
  }
}

// 2: a UTC+2/+3 server; -5: US Eastern.
INSTANTIATE_TEST_SUITE_P(Clocks, BarTimeToUtcTest, ::testing::Values(2, -5),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 2 ? std::string("Utc2Utc3")
                                                  : std::string("UsEastern");
                         });

TEST(BarTimeTest, InverseKeepsOrdinaryBarTimes) {
  // 2019-12-23 17:00 on a UTC+2 server is 15:00 UTC; 2019-07-01 12:00 in US Eastern is 16:00 UTC.
  EXPECT_EQ(static_cast<long long>(program::K5UtcToBarTime(1577113200, 2)), 1577120400);
  EXPECT_EQ(static_cast<long long>(program::K5UtcToBarTime(1561996800, -5)), 1561982400);
}

// A script's CK5Book against the sandbox: the snapshot a bar time gets, and its long share
// (the sum of the long percentages over all of them; the sandbox's percentages add up to 100).
TEST(BookClassTest, LongShareOfPastSnapshots) {
  Terminal& t = Terminal::Get();
  t.Reset();
  LibraryFolder folder;
  ASSERT_EQ(folder.error(), "");
  ASSERT_EQ(mql::Utf8(program::K5Init("TERVIK-k5 Practice-2", program::K5_CLOCK_UTC2_UTC3)), "");
  struct Row {
    program::ENUM_K5_BOOK kind;
    long long bar_time;       // server clock, UTC+2 in December
    const char* snapshot;     // the book's own time
    double long_share;        // from the sandbox's book of that snapshot
  };
  const std::vector<Row> rows = {
      {program::K5_POSITION_BOOK, 0, "2026-12-11T10:00:00Z", 52.7419},
      {program::K5_POSITION_BOOK, 1796990399, "2026-12-11T09:40:00Z", 52.4735},  // 11:59:59
      {program::K5_POSITION_BOOK, 1796989200, "2026-12-11T09:40:00Z", 52.4735},  // 11:40:00
      {program::K5_ORDER_BOOK, 1796989200, "2026-12-11T09:40:00Z", 37.5364},
  };
  for (const Row& row : rows) {
    program::CK5Book book;
    book.SetKind(row.kind);
    ASSERT_TRUE(book.Request("EUR_USD", row.bar_time)) << mql::Utf8(book.LastError());
    EXPECT_EQ(mql::Utf8(book.BookTime()), row.snapshot) << row.bar_time;
    EXPECT_NEAR(book.LongShare(), row.long_share, 1e-9) << row.bar_time;
  }
  program::CK5Book empty;
  EXPECT_EQ(empty.LongShare(), mql::EMPTY_VALUE);
}

// The automatic server clock: the terminal's reading is taken only when it is the offset the
// library's clock gives on that date (+3/-4 in US summer, +2/-5 otherwise), and a good reading is
// kept in a terminal global variable for when the terminal cannot read the clock (MetaTrader 4
// at a weekend: the last quote is two days old).
struct ClockCase {
  const char* name;
  long long utc;
  int server_hours;  // the server's clock against UTC
  bool weekend;      // quotes stopped on Friday evening
  int stored;        // the global variable's value beforehand, 0: none
  int offset;        // what InitTimeZoneInfo is to get, 0: refused
  const char* why;   // in the refusal or the note ("": none)
};

void PrintTo(const ClockCase& c, std::ostream* out) { *out << c.name; }

class AutomaticClockTest : public ::testing::TestWithParam<ClockCase> {};

constexpr long long kWinterWednesday = 1705485600;  // 2024-01-17 10:00 UTC
constexpr long long kSummerWednesday = 1721210400;  // 2024-07-17 10:00 UTC
constexpr long long kSaturdayNoon = 1705752000;     // 2024-01-20 12:00 UTC
const char kClockVariable[] = "k5.clock.TERVIK-k5 Practice-2";

TEST_P(AutomaticClockTest, TakesOnlyTheOffsetThatFitsTheDate) {
  const ClockCase& c = GetParam();
  Terminal& t = Terminal::Get();
  t.Reset();
  t.server_offset_seconds = c.server_hours * 3600LL;
  if (c.weekend) {
    t.SetUtc(1705701540);  // Friday 2024-01-19 21:59 UTC, the last quote
    t.FreezeQuotes();
  }
  t.SetUtc(c.utc);
  if (c.stored != 0) t.globals[kClockVariable] = {static_cast<double>(c.stored), 0};
  int offset = 0;
  mql::string why;
  const bool known = program::K5TimeZoneOffset(program::K5_CLOCK_AUTO, offset, why);
  EXPECT_EQ(known, c.offset != 0) << mql::Utf8(why);
  if (c.offset != 0) {
    EXPECT_EQ(offset, c.offset);
  }
  if (c.why[0] == '\0') {
    EXPECT_EQ(mql::Utf8(why), "");
  } else {
    EXPECT_NE(mql::Utf8(why).find(c.why), std::string::npos) << mql::Utf8(why);
  }
  if (!known) {
    EXPECT_NE(mql::Utf8(why).find("set the input \"Server clock\""), std::string::npos);
  }
  // What is kept for the next time: a good reading, else what was there.
  auto kept = t.globals.find(kClockVariable);
  const int expected_kept = known ? c.offset : c.stored;
  if (expected_kept == 0) {
    EXPECT_EQ(kept, t.globals.end());
  } else {
    ASSERT_NE(kept, t.globals.end());
    EXPECT_EQ(kept->second.value, expected_kept);
  }
}

// Weekend readings differ: MetaTrader 5's estimate of the server's time holds at a weekend.
#ifdef __MQL4__
constexpr int kWeekendOffset = 0;
const char kWeekendWhy[] = "the market is closed";
const char kStoredWhy[] = "the server's clock as last read (UTC+2/+3), since the market is closed";
#else
constexpr int kWeekendOffset = 2;
const char kWeekendWhy[] = "";
const char kStoredWhy[] = "";
#endif

INSTANTIATE_TEST_SUITE_P(
    Clocks, AutomaticClockTest,
    ::testing::Values(
        ClockCase{"Utc2InWinter", kWinterWednesday, 2, false, 0, 2, ""},
        ClockCase{"Utc3InSummer", kSummerWednesday, 3, false, 0, 2, ""},
        // A broker fixed at UTC+2, or on central European summer time.
        ClockCase{"Utc2InSummer", kSummerWednesday, 2, false, 0, 0, "UTC+2, which on this date"},
        ClockCase{"Utc3InWinter", kWinterWednesday, 3, false, 0, 0, "UTC+3, which on this date"},
        // Central European winter time, and a broker on UTC.
        ClockCase{"Utc1InWinter", kWinterWednesday, 1, false, 0, 0, "UTC+1"},
        ClockCase{"Utc0", kWinterWednesday, 0, false, 2, 0, "UTC+0"},
        ClockCase{"EasternInWinter", kWinterWednesday, -5, false, 0, -5, ""},
        ClockCase{"EasternInSummer", kSummerWednesday, -4, false, 0, -5, ""},
        ClockCase{"EasternSummerOffsetInWinter", kWinterWednesday, -4, false, 0, 0, "UTC-4"},
        // A good reading replaces what was kept.
        ClockCase{"ReadingReplacesTheKeptOne", kWinterWednesday, -5, false, 2, -5, ""},
        ClockCase{"WeekendWithoutAReading", kSaturdayNoon, 2, true, 0, kWeekendOffset, kWeekendWhy},
        ClockCase{"WeekendWithTheLastReading", kSaturdayNoon, 2, true, 2, 2, kStoredWhy}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

}  // namespace
