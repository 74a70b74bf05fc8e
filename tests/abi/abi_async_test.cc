// The non-blocking book requests through the loaded library against the local sandbox: tickets
// of _Start, _Poll and _Cancel; the same book and the same err text as the blocking call; requests
// side by side (eight transfers at once, the rest waiting their turn); the access record and the
// server clock taken at _Start; the 30 s deadline on both paths; the bound of 64 tickets a kind.
// The sandbox delays (DELAY_<ms>_<name>), holds until released (HOLD_<label>_<name>, then
// RELEASE_<label>), never answers (FAULT_HANG) or trickles (FAULT_TRICKLE) a reply by the
// instrument's name; a case that looks for its requests in the sandbox's log, which the suites
// running beside it write to as well, gives them names of its own (TAG_<label>_<name>). The four
// deadline cases run side by side: one deadline, not four.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "access/token_file.h"
#include "deployment_config.h"
#include "support/books.h"
#include "support/library_copy.h"
#include "support/request_log.h"

namespace {

using k5test::BookView;
using k5test::Books;
using k5test::Err;
using k5test::K5Exports;
using k5test::Kind;
using k5test::kOrder;
using k5test::kPosition;
using k5test::LibraryCopy;
using k5test::LoggedRequest;
using k5test::Narrow;
using k5test::Outcome;
using k5test::ReadRequestLog;
using k5test::U16;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace deployment = k5_mkview::deployment;

constexpr const char16_t* kPracticeServer = u"TERVIK-k5 Practice-2";
constexpr const char16_t* kTradeServer = u"TERVIK-k5 Live-1";
constexpr int kBarTime = 1577120400;  // 2019-12-23 17:00:00 on the server clock
constexpr const char16_t* kBarTimeText = u"2019-12-23T15:00:00Z";  // +2 server clock
constexpr const char* kBarTimeEastern = "2019-12-23T22:00:00Z";    // US Eastern clock
constexpr int kTicketsPerKind = 64;
constexpr int kTransfers = 8;

long long Ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

std::u16string InvalidTicket(int ticket) {
  return u"Invalid ticket passed in " + U16(std::to_string(ticket));
}

// A loaded copy initialised for `server` from a token file holding `token`, with the +2 server
// clock; a failure here fails the calling test.
std::unique_ptr<LibraryCopy> InitialisedCopy(std::u8string_view stem,
                                             const char16_t* server = kPracticeServer,
                                             const std::string& token = "sandbox-practice-token") {
  auto copy = std::make_unique<LibraryCopy>(stem);
  EXPECT_TRUE(copy->loaded()) << copy->error();
  if (!copy->loaded()) return copy;
  copy->WriteTokenFile(k5_mkview::TokenFile::encrypt(token) + "\n");
  EXPECT_EQ(copy->InitCreds(server), u"");
  Err err;
  copy->exports().InitTimeZoneInfo(2, err.get());
  EXPECT_EQ(err.text(), u"");
  return copy;
}

// The last request in the sandbox's log whose target starts with `prefix`.
std::optional<LoggedRequest> LastLogged(const std::string& prefix) {
  std::optional<LoggedRequest> found;
  for (LoggedRequest& r : ReadRequestLog(K5_SANDBOX_REQUEST_LOG)) {
    if (r.target.rfind(prefix, 0) == 0) found = std::move(r);
  }
  return found;
}

// How many requests in the sandbox's log have a target that starts with `prefix`.
int CountLogged(const std::string& prefix) {
  return k5test::CountLoggedRequests(K5_SANDBOX_REQUEST_LOG, prefix);
}

// Waits (a minute at most) until the sandbox's log holds `count` requests whose target starts with
// `prefix`; returns how many it holds by then.
int WaitUntilLogged(const std::string& prefix, int count) {
  return k5test::WaitUntilLoggedRequests(K5_SANDBOX_REQUEST_LOG, prefix, count);
}

// A label for the sandbox's HOLD_ and RELEASE_ names, `stem` and a number drawn once per process:
// a label stays released for the rest of the sandbox's run, and a case run again must find its
// requests held once more.
std::string Label(const std::string& stem) {
  static const std::string drawn = std::to_string(std::random_device()() % 1000000000);
  return stem + drawn;
}

std::string PortOf(std::string_view host) { return std::string(host.substr(host.rfind(':') + 1)); }

// Most cases share one copy, initialised for Practice; a case leaves no ticket behind in it.
// Cases that need fresh numbering, other credentials or all transfers to themselves load their own.
class AbiAsyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = InitialisedCopy(u8"k5-abi-async"); }
  static void TearDownTestSuite() { shared_.reset(); }
  void SetUp() override { ASSERT_TRUE(shared_ && shared_->loaded()); }

  static const K5Exports& lib() { return shared_->exports(); }

  static std::unique_ptr<LibraryCopy> shared_;
};

std::unique_ptr<LibraryCopy> AbiAsyncTest::shared_;

TEST(AbiAsyncTicketTest, TicketsCountFromOnePerKindAndTheKindsAreApart) {
  std::unique_ptr<LibraryCopy> copy = InitialisedCopy(u8"k5-abi-async-tickets");
  ASSERT_TRUE(copy->loaded());
  Books orders(copy->exports(), kOrder), positions(copy->exports(), kPosition);
  for (int expected : {1, 2, 3}) {
    EXPECT_EQ(orders.Start(u"EUR_USD", 0), (Outcome{expected, u""}));
  }
  EXPECT_EQ(positions.Start(u"EUR_USD", 0), (Outcome{1, u""}));

  // Order ticket 3 is no position ticket: neither the poll nor the cancel of that kind reaches it.
  EXPECT_EQ(positions.Poll(3), (Outcome{-1, InvalidTicket(3)}));
  EXPECT_EQ(positions.Cancel(3), u"");
  Outcome third = orders.Wait(3);
  ASSERT_GE(third.result, 1) << Narrow(third.err);
  EXPECT_GT(orders.Read(third.result).size, 0);
  // Ended once collected; numbers go on and are never handed out again.
  EXPECT_EQ(orders.Poll(3), (Outcome{-1, InvalidTicket(3)}));
  EXPECT_EQ(orders.Start(u"EUR_USD", 0), (Outcome{4, u""}));
  EXPECT_EQ(positions.Start(u"EUR_USD", 0), (Outcome{2, u""}));
  for (int ticket : {1, 2, 4}) EXPECT_GE(orders.Wait(ticket).result, 1) << ticket;
  for (int ticket : {1, 2}) EXPECT_GE(positions.Wait(ticket).result, 1) << ticket;
}

TEST(AbiAsyncTicketTest, StartBeforeInitialisationFailsAsTheBlockingCall) {
  LibraryCopy copy(u8"k5-abi-async-uninit");
  ASSERT_TRUE(copy.loaded()) << copy.error();
  for (const Kind* kind : {&kOrder, &kPosition}) {
    Books books(copy.exports(), *kind);
    Outcome blocking = books.Blocking(u"EURUSD", 0);
    ASSERT_EQ(blocking.err.rfind(u"mkView has not been successfully initialized\n", 0), 0u)
        << Narrow(blocking.err);
    EXPECT_EQ(books.Start(u"EURUSD", 0), blocking) << kind->name;
  }
}

TEST_F(AbiAsyncTest, UnknownTicketsPollAsInvalidAndCancelSilently) {
  for (const Kind* kind : {&kOrder, &kPosition}) {
    Books books(lib(), *kind);
    Outcome collected = books.Start(u"EUR_USD", 0);
    ASSERT_GE(collected.result, 1) << Narrow(collected.err);
    Outcome refnum = books.Wait(collected.result);
    ASSERT_GE(refnum.result, 1) << Narrow(refnum.err);
    books.Free(refnum.result);
    Outcome cancelled = books.Start(u"DELAY_1000_EUR_USD", 0);
    ASSERT_GE(cancelled.result, 1) << Narrow(cancelled.err);
    EXPECT_EQ(books.Cancel(cancelled.result), u"");
    // A ticket under way meanwhile, which none of the calls below may touch.
    Outcome live = books.Start(u"DELAY_500_EUR_USD", 0);
    ASSERT_GE(live.result, 1) << Narrow(live.err);

    for (int ticket : {0, -1, 999, INT_MIN, INT_MAX, collected.result, cancelled.result}) {
      EXPECT_EQ(books.Poll(ticket), (Outcome{-1, InvalidTicket(ticket)}))
          << kind->name << " ticket " << ticket;
      EXPECT_EQ(books.Cancel(ticket), u"") << kind->name << " ticket " << ticket;
    }
    Outcome done = books.Wait(live.result);
    EXPECT_GE(done.result, 1) << kind->name << ": " << Narrow(done.err);
    books.Free(done.result);
  }
}

TEST_F(AbiAsyncTest, ErrFollowsTheRulesOfTheCallerBuffer) {
  Books books(lib(), kOrder);
  // A success hands err back empty, whatever the caller left in it.
  std::u16string left_over = u"left over from the caller";
  int ticket = lib().OrderBook_Start(u"EUR_USD", 0, left_over.data());
  ASSERT_GE(ticket, 1);
  EXPECT_EQ(std::u16string(left_over.c_str()), u"");
  std::u16string poll_err = u"left over";
  int refnum = 0;
  for (int i = 0; i < 6000 && refnum == 0; ++i) {
    poll_err = u"left over";
    refnum = lib().OrderBook_Poll(ticket, poll_err.data());
    EXPECT_EQ(std::u16string(poll_err.c_str()), u"");
    if (refnum == 0) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_GE(refnum, 1);
  std::u16string cancel_err = u"left over";
  lib().OrderBook_Cancel(12345, cancel_err.data());
  EXPECT_EQ(std::u16string(cancel_err.c_str()), u"");

  // The unknown ticket's text is cut to the length err had on entry; the text err already held
  // comes back empty.
  const std::u16string full = InvalidTicket(777);
  for (std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{10}, full.size() - 1,
                               full.size(), full.size() + 1}) {
    std::u16string err(capacity, u' ');
    EXPECT_EQ(lib().OrderBook_Poll(777, err.data()), -1);
    EXPECT_EQ(std::u16string(err.c_str()), full.substr(0, capacity)) << "capacity " << capacity;
  }
  std::u16string same = full;
  EXPECT_EQ(lib().OrderBook_Poll(777, same.data()), -1);
  EXPECT_EQ(std::u16string(same.c_str()), u"");

  // An error reply collected through a ten-unit err: its first ten units.
  int failing = books.Start(u"FAULT_404", 0).result;
  ASSERT_GE(failing, 1);
  std::u16string small;
  int result = 0;
  for (int i = 0; i < 6000 && result == 0; ++i) {
    small.assign(10, u' ');
    result = lib().OrderBook_Poll(failing, small.data());
    if (result == 0) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(small, u"{\"errorMes");

  // No err at all: the calls still work.
  int quiet = lib().PositionBook_Start(u"EUR_USD", 0, nullptr);
  ASSERT_GE(quiet, 1);
  int quiet_refnum = 0;
  for (int i = 0; i < 6000 && quiet_refnum == 0; ++i) {
    quiet_refnum = lib().PositionBook_Poll(quiet, nullptr);
    if (quiet_refnum == 0) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_GE(quiet_refnum, 1);
  EXPECT_EQ(lib().PositionBook_Poll(quiet, nullptr), -1);
  lib().PositionBook_Cancel(quiet, nullptr);
  // A null instrument is refused by _Start as by the blocking call.
  EXPECT_EQ(books.Start(nullptr, 0), books.Blocking(nullptr, 0));
  lib().OrderBook_Free(refnum, nullptr);
  lib().PositionBook_Free(quiet_refnum, nullptr);
}

TEST_F(AbiAsyncTest, StartReturnsAtOnceWhileTheServerDelaysItsReply) {
  Books books(lib(), kOrder);
  const Clock::time_point start = Clock::now();
  Outcome ticket = books.Start(u"DELAY_1000_EUR_USD", 0);
  const long long start_ms = Ms(Clock::now() - start);
  ASSERT_GE(ticket.result, 1) << Narrow(ticket.err);
  EXPECT_LT(start_ms, 1000) << "_Start waited for the network";
  EXPECT_EQ(books.Poll(ticket.result), (Outcome{0, u""}));

  int under_way = 0;
  Outcome done = books.Wait(ticket.result, std::chrono::seconds(60), &under_way);
  const long long done_ms = Ms(Clock::now() - start);
  ASSERT_GE(done.result, 1) << Narrow(done.err);
  EXPECT_EQ(done.err, u"");
  EXPECT_GE(done_ms, 1000) << "the book came before the server sent it";
  EXPECT_GT(under_way, 10);  // polled every 10 ms for a second
  BookView book = books.Read(done.result);
  EXPECT_GT(book.size, 0);
  EXPECT_EQ(book.instrument, u"EUR_USD");
  books.Free(done.result);
}

// A request through both paths: the blocking call first, then a ticket for the same arguments.
struct PathsCase {
  std::string name;
  const Kind* kind;
  const char16_t* instrument;
  int time;
  bool refused = false;  // refused before sending: _Start itself fails
};

void PrintTo(const PathsCase& c, std::ostream* out) { *out << c.name; }

class AbiAsyncPathsTest : public AbiAsyncTest, public ::testing::WithParamInterface<PathsCase> {};

// The ticket's book equals the blocking call's, stored under the next refnum; a failure gives the
// same -1 and the same whole err text (trace line included: both paths run the same code); a
// request refused before sending is refused by _Start itself, with that text, and never sent.
TEST_P(AbiAsyncPathsTest, TicketGivesWhatTheBlockingCallGives) {
  const PathsCase& c = GetParam();
  Books books(lib(), *c.kind);
  Outcome blocking = books.Blocking(c.instrument, c.time);
  Outcome started = books.Start(c.instrument, c.time);
  Outcome ticket = started;
  if (c.refused) {
    EXPECT_EQ(started.result, -1);
  } else {
    ASSERT_GE(started.result, 1) << Narrow(started.err);
    EXPECT_EQ(started.err, u"");
    ticket = books.Wait(started.result);
  }
  EXPECT_EQ(ticket.err, blocking.err);
  if (c.refused) {
    // Had the refused name been queued after all, it would go out before a ticket taken later.
    Outcome later = books.ThroughATicket(u"EUR_USD", 0);
    EXPECT_GE(later.result, 1) << Narrow(later.err);
    books.Free(later.result);
    for (const LoggedRequest& r : ReadRequestLog(K5_SANDBOX_REQUEST_LOG)) {
      EXPECT_EQ(r.target.find("NEVERSENT"), std::string::npos) << r.target;
    }
  }
  if (blocking.result < 1) {
    EXPECT_EQ(ticket.result, blocking.result);
    return;
  }
  ASSERT_EQ(ticket.result, blocking.result + 1);
  BookView expected = books.Read(blocking.result);
  EXPECT_EQ(books.Read(ticket.result), expected);
  books.Free(blocking.result);
  books.Free(ticket.result);
}

std::vector<PathsCase> PathsCases() {
  std::vector<PathsCase> cases = {
      {"OrderEurUsdLatest", &kOrder, u"EUR_USD", 0},
      {"OrderEurUsdAtABarTime", &kOrder, u"EURUSD", kBarTime},
      {"OrderUsdJpyAtABarTime", &kOrder, u"USD_JPY", kBarTime},
      {"PositionEurUsdLatest", &kPosition, u"EUR_USD", 0},
      {"PositionEurUsdAtABarTime", &kPosition, u"EURUSD", kBarTime},
      {"PositionTenThousandBuckets", &kPosition, u"SIZE_10000", 0},
      {"OrderGzip", &kOrder, u"FAULT_GZIP", kBarTime},
      {"OrderRedirected", &kOrder, u"FAULT_REDIRECT", kBarTime},
      {"OrderHighBytes", &kOrder, u"FAULT_HIGHBYTES", 0},
      // A reply without the book: a refnum that reads as unknown.
      {"OrderNoBook", &kOrder, u"FAULT_NOBOOK", 0},
      // Error replies: body, line feed, description.
      {"Order404", &kOrder, u"FAULT_404", kBarTime},
      {"Position500", &kPosition, u"FAULT_500", 0},
      // Success without a book value: -1, err empty.
      {"Order204", &kOrder, u"FAULT_204", 0},
      {"PositionSpaces", &kPosition, u"FAULT_SPACES", 0},
      // Bodies that are not the envelope.
      {"OrderMalformed", &kOrder, u"FAULT_MALFORMED", kBarTime},
      {"OrderWrongKindText", &kOrder, u"FAULT_WRONGKIND_TEXT", 0},
      {"PositionTopArray", &kPosition, u"FAULT_TOPARRAY", 0},
      {"OrderDeep", &kOrder, u"FAULT_DEEP", 0},
      {"OrderBadNumber", &kOrder, u"FAULT_BADNUMBER", 0},
  };
  // Names refused before sending, on both kinds. Those that could reach the wire carry NEVERSENT,
  // which the sandbox's log must never show.
  struct Refused {
    const char* name;
    const char16_t* instrument;
  };
  for (Refused r :
       {Refused{"TooShort", u"EU"}, Refused{"Empty", u""}, Refused{"Space", u"NEVERSENT USD"},
        Refused{"LineBreak", u"NEVERSENT\r\nUSD"}, Refused{"NotAscii", u"ЕВРОUSD"},
        Refused{"DotDotSlash", u"GBP_USD/../EUR_USD"}, Refused{"Slash", u"NEVERSENT/USD"},
        Refused{"Backslash", u"NEVERSENT\\USD"}, Refused{"Escape", u"NEVERSENT%5FUSD"}}) {
    cases.push_back({std::string("OrderRefused") + r.name, &kOrder, r.instrument, kBarTime, true});
    cases.push_back({std::string("PositionRefused") + r.name, &kPosition, r.instrument, 0, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Books, AbiAsyncPathsTest, ::testing::ValuesIn(PathsCases()),
                         [](const ::testing::TestParamInfo<PathsCase>& info) {
                           return info.param.name;
                         });

TEST(AbiAsyncTransferTest, EightRequestsRunSideBySideAndTheNinthWaitsItsTurn) {
  std::unique_ptr<LibraryCopy> copy = InitialisedCopy(u8"k5-abi-async-transfers");
  ASSERT_TRUE(copy->loaded());
  Books books(copy->exports(), kOrder);
  // The sandbox holds each of these requests until the label is released, so the eight are under
  // way together however long their connections take, and none ends to make room for the ninth.
  const std::string label = Label("eight");
  const std::string held = "HOLD_" + label + "_EUR_USD";
  const std::string held_prefix = "/v3/instruments/" + held + "/";
  // A worker left idle by a request just before must not hold up the next ones: it takes one,
  // and each of the others gets a transfer of its own.
  Outcome warm = books.ThroughATicket(u"EUR_USD", 0);
  ASSERT_GE(warm.result, 1) << Narrow(warm.err);
  books.Free(warm.result);
  std::vector<int> tickets;
  for (int i = 0; i < kTransfers + 1; ++i) {
    Outcome ticket = books.Start(U16(held).c_str(), 0);
    ASSERT_GE(ticket.result, 1) << Narrow(ticket.err);
    tickets.push_back(ticket.result);
  }
  EXPECT_EQ(WaitUntilLogged(held_prefix, kTransfers), kTransfers)
      << "the first eight did not all reach the server while none had ended";
  // A ninth transfer would bring its request about as soon as the others came.
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(CountLogged(held_prefix), kTransfers) << "more than eight transfers ran at once";
  for (int ticket : tickets) EXPECT_EQ(books.Poll(ticket), (Outcome{0, u""})) << ticket;

  // Released through a blocking call, which runs on this thread, outside the pool.
  Outcome released = books.Blocking(U16("RELEASE_" + label).c_str(), 0);
  ASSERT_GE(released.result, 1) << Narrow(released.err);
  books.Free(released.result);
  for (int ticket : tickets) {
    Outcome o = books.Wait(ticket);
    EXPECT_GE(o.result, 1) << "ticket " << ticket << ": " << Narrow(o.err);
    books.Free(o.result);
  }
  // The ninth went out only once one of the eight had its reply, after the release.
  const std::string release_target = "/v3/instruments/RELEASE_" + label + "/orderBook";
  int before_release = 0, after_release = 0;
  bool released_yet = false;
  for (const LoggedRequest& r : ReadRequestLog(K5_SANDBOX_REQUEST_LOG)) {
    if (r.target == release_target) released_yet = true;
    if (r.target.rfind(held_prefix, 0) == 0) ++(released_yet ? after_release : before_release);
  }
  EXPECT_EQ(before_release, kTransfers);
  EXPECT_EQ(after_release, 1) << "the ninth did not wait for a transfer to end";
}

// A request that waits its turn goes out with the access record and the server clock of its
// _Start, even when InitCreds and InitTimeZoneInfo change both before its transfer begins.
TEST(AbiAsyncTransferTest, QueuedRequestKeepsTheAccessAndClockOfItsStart) {
  std::unique_ptr<LibraryCopy> copy = InitialisedCopy(u8"k5-abi-async-access");
  ASSERT_TRUE(copy->loaded());
  const K5Exports& lib = copy->exports();
  Books books(lib, kOrder);
  // Eight requests the sandbox holds until the label is released take every transfer.
  const std::string label = Label("queued");
  const std::string held = "HOLD_" + label + "_EUR_USD";
  std::vector<int> fillers;
  for (int i = 0; i < kTransfers; ++i) {
    Outcome ticket = books.Start(U16(held).c_str(), 0);
    ASSERT_GE(ticket.result, 1) << Narrow(ticket.err);
    fillers.push_back(ticket.result);
  }
  EXPECT_EQ(WaitUntilLogged("/v3/instruments/" + held + "/", kTransfers), kTransfers);
  const std::string queued_prefix = "/v3/instruments/ASYNC_QUEUED/";
  const int queued_logged = CountLogged(queued_prefix);
  Outcome queued = books.Start(u"ASYNC_QUEUED", kBarTime);
  ASSERT_GE(queued.result, 1) << Narrow(queued.err);

  copy->WriteTokenFile(k5_mkview::TokenFile::encrypt("sandbox-trade-token") + "\n");
  ASSERT_EQ(copy->InitCreds(kTradeServer), u"");
  Err err;
  lib.InitTimeZoneInfo(-5, err.get());
  ASSERT_EQ(err.text(), u"");
  EXPECT_EQ(CountLogged(queued_prefix), queued_logged)
      << "the request went out before the switch: it did not wait for a transfer";
  Outcome after = books.Start(u"ASYNC_AFTER", kBarTime);
  ASSERT_GE(after.result, 1) << Narrow(after.err);

  // Released through a blocking call (with the new access), which runs outside the pool.
  Outcome released = books.Blocking(U16("RELEASE_" + label).c_str(), 0);
  ASSERT_GE(released.result, 1) << Narrow(released.err);
  books.Free(released.result);
  Outcome done = books.Wait(queued.result);
  ASSERT_GE(done.result, 1) << Narrow(done.err);
  EXPECT_EQ(books.Read(done.result).time, kBarTimeText);
  Outcome done_after = books.Wait(after.result);
  EXPECT_GE(done_after.result, 1) << Narrow(done_after.err);
  for (int ticket : fillers) EXPECT_GE(books.Wait(ticket).result, 1) << ticket;

  std::optional<LoggedRequest> sent = LastLogged(queued_prefix);
  ASSERT_TRUE(sent) << "the queued request is not in the sandbox's log";
  EXPECT_EQ(sent->env, "practice");
  EXPECT_EQ(std::to_string(sent->port), PortOf(deployment::kPractice.host));
  EXPECT_EQ(sent->Header("authorization"), "Bearer sandbox-practice-token");
  EXPECT_EQ(sent->target, "/v3/instruments/ASYNC_QUEUED/orderBook?time=" + Narrow(kBarTimeText));
  // The switch itself took: a request started after it goes to the other environment.
  std::optional<LoggedRequest> switched = LastLogged("/v3/instruments/ASYNC_AFTER/");
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->env, "trade");
  EXPECT_EQ(std::to_string(switched->port), PortOf(deployment::kTrade.host));
  EXPECT_EQ(switched->Header("authorization"), "Bearer sandbox-trade-token");
  EXPECT_EQ(switched->target,
            "/v3/instruments/ASYNC_AFTER/orderBook?time=" + std::string(kBarTimeEastern));
}

// A server that never answers and one that sends a byte a second: each request fails 30 s after
// its transfer began, through a ticket and through the blocking call alike, and stores nothing.
// The four run side by side.
TEST_F(AbiAsyncTest, DeadlineEndsSilentAndTricklingServersOnBothPaths) {
  Books books(lib(), kOrder);
  Outcome before = books.Blocking(u"EUR_USD", 0);
  ASSERT_GE(before.result, 1) << Narrow(before.err);

  struct Run {
    const char* path;
    const char16_t* instrument;
    Outcome outcome;
    long long ms = -1;
  };
  std::vector<Run> runs = {{"ticket", u"FAULT_HANG", {}},
                           {"ticket", u"FAULT_TRICKLE", {}},
                           {"blocking", u"FAULT_HANG", {}},
                           {"blocking", u"FAULT_TRICKLE", {}}};
  const Clock::time_point start = Clock::now();
  int hang = books.Start(runs[0].instrument, 0).result;
  int trickle = books.Start(runs[1].instrument, 0).result;
  ASSERT_GE(hang, 1);
  ASSERT_GE(trickle, 1);
  std::vector<std::thread> threads;
  for (Run* run : {&runs[2], &runs[3]}) {
    threads.emplace_back([&books, run] {
      const Clock::time_point begin = Clock::now();
      run->outcome = books.Blocking(run->instrument, 0);
      run->ms = Ms(Clock::now() - begin);
    });
  }
  for (int round = 0; round < 6000 && (runs[0].ms < 0 || runs[1].ms < 0); ++round) {
    for (int i : {0, 1}) {
      if (runs[i].ms >= 0) continue;
      Outcome o = books.Poll(i == 0 ? hang : trickle);
      if (o.result == 0 && Clock::now() - start < std::chrono::seconds(60)) continue;
      runs[i].outcome = o;
      runs[i].ms = Ms(Clock::now() - start);
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  for (std::thread& t : threads) t.join();

  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.path) + " " + Narrow(run.instrument));
    EXPECT_EQ(run.outcome.result, -1);
    EXPECT_NE(run.outcome.err.find(u"timed out after 30 s"), std::u16string::npos)
        << Narrow(run.outcome.err);
    EXPECT_GE(run.ms, 29000);
    EXPECT_LT(run.ms, 45000);
  }
  // Nothing stored by any of the four.
  Outcome next = books.Blocking(u"EUR_USD", 0);
  EXPECT_EQ(next.result, before.result + 1) << Narrow(next.err);
  books.Free(before.result);
  books.Free(next.result);
}

// 64 tickets of a kind under way or uncollected at most; the other kind keeps its own 64; ending
// one ticket, by collecting or cancelling it, makes room for one more.
TEST(AbiAsyncBoundTest, SixtyFourTicketsOfAKindAtMost) {
  std::unique_ptr<LibraryCopy> copy = InitialisedCopy(u8"k5-abi-async-bound");
  ASSERT_TRUE(copy->loaded());
  for (const Kind* kind : {&kOrder, &kPosition}) {
    SCOPED_TRACE(kind->name);
    Books books(copy->exports(), *kind);
    Books other(copy->exports(), kind == &kOrder ? kPosition : kOrder);
    std::vector<int> tickets;
    auto start_one = [&] {
      Outcome o = books.Start(u"DELAY_1000_EUR_USD", 0);
      EXPECT_GE(o.result, 1) << Narrow(o.err);
      if (o.result >= 1) tickets.push_back(o.result);
      return o.result >= 1;
    };
    auto expect_full = [&] {
      Outcome o = books.Start(u"DELAY_1000_EUR_USD", 0);
      EXPECT_EQ(o.result, -1);
      EXPECT_EQ(o.err.rfind(U16(kind->too_many), 0), 0u) << Narrow(o.err);
    };
    for (int i = 0; i < kTicketsPerKind; ++i) ASSERT_TRUE(start_one()) << "ticket " << i + 1;
    expect_full();

    Outcome others = other.Start(u"EUR_USD", 0);
    ASSERT_GE(others.result, 1) << Narrow(others.err);
    EXPECT_EQ(other.Cancel(others.result), u"");

    EXPECT_EQ(books.Cancel(tickets.back()), u"");
    tickets.pop_back();
    EXPECT_TRUE(start_one());
    expect_full();

    Outcome collected = books.Wait(tickets.front());
    EXPECT_GE(collected.result, 1) << Narrow(collected.err);
    books.Free(collected.result);
    tickets.erase(tickets.begin());
    EXPECT_TRUE(start_one());
    expect_full();

    for (int ticket : tickets) EXPECT_EQ(books.Cancel(ticket), u"");
    for (int ticket : tickets) EXPECT_EQ(books.Poll(ticket), (Outcome{-1, InvalidTicket(ticket)}));
  }
  // The abandoned transfers give their turns back: eight new requests all come through.
  Books books(copy->exports(), kOrder);
  std::vector<int> after;
  for (int i = 0; i < kTransfers; ++i) after.push_back(books.Start(u"EUR_USD", 0).result);
  for (int ticket : after) {
    Outcome o = books.Wait(ticket);
    EXPECT_GE(o.result, 1) << "ticket " << ticket << ": " << Narrow(o.err);
  }
}

TEST_F(AbiAsyncTest, CancelAbandonsATransferAndStoresNothing) {
  for (const Kind* kind : {&kOrder, &kPosition}) {
    SCOPED_TRACE(kind->name);
    Books books(lib(), *kind);
    Outcome before = books.Blocking(u"EUR_USD", 0);
    ASSERT_GE(before.result, 1) << Narrow(before.err);

    // Named for this case and kind, so that the case sees its own request reach the sandbox.
    const std::string delayed = "TAG_cancel" + std::string(kind->name) + "_DELAY_1000_EUR_USD";
    const std::string delayed_prefix = "/v3/instruments/" + delayed + "/";
    const int delayed_logged = CountLogged(delayed_prefix);
    Outcome ticket = books.Start(U16(delayed).c_str(), 0);
    ASSERT_GE(ticket.result, 1) << Narrow(ticket.err);
    // Under way: the sandbox has the request and answers it a second after it came.
    ASSERT_EQ(WaitUntilLogged(delayed_prefix, delayed_logged + 1), delayed_logged + 1);
    const Clock::time_point arrived = Clock::now();
    ASSERT_EQ(books.Poll(ticket.result), (Outcome{0, u""}));
    const Clock::time_point cancel = Clock::now();
    EXPECT_EQ(books.Cancel(ticket.result), u"");
    EXPECT_LT(Ms(Clock::now() - cancel), 1000) << "_Cancel waited for the transfer";
    EXPECT_EQ(books.Poll(ticket.result), (Outcome{-1, InvalidTicket(ticket.result)}));
    EXPECT_EQ(books.Cancel(ticket.result), u"");

    // Past the time the reply would have come: still nothing stored.
    std::this_thread::sleep_until(arrived + milliseconds(1500));
    Outcome next = books.Blocking(u"EUR_USD", 0);
    EXPECT_EQ(next.result, before.result + 1) << Narrow(next.err);

    // A book fetched but never collected is discarded: no refnum between the last two blocking
    // calls reads as a book.
    const std::string plain = "TAG_fetched" + std::string(kind->name) + "_EUR_USD";
    const std::string plain_prefix = "/v3/instruments/" + plain + "/";
    const int plain_logged = CountLogged(plain_prefix);
    Outcome fetched = books.Start(U16(plain).c_str(), 0);
    ASSERT_GE(fetched.result, 1) << Narrow(fetched.err);
    // The sandbox has the request and answers at once; the reply is in well before the cancel.
    EXPECT_EQ(WaitUntilLogged(plain_prefix, plain_logged + 1), plain_logged + 1);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(books.Cancel(fetched.result), u"");
    EXPECT_EQ(books.Poll(fetched.result), (Outcome{-1, InvalidTicket(fetched.result)}));
    Outcome last = books.Blocking(u"EUR_USD", 0);
    ASSERT_GT(last.result, next.result) << Narrow(last.err);
    for (int refnum = next.result + 1; refnum < last.result; ++refnum) {
      EXPECT_EQ(books.Read(refnum).size, -1) << "refnum " << refnum << " holds a book";
    }
    for (int refnum : {before.result, next.result, last.result}) books.Free(refnum);
  }
}

}  // namespace
