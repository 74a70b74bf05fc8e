// All the exports called from several threads at once through one loaded copy, against the
// sandbox: credentials switch environments (token file and code exchange) while books are
// requested, blocking and without waiting (tickets started, polled and cancelled by threads other
// than the one that started them), the server clock switches while bar times are converted, and
// books are freed while other threads read them. Every loop is bounded by a count or a deadline.
// Afterwards the sandbox's request log must show each request carrying a base URL and a token of
// the same environment.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access/code_exchange.h"
#include "access/token_file.h"
#include "deployment_config.h"
#include "support/library_copy.h"
#include "support/request_log.h"

namespace {

using k5test::Err;
using k5test::LibraryCopy;
using k5test::LoggedRequest;
using k5test::Narrow;
using k5test::ReadRequestLog;
using k5test::U16;
namespace deployment = k5_mkview::deployment;

struct EnvCase {
  const char* name;  // as the sandbox names it in tokens and in its log
  const char16_t* server;
  const deployment::EnvironmentValues* values;
};

const std::array<EnvCase, 5> kEnvs{{
    {"dev", u"TervikTest-GMT+2 Dev", &deployment::kDev},
    {"staging_practice", u"TervikTest-STG-k5 Practice-3", &deployment::kStagingPractice},
    {"staging_trade", u"TervikTest-STG-GMT-5 Live-Test", &deployment::kStagingTrade},
    {"practice", u"TERVIK-Japan Practice", &deployment::kPractice},
    {"trade", u"TERVIK-k5 Live-2", &deployment::kTrade},
}};

// Bar times on the server clock and the two texts they may become: with the +2 server clock
// (summer +3, winter +2) and with the US Eastern one (-4, -5). Near a changeover the summer offset
// of one initialisation with the winter offset of the other gives a third text, so a conversion
// that read half of each shows.
struct BarCase {
  int bar_time;
  const char16_t* plus_two;
  const char16_t* eastern;
};

constexpr std::array<BarCase, 3> kBars{{
    // 2019-03-10 00:00:00, the night daylight time starts (a mix gives 05:00).
    {1552176000, u"2019-03-09T22:00:00Z", u"2019-03-10T04:00:00Z"},
    // 2019-11-03 00:00:00, the night it ends (a mix gives 2019-11-02T22:00:00Z).
    {1572739200, u"2019-11-02T21:00:00Z", u"2019-11-03T05:00:00Z"},
    // 2019-12-23 17:00:00, deep winter.
    {1577120400, u"2019-12-23T15:00:00Z", u"2019-12-23T22:00:00Z"},
}};

// The instruments only this suite asks for, a pair per test, so that each test finds its own
// lines in the shared request log while the other (or any other suite) runs beside it.
constexpr const char16_t* kOrderInstrument = u"STRESS_ORDER";
constexpr const char16_t* kPositionInstrument = u"STRESS_POSITION";
constexpr const char16_t* kPairingOrderInstrument = u"STRESS_PAIRING_ORDER";
constexpr const char16_t* kPairingPositionInstrument = u"STRESS_PAIRING_POSITION";
constexpr int kMagic = 0x5354;  // marks the codes this suite exchanges
// The exp numbers of each test's exchanges (the Dev exchange before each test uses 1).
constexpr int kAllAtOnceExp = 100;
constexpr int kPairingExp = 200;
constexpr int kArraySize = 400;  // more than any book of the sandbox has buckets (at most 300)

constexpr int kFileSwitches = 40;
constexpr int kExchanges = 15;
constexpr int kClockSwitches = 400;
constexpr int kBookThreads = 2;
constexpr int kBooksPerThread = 24;
constexpr int kReaderThreads = 2;
constexpr int kReadsPerReader = 600;
constexpr int kTicketThreads = 3;
constexpr int kTicketRounds = 12;
constexpr int kTicketsPerRound = 4;
// Tickets of one kind under way or not yet collected (the library's bound), and how many starts
// in a row the threads that fill it may try.
constexpr int kTicketBound = 64;
constexpr int kFillAttempts = kTicketBound + 6;
// Longer than the library's 30 s deadline per request, with room for a slow machine.
constexpr auto kTicketPatience = std::chrono::seconds(90);

// The code in an exchange's form body, or 32 spaces.
std::string ExchangedCode(const std::string& body) {
  std::size_t at = body.find("&code=");
  return at == std::string::npos ? std::string(32, ' ') : body.substr(at + 6, 32);
}

int PortOf(std::string_view host) {
  return std::stoi(std::string(host.substr(host.rfind(':') + 1)));
}

struct Pairing {
  int books = 0, exchanges = 0;
};

// What reached the sandbox from one test: its book requests (for `instruments`) each went to the
// port of the environment their token names, and its exchanges (kMagic with an exp from
// `first_exp` on, `exchanges` of them) each carried that port's own client id. Counts them.
Pairing CheckPairing(const std::set<std::u16string>& instruments, int first_exp, int exchanges) {
  std::set<std::string> targets, codes;
  for (const std::u16string& instrument : instruments) {
    for (const char* kind : {"/orderBook", "/positionBook"}) {
      targets.insert("/v3/instruments/" + Narrow(instrument) + kind);
    }
  }
  // The magic and exp as they stand in a code (bytes 8 to 15 of 16).
  for (int exp = first_exp; exp < first_exp + exchanges; ++exp) {
    codes.insert(k5_mkview::CodeExchange::AssembleCode(0, kMagic, exp).substr(16, 16));
  }
  Pairing counted;
  const std::vector<LoggedRequest> log = ReadRequestLog(K5_SANDBOX_REQUEST_LOG);
  EXPECT_FALSE(log.empty()) << K5_SANDBOX_REQUEST_LOG;
  for (const LoggedRequest& request : log) {
    const std::string& target = request.target;
    const std::string& logged_env = request.env;
    const int port = request.port;
    const std::string& body = request.body;
    const std::string authorization = request.Header("authorization").value_or("");
    const std::string line = request.method + " " + target + " (" + logged_env + ")";
    if (targets.count(target.substr(0, target.find('?'))) != 0) {
      // "Bearer sandbox-<env>-token" or "Bearer issued-<env>-<code>".
      const EnvCase* named = nullptr;
      for (const EnvCase& env : kEnvs) {
        if (authorization == "Bearer sandbox-" + std::string(env.name) + "-token" ||
            authorization.rfind("Bearer issued-" + std::string(env.name) + "-", 0) == 0) {
          named = &env;
        }
      }
      if (named == nullptr) {
        ADD_FAILURE() << "token of no environment: " << authorization << " in " << line;
        continue;
      }
      EXPECT_EQ(port, PortOf(named->values->host)) << line;
      EXPECT_EQ(logged_env, named->name) << line;
      ++counted.books;
    } else if (target == "/v1/oauth2/access_token" &&
               codes.count(ExchangedCode(body).substr(16, 16)) != 0) {
      const EnvCase* owner = nullptr;
      for (const EnvCase& env : kEnvs) {
        if (PortOf(env.values->host) == port) owner = &env;
      }
      if (owner == nullptr) {
        ADD_FAILURE() << "exchange on no environment's port: " << line;
        continue;
      }
      EXPECT_EQ(body.rfind("client_id=" + std::string(owner->values->client_id) + "&", 0), 0u)
          << line;
      ++counted.exchanges;
    }
  }
  return counted;
}

// Failures found on the worker threads, reported on the main one.
class Problems {
 public:
  void Add(std::string text) {
    std::lock_guard<std::mutex> lock(lock_);
    if (texts_.size() < 20) texts_.push_back(std::move(text));
    ++count_;
  }
  void Report() const {
    std::lock_guard<std::mutex> lock(lock_);
    EXPECT_EQ(count_, 0u) << "problems on the worker threads";
    for (const std::string& text : texts_) ADD_FAILURE() << text;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> texts_;
  std::size_t count_ = 0;
};

struct Handle {
  bool order;  // the kind: order book or position book
  int refnum;
};

// Handles published by the book threads for the readers and the freer.
class Published {
 public:
  void Add(Handle h) {
    std::lock_guard<std::mutex> lock(lock_);
    handles_.push_back(h);
  }
  std::optional<Handle> Latest(std::size_t back) const {
    std::lock_guard<std::mutex> lock(lock_);
    if (handles_.empty()) return std::nullopt;
    return handles_[handles_.size() - 1 - back % handles_.size()];
  }
  std::optional<Handle> At(std::size_t i) const {
    std::lock_guard<std::mutex> lock(lock_);
    if (i >= handles_.size()) return std::nullopt;
    return handles_[i];
  }

 private:
  mutable std::mutex lock_;
  std::vector<Handle> handles_;
};

// A ticket under way, not yet ended.
struct Ticket {
  bool order;
  int number;
  int bar;           // index into kBars
  bool expect_book;  // a STRESS_ instrument; else FAULT_404, whose failure text is expected
  int cancel_at;     // cancelled by the thread that takes it after this many polls; -1: never
  int polls;
  std::chrono::steady_clock::time_point started;
};

// Tickets waiting to be polled: a thread takes one, polls it once and puts it back if it is still
// under way, so each ticket is polled by several threads in turn but by one at a time.
class TicketBoard {
 public:
  void Put(const Ticket& t) {
    std::lock_guard<std::mutex> lock(lock_);
    waiting_.push_back(t);
  }
  std::optional<Ticket> Take() {
    std::lock_guard<std::mutex> lock(lock_);
    if (waiting_.empty()) return std::nullopt;
    Ticket t = waiting_.front();
    waiting_.pop_front();
    return t;
  }
  bool Empty() const {
    std::lock_guard<std::mutex> lock(lock_);
    return waiting_.empty();
  }

 private:
  mutable std::mutex lock_;
  std::deque<Ticket> waiting_;  // GUARDED_BY(lock_)
};

bool StartsWith(const std::u16string& text, std::u16string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

class AbiStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_ = std::make_unique<LibraryCopy>(u8"k5-abi-stress");
    ASSERT_TRUE(copy_->loaded()) << copy_->error();
    // The Dev servers' certificates cannot be verified: one Dev exchange first turns validation off
    // in this copy, so every environment can serve books during the run.
    ASSERT_EQ(copy_->InitCreds(kEnvs[0].server, 1.5, kMagic, 1), u"");
    Err err;
    lib().InitTimeZoneInfo(2, err.get());
    ASSERT_EQ(err.text(), u"");
  }

  const k5test::K5Exports& lib() const { return copy_->exports(); }

  // One read of `h` with each reading export: each is whole or, when `may_be_freed`, names the
  // handle as invalid.
  void ReadOnce(const Handle& h, bool may_be_freed = true) {
    const std::u16string invalid = U16("Invalid refnum passed in " + std::to_string(h.refnum));
    Err err;
    int size = h.order ? lib().OrderBook_Sz(h.refnum, err.get())
                       : lib().PositionBook_Sz(h.refnum, err.get());
    if (!(size > 0 && err.text().empty()) &&
        !(may_be_freed && size == -1 && err.text() == invalid)) {
      problems_.Add("_Sz of " + std::to_string(h.refnum) + ": " + std::to_string(size) + ", " +
                    Narrow(err.text()));
    }

    std::vector<double> shorts(kArraySize, NAN), longs(kArraySize, NAN), prices(kArraySize, NAN);
    (h.order ? lib().OrderBook_BookData : lib().PositionBook_BookData)(
        h.refnum, shorts.data(), longs.data(), prices.data(), kArraySize, err.get());
    std::size_t filled = 0;
    while (filled < prices.size() && !std::isnan(prices[filled])) ++filled;
    double short_sum = 0, long_sum = 0;
    for (std::size_t i = 0; i < filled; ++i) {
      short_sum += shorts[i];
      long_sum += longs[i];
    }
    // The long and short percentages of a sandbox book add up to 100 together: only a whole
    // book does.
    bool whole = err.text().empty() && filled > 0 && std::abs(short_sum + long_sum - 100) < 0.01;
    bool refused = may_be_freed && err.text() == invalid && filled == 0 && std::isnan(shorts[0]);
    if (!whole && !refused) {
      problems_.Add("_BookData of " + std::to_string(h.refnum) + ": " + std::to_string(filled) +
                    " buckets, sums " + std::to_string(short_sum) + "/" +
                    std::to_string(long_sum) + ", " + Narrow(err.text()));
    }

    double width = NAN, price = NAN;
    std::u16string time(40, u' '), instrument(40, u' ');
    (h.order ? lib().OrderBook_MetaData : lib().PositionBook_MetaData)(
        h.refnum, &width, &price, 1, time.data(), instrument.data(), err.get());
    std::u16string instrument_text(instrument.c_str());
    std::u16string expected_instrument =
        h.order ? u"STRESS_ORDER" : u"STRESS_POSITION";
    bool meta_whole = err.text().empty() && width > 0 && price > 0 &&
                      instrument_text == expected_instrument &&
                      std::u16string(time.c_str()).size() == 20;
    bool meta_refused =
        may_be_freed &&
        err.text() ==
            U16("Invalid refnum or arrSz passed in: " + std::to_string(h.refnum) + ", 1") &&
        std::isnan(width) && std::isnan(price) && time == std::u16string(40, u' ');
    if (!meta_whole && !meta_refused) {
      problems_.Add("_MetaData of " + std::to_string(h.refnum) + ": " + Narrow(err.text()) +
                    " instrument " + Narrow(instrument_text));
    }
  }

  // The time text of the book under `refnum`.
  std::u16string TimeText(bool order, int refnum) {
    double width = 0, price = 0;
    std::u16string time(40, u' '), instrument(40, u' ');
    Err err;
    (order ? lib().OrderBook_MetaData : lib().PositionBook_MetaData)(
        refnum, &width, &price, 1, time.data(), instrument.data(), err.get());
    return std::u16string(time.c_str()) + (err.text().empty() ? u"" : u" " + err.text());
  }

  // A new handle: refnums are shared by blocking and non-blocking requests and never issued twice.
  void RecordHandle(bool order, int refnum) {
    std::lock_guard<std::mutex> lock(handles_lock_);
    if (!(order ? order_handles_ : position_handles_).insert(refnum).second) {
      problems_.Add("handle " + std::to_string(refnum) + " issued twice");
    }
  }

  // Starts a ticket. Returns it, or nothing when the start was refused: a refusal for the bound
  // of tickets sets *refused (when given); any other outcome is a problem.
  std::optional<Ticket> StartTicket(bool order, const char16_t* instrument, int bar,
                                    bool* refused = nullptr) {
    Err err;
    int number = (order ? lib().OrderBook_Start : lib().PositionBook_Start)(
        instrument, kBars[bar].bar_time, err.get());
    const std::u16string text = err.text();
    if (number >= 1 && text.empty()) {
      std::lock_guard<std::mutex> lock(handles_lock_);
      if (!(order ? order_tickets_ : position_tickets_).insert(number).second) {
        problems_.Add("ticket " + std::to_string(number) + " issued twice");
      }
      return Ticket{order,
                    number,
                    bar,
                    std::u16string(instrument).rfind(u"STRESS_", 0) == 0,
                    -1,
                    0,
                    std::chrono::steady_clock::now()};
    }
    if (number == -1 && StartsWith(text, BoundText(order))) {
      ++bound_refusals_;
      if (refused != nullptr) *refused = true;
      return std::nullopt;
    }
    problems_.Add("_Start of " + Narrow(instrument) + ": " + std::to_string(number) + ", " +
                  Narrow(text));
    return std::nullopt;
  }

  static std::u16string_view BoundText(bool order) {
    return order ? u"too many order-book requests" : u"too many position-book requests";
  }

  // Takes one ticket from the board and cancels or polls it once; one still under way goes back.
  // Returns true when the ticket ended.
  bool ServiceOne(Published* published) {
    std::optional<Ticket> t = board_.Take();
    if (!t) return false;
    const std::string name =
        std::string(t->order ? "order" : "position") + " ticket " + std::to_string(t->number);
    const std::u16string invalid = U16("Invalid ticket passed in " + std::to_string(t->number));
    auto poll = t->order ? lib().OrderBook_Poll : lib().PositionBook_Poll;
    Err err;
    if (t->cancel_at >= 0 && t->polls >= t->cancel_at) {
      (t->order ? lib().OrderBook_Cancel : lib().PositionBook_Cancel)(t->number, err.get());
      if (!err.text().empty()) problems_.Add(name + ": _Cancel wrote " + Narrow(err.text()));
      int after = poll(t->number, err.get());
      if (after != -1 || err.text() != invalid) {
        problems_.Add(name + " after _Cancel: _Poll gave " + std::to_string(after) + ", " +
                      Narrow(err.text()));
      }
      ++cancelled_;
      return true;
    }
    int result = poll(t->number, err.get());
    const std::u16string text = err.text();
    ++t->polls;
    if (result == 0 && text.empty()) {
      if (std::chrono::steady_clock::now() - t->started > kTicketPatience) {
        problems_.Add(name + " still under way after " + std::to_string(t->polls) + " polls");
        return true;
      }
      board_.Put(*t);
      return false;
    }
    if (result >= 1 && text.empty() && t->expect_book) {
      RecordHandle(t->order, result);
      ReadOnce({t->order, result}, /*may_be_freed=*/false);
      // The clock as it was when the ticket started: one whole offset, never half of two.
      const BarCase& bar = kBars[t->bar];
      std::u16string time = TimeText(t->order, result);
      if (time != bar.plus_two && time != bar.eastern) {
        problems_.Add(name + ": bar time " + std::to_string(bar.bar_time) + " became " +
                      Narrow(time));
      }
      published->Add({t->order, result});
      ++ticket_books_;
      return true;
    }
    if (result == -1 && !t->expect_book && text.find(u"HTTP 404") != std::u16string::npos) {
      ++ticket_failures_;
      return true;
    }
    problems_.Add(name + ": _Poll gave " + std::to_string(result) + ", " + Narrow(text));
    return true;
  }

  // Starts tickets of one kind without collecting any until the library refuses one (this
  // thread's own tickets alone reach the bound at start kTicketBound + 1), then hands them to the
  // board, every other one to be cancelled unpolled.
  void FillBound(bool order) {
    std::vector<Ticket> held;
    bool refused = false;
    for (int i = 0; i < kFillAttempts && !refused; ++i) {
      std::optional<Ticket> t =
          StartTicket(order, order ? kOrderInstrument : kPositionInstrument, 2, &refused);
      if (t) held.push_back(*t);
    }
    if (!refused || held.size() > static_cast<std::size_t>(kTicketBound)) {
      problems_.Add(std::string(order ? "order" : "position") + " tickets: " +
                    std::to_string(held.size()) + " held, refused " + (refused ? "then" : "never"));
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      held[i].cancel_at = i % 2 == 0 ? 0 : -1;
      board_.Put(held[i]);
    }
  }

  // What a thread of tickets does besides starting good ones: arguments OrderBook refuses before
  // sending are refused by _Start with the same text; unknown tickets are named as such by _Poll
  // and ignored by _Cancel.
  void TicketEdges(int round) {
    for (bool order : {true, false}) {
      Err err;
      int number = (order ? lib().OrderBook_Start : lib().PositionBook_Start)(u"E", 0, err.get());
      const std::u16string text = err.text();
      // While another thread holds the bound, the bound's text is a fair answer too.
      if (number != -1 || (text != (order ? order_refusal_ : position_refusal_) &&
                           !StartsWith(text, BoundText(order)))) {
        problems_.Add("_Start of \"E\": " + std::to_string(number) + ", " + Narrow(text));
      }
      for (int unknown : {0, -1 - round, 1'000'000 + round}) {
        int result = (order ? lib().OrderBook_Poll : lib().PositionBook_Poll)(unknown, err.get());
        if (result != -1 ||
            err.text() != U16("Invalid ticket passed in " + std::to_string(unknown))) {
          problems_.Add("_Poll of unknown ticket " + std::to_string(unknown) + ": " +
                        std::to_string(result) + ", " + Narrow(err.text()));
        }
        (order ? lib().OrderBook_Cancel : lib().PositionBook_Cancel)(unknown, err.get());
        if (!err.text().empty()) {
          problems_.Add("_Cancel of unknown ticket " + std::to_string(unknown) + ": " +
                        Narrow(err.text()));
        }
      }
    }
  }

  std::unique_ptr<LibraryCopy> copy_;
  Problems problems_;
  TicketBoard board_;
  // What the blocking calls write for the instrument "E", which is too short.
  std::u16string order_refusal_, position_refusal_;
  std::atomic<int> bound_refusals_{0}, cancelled_{0}, ticket_books_{0}, ticket_failures_{0};
  std::mutex handles_lock_;
  std::set<int> order_handles_, position_handles_;  // GUARDED_BY(handles_lock_)
  std::set<int> order_tickets_, position_tickets_;  // GUARDED_BY(handles_lock_)
};

TEST_F(AbiStressTest, AllExportsAtOnce) {
  {
    Err err;
    ASSERT_EQ(lib().OrderBook(u"E", 0, err.get()), -1);
    order_refusal_ = err.text();
    ASSERT_EQ(lib().PositionBook(u"E", 0, err.get()), -1);
    position_refusal_ = err.text();
    ASSERT_FALSE(order_refusal_.empty() || position_refusal_.empty());
  }
  Published published;
  // The threads that publish handles: the blocking book threads and the ticket threads.
  std::atomic<int> producers_running{kBookThreads + kTicketThreads};
  std::atomic<int> ticket_threads_starting{kTicketThreads};
  std::vector<std::thread> threads;
  threads.reserve(4 + kBookThreads + kTicketThreads + kReaderThreads);

  // InitCreds from the token file, cycling through the environments. This thread alone writes
  // and reads the file, so each initialisation reads the token written for it.
  threads.emplace_back([&] {
    for (int i = 0; i < kFileSwitches; ++i) {
      const EnvCase& env = kEnvs[i % kEnvs.size()];
      copy_->WriteTokenFile(
          k5_mkview::TokenFile::encrypt("sandbox-" + std::string(env.name) + "-token"));
      std::u16string err = copy_->InitCreds(env.server);
      if (!err.empty()) problems_.Add("InitCreds for " + std::string(env.name) + ": " + Narrow(err));
    }
  });
  // InitCreds by code exchange, in another order.
  threads.emplace_back([&] {
    for (int i = 0; i < kExchanges; ++i) {
      const EnvCase& env = kEnvs[(3 * i + 1) % kEnvs.size()];
      std::u16string err = copy_->InitCreds(env.server, 2.5, kMagic, kAllAtOnceExp + i);
      if (!err.empty()) problems_.Add("exchange for " + std::string(env.name) + ": " + Narrow(err));
    }
  });
  // The server clock switches back and forth.
  threads.emplace_back([&] {
    for (int i = 0; i < kClockSwitches; ++i) {
      Err err;
      lib().InitTimeZoneInfo(i % 2 == 0 ? -5 : 3, err.get());
      if (!err.text().empty()) problems_.Add("InitTimeZoneInfo: " + Narrow(err.text()));
    }
  });
  // Books as of bar times; each handle is new, and its time text is one clock's whole result.
  for (int t = 0; t < kBookThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBooksPerThread; ++i) {
        const bool order = (i + t) % 2 == 0;
        const BarCase& bar = kBars[(i / 2 + t) % kBars.size()];
        Err err;
        int refnum = order ? lib().OrderBook(kOrderInstrument, bar.bar_time, err.get())
                           : lib().PositionBook(kPositionInstrument, bar.bar_time, err.get());
        if (refnum < 1) {
          problems_.Add("book request: " + std::to_string(refnum) + ", " + Narrow(err.text()));
          continue;
        }
        RecordHandle(order, refnum);
        std::u16string time_text = TimeText(order, refnum);
        if (time_text != bar.plus_two && time_text != bar.eastern) {
          problems_.Add("bar time " + std::to_string(bar.bar_time) + " became " +
                        Narrow(time_text));
        }
        published.Add({order, refnum});
      }
      producers_running.fetch_sub(1);
    });
  }
  // Tickets of both kinds: each thread starts a few per round (good books, a 404, now and then
  // one to cancel) and then polls or cancels whatever tickets are on the board, its own or
  // another thread's. Halfway, two threads each fill the bound of one kind.
  for (int t = 0; t < kTicketThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kTicketRounds; ++round) {
        if (round == kTicketRounds / 2 && t < 2) FillBound(/*order=*/t == 0);
        for (int k = 0; k < kTicketsPerRound; ++k) {
          const bool order = (round + k + t) % 2 == 0;
          const bool fault = k == kTicketsPerRound - 1 && round % 2 == 0;
          std::optional<Ticket> ticket =
              StartTicket(order,
                          fault   ? u"FAULT_404"
                          : order ? kOrderInstrument
                                  : kPositionInstrument,
                          (round + k + t) % static_cast<int>(kBars.size()));
          if (!ticket) continue;
          // Cancelled before its first poll, after one, or after two: queued, under way or
          // fetched and not yet collected, whichever it happens to be by then.
          if (ticket->number % 4 == 1) ticket->cancel_at = (ticket->number / 4) % 3;
          board_.Put(*ticket);
        }
        TicketEdges(round);
        for (int i = 0; i < 2 * kTicketsPerRound; ++i) {
          if (!ServiceOne(&published)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      ticket_threads_starting.fetch_sub(1);
      // What is left on the board is collected by whoever is still here; each ticket gives up
      // on its own after kTicketPatience, so this ends.
      while (ticket_threads_starting.load() > 0 || !board_.Empty()) {
        if (!ServiceOne(&published)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      producers_running.fetch_sub(1);
    });
  }
  // Readers of the latest handles, while the freer below frees them.
  for (int r = 0; r < kReaderThreads; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kReadsPerReader; ++i) {
        std::optional<Handle> h = published.Latest(static_cast<std::size_t>(i + r) % 3);
        if (!h) {
          std::this_thread::yield();
          continue;
        }
        ReadOnce(*h);
      }
    });
  }
  // Frees every published handle, one to three reads behind the newest.
  threads.emplace_back([&] {
    std::size_t next = 0;
    const auto give_up = std::chrono::steady_clock::now() + 3 * kTicketPatience;
    while (std::chrono::steady_clock::now() < give_up) {
      std::optional<Handle> h = published.At(next);
      if (!h) {
        if (producers_running.load() == 0 && !published.At(next)) break;
        std::this_thread::yield();
        continue;
      }
      Err err;
      (h->order ? lib().OrderBook_Free : lib().PositionBook_Free)(h->refnum, err.get());
      if (!err.text().empty()) problems_.Add("_Free: " + Narrow(err.text()));
      ++next;
    }
  });
  for (std::thread& thread : threads) thread.join();
  problems_.Report();

  std::printf("tickets: %d books, %d failures, %d cancelled; %d starts refused for the bound\n",
              ticket_books_.load(), ticket_failures_.load(), cancelled_.load(),
              bound_refusals_.load());
  // Each way a ticket can end came about.
  EXPECT_GT(ticket_books_.load(), 0);
  EXPECT_GT(ticket_failures_.load(), 0);
  EXPECT_GT(cancelled_.load(), 0);
  EXPECT_GE(bound_refusals_.load(), 2);
  // Every handle is gone once freed.
  std::lock_guard<std::mutex> lock(handles_lock_);
  EXPECT_EQ(order_handles_.size() + position_handles_.size(),
            static_cast<std::size_t>(kBookThreads * kBooksPerThread + ticket_books_.load()));
  for (const auto& [order, handles] :
       {std::pair{true, &order_handles_}, std::pair{false, &position_handles_}}) {
    for (int refnum : *handles) {
      Err err;
      EXPECT_EQ((order ? lib().OrderBook_Sz : lib().PositionBook_Sz)(refnum, err.get()), -1)
          << refnum;
    }
  }
  // Each request paired its base URL with its environment's token (as the next test checks on a
  // run of its own): every one of the blocking books and the exchanges reached the sandbox.
  Pairing pairing =
      CheckPairing({kOrderInstrument, kPositionInstrument}, kAllAtOnceExp, kExchanges);
  EXPECT_GE(pairing.books, kBookThreads * kBooksPerThread);
  EXPECT_GE(pairing.exchanges, kExchanges);
}

// What reached the sandbox: each of this test's book requests went to the port of the environment
// its token names, and each of its exchanges carried that port's own client id.
TEST_F(AbiStressTest, EveryRequestPairsItsBaseUrlWithItsEnvironmentsToken) {
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      const EnvCase& env = kEnvs[i % kEnvs.size()];
      copy_->WriteTokenFile(
          k5_mkview::TokenFile::encrypt("sandbox-" + std::string(env.name) + "-token"));
      EXPECT_EQ(copy_->InitCreds(env.server), u"");
      EXPECT_EQ(
          copy_->InitCreds(kEnvs[(i + 2) % kEnvs.size()].server, 3.5, kMagic, kPairingExp + i),
          u"");
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        Err err;
        int refnum = lib().OrderBook(kPairingOrderInstrument, 0, err.get());
        EXPECT_GE(refnum, 1) << Narrow(err.text());
        lib().OrderBook_Free(refnum, err.get());
      }
    });
  }
  // Tickets take the credentials as they are when they start, base URL and token together.
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      const bool order = i % 2 == 0;
      Err err;
      int ticket = (order ? lib().OrderBook_Start : lib().PositionBook_Start)(
          order ? kPairingOrderInstrument : kPairingPositionInstrument, 0, err.get());
      ASSERT_GE(ticket, 1) << Narrow(err.text());
      int refnum = 0;
      const auto give_up = std::chrono::steady_clock::now() + kTicketPatience;
      while (refnum == 0 && std::chrono::steady_clock::now() < give_up) {
        refnum = (order ? lib().OrderBook_Poll : lib().PositionBook_Poll)(ticket, err.get());
        if (refnum == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      EXPECT_GE(refnum, 1) << Narrow(err.text());
      (order ? lib().OrderBook_Free : lib().PositionBook_Free)(refnum, err.get());
    }
  });
  for (std::thread& thread : threads) thread.join();

  Pairing pairing =
      CheckPairing({kPairingOrderInstrument, kPairingPositionInstrument}, kPairingExp, 10);
  EXPECT_GE(pairing.books, 30);
  EXPECT_GE(pairing.exchanges, 10);
}

}  // namespace
