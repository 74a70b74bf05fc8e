// The snapshot store through the loaded library against the local sandbox: a question the store
// has answered comes back from it, on both paths, with the very book the service sent and no
// request; the latest for a minute; a question under way is joined, not asked again; with the
// store off (never on, or turned off) every request goes out; an unusable folder or bound says so
// in err and leaves the store off; two processes filling one folder at once, and a process killed
// while it writes, leave only whole files that a third reader answers from.
//
// Requests are counted in the sandbox's log by instrument names of the case's own
// (TAG_<label>_<name>); HOLD_<label>_<name> keeps a transfer under way until RELEASE_<label>. The
// sandbox keeps a snapshot every 20 minutes, so a question for S + 5 min gets the snapshot S and
// proves [S, S + 5 min] for that snapshot.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include "abi/store_questions.h"
#include "access/token_file.h"
#include "lifecycle/child_process.h"
#include "lifecycle/library_folder.h"
#include "snapshots/file_form.h"
#include "support/books.h"
#include "support/library_copy.h"
#include "support/request_log.h"

namespace {

namespace fs = std::filesystem;
using k5test::BarTime;
using k5test::BookView;
using k5test::Books;
using k5test::ChildEnd;
using k5test::ChildProcess;
using k5test::Err;
using k5test::K5Exports;
using k5test::Kind;
using k5test::kOrder;
using k5test::kPosition;
using k5test::LibraryCopy;
using k5test::Narrow;
using k5test::Outcome;
using k5test::Question;
using k5test::U16;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMinute = 60;
constexpr int kMegabytes = 256;
// A past snapshot S; the cases ask for S + 5 min first.
const int kSnapshot = BarTime(2019, 12, 10, 8, 0);

// A label for TAG_, HOLD_ and RELEASE_ names: `stem` and a number drawn once per process, so a
// case run again (and a label the sandbox released for the rest of its run) starts afresh.
std::string Label(const std::string& stem) {
  static const std::string drawn = std::to_string(std::random_device()() % 1000000000);
  return stem + drawn;
}

std::string Target(const std::string& instrument) { return "/v3/instruments/" + instrument + "/"; }

int CountLogged(const std::string& prefix) {
  return k5test::CountLoggedRequests(K5_SANDBOX_REQUEST_LOG, prefix);
}

int WaitUntilLogged(const std::string& prefix, int count) {
  return k5test::WaitUntilLoggedRequests(K5_SANDBOX_REQUEST_LOG, prefix, count);
}

// "S+5min" for a bar time five minutes past kSnapshot, for traces.
std::string FromSnapshot(int time) {
  const int minutes = (time - kSnapshot) / kMinute;
  return std::string("S") + (minutes < 0 ? "" : "+") + std::to_string(minutes) + "min";
}

std::u16string InvalidTicket(int ticket) {
  return u"Invalid ticket passed in " + U16(std::to_string(ticket));
}

// A folder of the case's own, removed with all it holds.
class TempFolder {
 public:
  explicit TempFolder(const std::string& stem) {
    std::random_device random;
    do {
      path_ = fs::temp_directory_path() / (stem + "-" + std::to_string(random()));
    } while (!fs::create_directory(path_));
  }
  ~TempFolder() {
    // On Windows a worker of a copy just unloaded may hold a file of the store a moment longer.
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::error_code error;
      fs::remove_all(path_, error);
      if (!fs::exists(path_, error)) return;
      std::this_thread::sleep_for(milliseconds(100));
    }
    ADD_FAILURE() << "cannot remove " << path_.string();
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A loaded copy initialised for Practice with the +2 server clock.
std::unique_ptr<LibraryCopy> InitialisedCopy(std::u8string_view stem) {
  auto copy = std::make_unique<LibraryCopy>(stem);
  EXPECT_TRUE(copy->loaded()) << copy->error();
  if (!copy->loaded()) return copy;
  copy->WriteTokenFile(k5_mkview::TokenFile::encrypt("sandbox-practice-token") + "\n");
  EXPECT_EQ(copy->InitCreds(u"TERVIK-k5 Practice-2"), u"");
  Err err;
  copy->exports().InitTimeZoneInfo(2, err.get());
  EXPECT_EQ(err.text(), u"");
  return copy;
}

// What err holds after SnapshotStore.
std::u16string SetStore(const K5Exports& lib, const std::u16string& folder, int megabytes) {
  Err err;
  lib.SnapshotStore(folder.c_str(), megabytes, err.get());
  return err.text();
}

std::u16string TurnOn(const K5Exports& lib, const fs::path& folder) {
  return SetStore(lib, folder.u16string(), kMegabytes);
}

enum class Path { kBlocking, kTicket };

Outcome Ask(const Books& books, Path path, const std::u16string& instrument, int time) {
  return path == Path::kBlocking ? books.Blocking(instrument.c_str(), time)
                                 : books.ThroughATicket(instrument.c_str(), time);
}

// The book, then the refnum freed.
BookView Take(const Books& books, const Outcome& o) {
  BookView view = books.Read(o.result);
  if (o.result >= 1) books.Free(o.result);
  return view;
}

// The snapshot file in the folder and what it decodes to (nothing when it does not decode).
struct BookFile {
  fs::path path;
  std::optional<k5_mkview::DecodedSnapshot> decoded;
};

// Every file under `folder` whose name ends in ".bk".
std::vector<BookFile> BookFiles(const fs::path& folder) {
  std::vector<BookFile> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& path = it->path();
    if (!it->is_regular_file(error) || !path.filename().string().ends_with(".bk")) continue;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    files.push_back({path, k5_mkview::SnapshotFileForm::Decode(bytes)});
  }
  return files;
}

// How many files under `folder` have a name that `counts`.
int CountFiles(const fs::path& folder, const std::function<bool(const std::string&)>& counts) {
  int n = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (counts(it->path().filename().string())) ++n;
  }
  return n;
}

bool IsBookFile(const std::string& name) { return name.ends_with(".bk"); }
bool IsTemporaryFile(const std::string& name) { return name.starts_with(".tmp-"); }

// A snapshot as the files name it: kind and time (seconds since 1970 UTC).
using SnapshotKey = std::pair<k5_mkview::BookKind, std::int64_t>;

SnapshotKey KeyOf(const Question& q) {
  std::int64_t utc = q.bar_time - k5test::kServerOffsetSeconds;
  return {q.kind == &kOrder ? k5_mkview::BookKind::kOrderBook : k5_mkview::BookKind::kPositionBook,
          utc - utc % k5test::kGridSeconds};
}

SnapshotKey KeyOf(const k5_mkview::DecodedSnapshot& d) {
  return {d.header.kind, d.header.snapshot_time};
}

// Blocking calls on threads of their own for a held question; whatever becomes of the case, the
// label is released and the threads joined before it ends.
class HeldCalls {
 public:
  HeldCalls(const K5Exports& releaser, std::string label)
      : releaser_(releaser), label_(std::move(label)) {}
  ~HeldCalls() { Release(); }
  HeldCalls(const HeldCalls&) = delete;
  HeldCalls& operator=(const HeldCalls&) = delete;

  void Blocking(const Books& books, const std::u16string& instrument, int time, Outcome* out) {
    threads_.emplace_back([&books, instrument, time, out] {
      *out = books.Blocking(instrument.c_str(), time);
    });
  }

  // Lets the held transfers go on and waits for the calls.
  void Release() {
    if (!released_) {
      released_ = true;
      Books books(releaser_, kOrder);
      Outcome o = books.Blocking(U16("RELEASE_" + label_).c_str(), 0);
      EXPECT_GE(o.result, 1) << Narrow(o.err);
      Take(books, o);
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  const K5Exports& releaser_;
  const std::string label_;
  std::vector<std::thread> threads_;
  bool released_ = false;
};

// A copy with the store off for the whole suite, whose books are the reference; a copy with the
// store on in a fresh folder for each case.
class AbiStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { off_ = InitialisedCopy(u8"k5-abi-store-off"); }
  static void TearDownTestSuite() { off_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(off_ && off_->loaded());
    on_ = InitialisedCopy(u8"k5-abi-store-on");
    ASSERT_TRUE(on_->loaded());
    ASSERT_EQ(TurnOn(on_->exports(), store_.path()), u"");
  }

  static const K5Exports& off() { return off_->exports(); }
  const K5Exports& on() const { return on_->exports(); }

  // What the copy without the store gets.
  static BookView Expected(const Kind& kind, const std::u16string& instrument, int time) {
    Books books(off(), kind);
    Outcome o = books.Blocking(instrument.c_str(), time);
    EXPECT_GE(o.result, 1) << Narrow(o.err);
    return Take(books, o);
  }

  // Another copy with the store on in this case's folder.
  std::unique_ptr<LibraryCopy> Reader() const {
    auto copy = InitialisedCopy(u8"k5-abi-store-reader");
    if (copy->loaded()) {
      EXPECT_EQ(TurnOn(copy->exports(), store_.path()), u"");
    }
    return copy;
  }

  TempFolder store_{"k5-abi-store"};  // first in, last out: removed once the copies are unloaded
  std::unique_ptr<LibraryCopy> on_;
  static std::unique_ptr<LibraryCopy> off_;
};

std::unique_ptr<LibraryCopy> AbiStoreTest::off_;

struct PathCase {
  const char* name;
  const Kind* kind;
  Path path;
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class AbiStorePastTest : public AbiStoreTest, public ::testing::WithParamInterface<PathCase> {};

// Asked at S + 5 min, then at S, S + 3 min and S + 5 min again: one request, new refnums with the
// book the service sent (and the copy without the store gets), a ticket ended at its first poll;
// another copy on the folder reads it from its file. A time before S (another snapshot) and one
// past the proven end go to the service.
TEST_P(AbiStorePastTest, AnsweredTimesComeFromTheStore) {
  const PathCase& c = GetParam();
  const std::string name = "TAG_" + Label(c.name) + "_EUR_USD";
  const std::u16string instrument = U16(name);
  const std::string target = Target(name);
  Books books(on(), *c.kind);
  const int asked = kSnapshot + 5 * kMinute;

  Outcome first = Ask(books, c.path, instrument, asked);
  ASSERT_GE(first.result, 1) << Narrow(first.err);
  EXPECT_EQ(first.err, u"");
  ASSERT_EQ(CountLogged(target), 1);
  const BookView expected = Expected(*c.kind, instrument, asked);
  ASSERT_GT(expected.size, 0);
  EXPECT_EQ(books.Read(first.result), expected);
  const int logged = CountLogged(target);

  std::vector<int> refnums{first.result};
  for (int time : {kSnapshot, kSnapshot + 3 * kMinute, asked}) {
    SCOPED_TRACE(FromSnapshot(time));
    Outcome again;
    if (c.path == Path::kTicket) {
      Outcome ticket = books.Start(instrument.c_str(), time);
      ASSERT_GE(ticket.result, 1) << Narrow(ticket.err);
      again = books.Poll(ticket.result);
    } else {
      again = books.Blocking(instrument.c_str(), time);
    }
    ASSERT_GE(again.result, 1) << Narrow(again.err);
    EXPECT_EQ(again.err, u"");
    EXPECT_EQ(std::count(refnums.begin(), refnums.end(), again.result), 0) << again.result;
    EXPECT_EQ(books.Read(again.result), expected);
    refnums.push_back(again.result);
  }
  EXPECT_EQ(CountLogged(target), logged);
  // Each refnum holds the book by itself.
  books.Free(first.result);
  EXPECT_EQ(books.Read(first.result).size, -1);
  EXPECT_EQ(books.Read(refnums.back()), expected);
  for (int refnum : refnums) books.Free(refnum);

  {
    std::unique_ptr<LibraryCopy> reader = Reader();
    ASSERT_TRUE(reader->loaded());
    Books other(reader->exports(), *c.kind);
    EXPECT_EQ(Take(other, Ask(other, c.path, instrument, kSnapshot + 3 * kMinute)), expected);
    EXPECT_EQ(CountLogged(target), logged) << "the second copy did not read the folder";
  }

  for (int time : {kSnapshot - kMinute, kSnapshot + 10 * kMinute}) {
    SCOPED_TRACE(FromSnapshot(time));
    const int before = CountLogged(target);
    BookView got = Take(books, Ask(books, c.path, instrument, time));
    EXPECT_EQ(CountLogged(target), before + 1) << "answered without proof";
    EXPECT_EQ(got, Expected(*c.kind, instrument, time));
  }
  // The reply for S + 10 min proved it.
  const int before = CountLogged(target);
  EXPECT_EQ(Take(books, Ask(books, c.path, instrument, kSnapshot + 10 * kMinute)), expected);
  EXPECT_EQ(CountLogged(target), before);
}

INSTANTIATE_TEST_SUITE_P(Paths, AbiStorePastTest,
                         ::testing::Values(PathCase{"OrderBlocking", &kOrder, Path::kBlocking},
                                           PathCase{"OrderTicket", &kOrder, Path::kTicket},
                                           PathCase{"PositionBlocking", &kPosition, Path::kBlocking},
                                           PathCase{"PositionTicket", &kPosition, Path::kTicket}),
                         [](const auto& info) { return std::string(info.param.name); });

// Replies the store must not keep: each is asked twice and both reach the service, with what the
// copy without the store gets (the same err text, the same unreadable refnum).
struct KeptOutCase {
  const char* name;
  const char* instrument;  // after TAG_<label>_
  Path path;
};

void PrintTo(const KeptOutCase& c, std::ostream* out) { *out << c.name; }

class AbiStoreKeptOutTest : public AbiStoreTest,
                            public ::testing::WithParamInterface<KeptOutCase> {};

TEST_P(AbiStoreKeptOutTest, AskedAgainGoesToTheService) {
  const KeptOutCase& c = GetParam();
  const std::string name = "TAG_" + Label(c.name) + "_" + c.instrument;
  const std::u16string instrument = U16(name);
  const int time = kSnapshot + 5 * kMinute;
  Books books(on(), kOrder), reference(off(), kOrder);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Outcome got = Ask(books, c.path, instrument, time);
    Outcome want = reference.Blocking(instrument.c_str(), time);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.result >= 1, want.result >= 1) << got.result << " " << want.result;
    EXPECT_EQ(Take(books, got), Take(reference, want));
  }
  EXPECT_EQ(CountLogged(Target(name)), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, AbiStoreKeptOutTest,
    ::testing::Values(
        // An error reply: its body and description in err.
        KeptOutCase{"ErrorBlocking", "FAULT_404", Path::kBlocking},
        KeptOutCase{"ErrorTicket", "FAULT_404", Path::kTicket},
        // A book whose time is no time text.
        KeptOutCase{"UnreadableTime", "FAULT_HIGHBYTES", Path::kBlocking},
        // A reply without a book: a refnum that reads as unknown.
        KeptOutCase{"NoBook", "FAULT_NOBOOK", Path::kTicket}),
    [](const auto& info) { return std::string(info.param.name); });

// The latest, fetched once, is answered from the store within the minute: blocking, by a ticket
// at its first poll, and by another copy on the folder.
TEST_F(AbiStoreTest, LatestComesFromTheStoreWithinAMinute) {
  for (const Kind* kind : {&kOrder, &kPosition}) {
    SCOPED_TRACE(kind->name);
    const std::string name = "TAG_" + Label(std::string("latest") + kind->name) + "_EUR_USD";
    const std::u16string instrument = U16(name);
    Books books(on(), *kind);
    BookView first = Take(books, books.Blocking(instrument.c_str(), 0));
    ASSERT_GT(first.size, 0);
    EXPECT_EQ(first.time, u"2026-12-11T10:00:00Z");
    ASSERT_EQ(CountLogged(Target(name)), 1);

    EXPECT_EQ(Take(books, books.Blocking(instrument.c_str(), 0)), first);
    Outcome ticket = books.Start(instrument.c_str(), 0);
    ASSERT_GE(ticket.result, 1) << Narrow(ticket.err);
    Outcome polled = books.Poll(ticket.result);
    EXPECT_GE(polled.result, 1) << "not ended at the first poll: " << Narrow(polled.err);
    EXPECT_EQ(Take(books, polled), first);
    {
      std::unique_ptr<LibraryCopy> reader = Reader();
      ASSERT_TRUE(reader->loaded());
      Books other(reader->exports(), *kind);
      EXPECT_EQ(Take(other, other.ThroughATicket(instrument.c_str(), 0)), first);
    }
    EXPECT_EQ(CountLogged(Target(name)), 1);
    EXPECT_EQ(Expected(*kind, instrument, 0), first);
  }
}

// The same instrument and time asked of another environment is another question.
TEST_F(AbiStoreTest, AnotherEnvironmentIsAnotherQuestion) {
  const std::string name = "TAG_" + Label("environment") + "_EUR_USD";
  const int time = kSnapshot + 5 * kMinute;
  Books books(on(), kOrder);
  const BookView practice = Take(books, books.Blocking(U16(name).c_str(), time));
  ASSERT_GT(practice.size, 0);
  on_->WriteTokenFile(k5_mkview::TokenFile::encrypt("sandbox-trade-token") + "\n");
  ASSERT_EQ(on_->InitCreds(u"TERVIK-k5 Live-1"), u"");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Take(books, books.Blocking(U16(name).c_str(), time)), practice);
  }
  std::vector<std::string> environments;
  for (const k5test::LoggedRequest& r : k5test::ReadRequestLog(K5_SANDBOX_REQUEST_LOG)) {
    if (r.target.starts_with(Target(name))) environments.push_back(r.env);
  }
  EXPECT_EQ(environments, (std::vector<std::string>{"practice", "trade"}));
}

// Never turned on, or turned off again with 0 megabytes: every request goes out, and two for one
// question under way are two transfers.
TEST_F(AbiStoreTest, WithTheStoreOffEveryRequestGoesOut) {
  const int time = kSnapshot + 5 * kMinute;
  const std::string never = "TAG_" + Label("never") + "_EUR_USD";
  Books reference(off(), kOrder);
  const BookView expected = Take(reference, reference.Blocking(U16(never).c_str(), time));
  EXPECT_EQ(Take(reference, reference.Blocking(U16(never).c_str(), time)), expected);
  EXPECT_EQ(Take(reference, reference.ThroughATicket(U16(never).c_str(), time)), expected);
  EXPECT_EQ(CountLogged(Target(never)), 3);

  const std::string name = "TAG_" + Label("turnedoff") + "_EUR_USD";
  Books books(on(), kOrder);
  BookView first = Take(books, books.Blocking(U16(name).c_str(), time));
  ASSERT_EQ(SetStore(on(), store_.path().u16string(), 0), u"");
  EXPECT_EQ(Take(books, books.Blocking(U16(name).c_str(), time)), first);
  EXPECT_EQ(Take(books, books.ThroughATicket(U16(name).c_str(), time)), first);
  EXPECT_EQ(CountLogged(Target(name)), 3);

  const std::string label = Label("offheld");
  const std::string held = "HOLD_" + label + "_EUR_USD";
  HeldCalls calls(off(), label);
  Outcome one = books.Start(U16(held).c_str(), time);
  Outcome two = books.Start(U16(held).c_str(), time);
  EXPECT_EQ(WaitUntilLogged(Target(held), 2), 2) << "the second request joined the first";
  calls.Release();
  EXPECT_EQ(Take(books, books.Wait(one.result)), Take(books, books.Wait(two.result)));
}

// While a blocking call's transfer is held, a blocking call on another thread and a ticket for
// the same question join it (and a ticket that joined is cancelled): one request, the same book.
TEST_F(AbiStoreTest, RequestsForAQuestionUnderWayJoinItsTransfer) {
  const std::string label = Label("join");
  const std::string name = "HOLD_" + label + "_EUR_USD";
  const std::u16string instrument = U16(name);
  const int time = kSnapshot + 5 * kMinute;
  Books books(on(), kOrder);
  Outcome first, second;
  HeldCalls calls(off(), label);
  calls.Blocking(books, instrument, time, &first);
  EXPECT_EQ(WaitUntilLogged(Target(name), 1), 1);
  Outcome ticket = books.Start(instrument.c_str(), time);
  Outcome cancelled = books.Start(instrument.c_str(), time);
  calls.Blocking(books, instrument, time, &second);
  EXPECT_EQ(books.Poll(ticket.result), (Outcome{0, u""}));
  EXPECT_EQ(books.Cancel(cancelled.result), u"");
  // Room for the second blocking call to get going: a request of its own would reach the log.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(CountLogged(Target(name)), 1);
  calls.Release();
  Outcome collected = books.Wait(ticket.result);

  EXPECT_EQ(CountLogged(Target(name)), 1);
  ASSERT_GE(first.result, 1) << Narrow(first.err);
  const BookView book = Take(books, first);
  EXPECT_GT(book.size, 0);
  EXPECT_EQ(Take(books, second), book);
  EXPECT_EQ(Take(books, collected), book);
  EXPECT_EQ(books.Poll(cancelled.result), (Outcome{-1, InvalidTicket(cancelled.result)}));
  // Stored once fetched.
  EXPECT_EQ(Take(books, books.Blocking(instrument.c_str(), time)), book);
  EXPECT_EQ(CountLogged(Target(name)), 1);
  EXPECT_EQ(Expected(kOrder, instrument, time), book);
}

// The ticket whose worker started the transfer is cancelled while a blocking call and another
// ticket await it: the transfer goes on for them.
TEST_F(AbiStoreTest, CancellingTheTicketThatStartedATransferLeavesItToTheOthers) {
  const std::string label = Label("owner");
  const std::string name = "HOLD_" + label + "_EUR_USD";
  const std::u16string instrument = U16(name);
  const int time = kSnapshot + 5 * kMinute;
  Books books(on(), kPosition);
  Outcome blocking;
  HeldCalls calls(off(), label);
  Outcome owner = books.Start(instrument.c_str(), time);
  ASSERT_GE(owner.result, 1) << Narrow(owner.err);
  EXPECT_EQ(WaitUntilLogged(Target(name), 1), 1);
  calls.Blocking(books, instrument, time, &blocking);
  Outcome ticket = books.Start(instrument.c_str(), time);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(books.Cancel(owner.result), u"");
  EXPECT_EQ(books.Poll(ticket.result), (Outcome{0, u""}));
  calls.Release();
  Outcome collected = books.Wait(ticket.result);

  EXPECT_EQ(CountLogged(Target(name)), 1);
  ASSERT_GE(blocking.result, 1) << Narrow(blocking.err);
  const BookView book = Take(books, blocking);
  EXPECT_GT(book.size, 0);
  EXPECT_EQ(Take(books, collected), book);
  EXPECT_EQ(Expected(kPosition, instrument, time), book);
}

// Once every ticket awaiting a transfer is cancelled, the transfer is given up: the next request
// for the question goes out afresh and gets its book.
TEST_F(AbiStoreTest, AQuestionEveryAskerCancelledIsAskedAfresh) {
  const std::string label = Label("abandoned");
  const std::string name = "HOLD_" + label + "_EUR_USD";
  const std::u16string instrument = U16(name);
  const int time = kSnapshot + 5 * kMinute;
  Books books(on(), kOrder);
  Outcome afresh;
  HeldCalls calls(off(), label);
  Outcome ticket = books.Start(instrument.c_str(), time);
  EXPECT_EQ(WaitUntilLogged(Target(name), 1), 1);
  EXPECT_EQ(books.Cancel(ticket.result), u"");
  calls.Blocking(books, instrument, time, &afresh);
  EXPECT_EQ(WaitUntilLogged(Target(name), 2), 2) << "joined a transfer given up";
  calls.Release();
  ASSERT_GE(afresh.result, 1) << Narrow(afresh.err);
  EXPECT_EQ(Take(books, afresh), Expected(kOrder, instrument, time));
}

// SnapshotStore refused: err says why, the store is off (it was on before), requests go out.
struct RefusedCase {
  const char* name;
  std::function<std::u16string(const fs::path& scratch)> folder;
  int megabytes;
  std::function<std::string(const fs::path& scratch)> says;  // a part of err
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class AbiStoreRefusedTest : public AbiStoreTest,
                            public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(AbiStoreRefusedTest, ErrSaysWhyAndTheStoreIsOff) {
  const RefusedCase& c = GetParam();
  TempFolder scratch("k5-abi-store-scratch");
  std::ofstream(scratch.path() / "a-file") << "not a folder\n";
  const std::u16string err = SetStore(on(), c.folder(scratch.path()), c.megabytes);
  EXPECT_NE(Narrow(err).find(c.says(scratch.path())), std::string::npos) << Narrow(err);

  const std::string name = "TAG_" + Label(c.name) + "_EUR_USD";
  const int time = kSnapshot + 5 * kMinute;
  Books books(on(), kOrder);
  const BookView expected = Expected(kOrder, U16(name), time);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Take(books, books.Blocking(U16(name).c_str(), time)), expected);
  }
  EXPECT_EQ(CountLogged(Target(name)), 3) << "answered from a store that should be off";
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, AbiStoreRefusedTest,
    ::testing::Values(
        RefusedCase{"FolderUnderAFile",
                    [](const fs::path& s) { return (s / "a-file" / "store").u16string(); },
                    kMegabytes, [](const fs::path& s) { return (s / "a-file").string(); }},
        RefusedCase{"RelativeFolder", [](const fs::path&) { return std::u16string(u"k5-store"); },
                    kMegabytes, [](const fs::path&) { return std::string("full path"); }},
        RefusedCase{"NegativeMegabytes",
                    [](const fs::path& s) { return (s / "store").u16string(); }, -1,
                    [](const fs::path&) { return std::string("not -1"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The variable that names the user's cache folder, set for the life of this object.
class CacheFolderVariable {
 public:
#if defined(_WIN32)
  static constexpr const wchar_t* kName = L"LOCALAPPDATA";
  explicit CacheFolderVariable(const fs::path& value) {
    wchar_t old[32768];
    DWORD n = GetEnvironmentVariableW(kName, old, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(old, n);
    SetEnvironmentVariableW(kName, value.wstring().c_str());
  }
  ~CacheFolderVariable() { SetEnvironmentVariableW(kName, old_ ? old_->c_str() : nullptr); }

 private:
  std::optional<std::wstring> old_;
#else
  static constexpr const char* kName = "XDG_CACHE_HOME";
  explicit CacheFolderVariable(const fs::path& value) {
    if (const char* old = std::getenv(kName)) old_ = old;
    setenv(kName, value.c_str(), 1);
  }
  ~CacheFolderVariable() {
    if (old_) {
      setenv(kName, old_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }

 private:
  std::optional<std::string> old_;
#endif
};

TEST(AbiStoreFolderTest, AnEmptyFolderIsTheUsersCacheFolder) {
  TempFolder cache("k5-abi-store-cache");
  CacheFolderVariable variable(cache.path());
  std::unique_ptr<LibraryCopy> copy = InitialisedCopy(u8"k5-abi-store-default");
  ASSERT_TRUE(copy->loaded());
  ASSERT_EQ(SetStore(copy->exports(), u"", kMegabytes), u"");
  const std::string name = "TAG_" + Label("default") + "_EUR_USD";
  Books books(copy->exports(), kPosition);
  const int time = kSnapshot + 5 * kMinute;
  const BookView first = Take(books, books.Blocking(U16(name).c_str(), time));
  ASSERT_GT(first.size, 0);
  EXPECT_EQ(Take(books, books.Blocking(U16(name).c_str(), time)), first);
  EXPECT_EQ(CountLogged(Target(name)), 1);
  const std::vector<BookFile> files = BookFiles(cache.path() / "k5-mkview" / "snapshots");
  ASSERT_EQ(files.size(), 1u) << "no snapshot file in the cache folder";
  ASSERT_TRUE(files[0].decoded) << files[0].path.string();
  EXPECT_EQ(files[0].decoded->header.instrument, name);
}

// A child process of the suite, ended when destroyed.
std::unique_ptr<ChildProcess> StartChild(const std::vector<std::string>& args) {
  std::string error;
  std::unique_ptr<ChildProcess> child =
      ChildProcess::Start(k5_loader::ExecutableDir() / K5_STORE_CHILD, args, &error);
  EXPECT_NE(child, nullptr) << error;
  return child;
}

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Two processes fill one folder with the same 40 snapshots at the same moment and read them
// again: every book right, at most one request per process and snapshot, one whole file per
// snapshot, and a third reader answers all of them without a request.
TEST_F(AbiStoreTest, TwoProcessesFillOneFolderAtOnce) {
  const std::string name = "TAG_" + Label("twoprocesses") + "_EUR_USD";
  const std::u16string instrument = U16(name);
  const int first_time = BarTime(2019, 12, 11, 6, 5);
  const std::vector<Question> questions = k5test::GridQuestions(first_time, 20);
  std::vector<std::string> expected;
  for (const Question& q : questions) {
    expected.push_back(k5test::ReportLine(q, Expected(*q.kind, instrument, q.bar_time)));
  }
  const int before = CountLogged(Target(name));

  k5test::LibraryFolder library("k5-abi-store-child");
  TempFolder work("k5-abi-store-work");
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (const char* child : {"a", "b"}) {
    children.push_back(StartChild({"read", library.library().string(), store_.path().string(),
                                   name, std::to_string(first_time), "20",
                                   work.path().string(), child}));
    ASSERT_NE(children.back(), nullptr);
  }
  // Both ready (library loaded, store on), then off together.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(120);
  while (!(fs::exists(work.path() / "a.ready") && fs::exists(work.path() / "b.ready"))) {
    for (auto& child : children) {
      std::optional<ChildEnd> end = child->Wait(milliseconds(0));
      ASSERT_FALSE(end) << "a child ended before it was ready, status " << end->code;
    }
    ASSERT_LT(Clock::now(), give_up) << "the children did not get ready";
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::ofstream(work.path() / "go") << "go\n";
  for (auto& child : children) {
    std::optional<ChildEnd> end = child->Wait(milliseconds(120000));
    ASSERT_TRUE(end) << "a child still runs after two minutes";
    EXPECT_TRUE(end->exited && end->code == 0) << "status " << end->code;
  }

  for (const char* child : {"a", "b"}) {
    SCOPED_TRACE(std::string("child ") + child);
    std::vector<std::string> want;
    for (const char* pass : {"blocking ", "ticket "}) {
      for (const std::string& line : expected) want.push_back(pass + line);
    }
    EXPECT_EQ(Lines(work.path() / (std::string(child) + ".out")), want);
  }
  const int by_children = CountLogged(Target(name)) - before;
  EXPECT_GE(by_children, 40);
  EXPECT_LE(by_children, 80) << "a process asked for a snapshot it had fetched";

  std::set<SnapshotKey> want_files, files;
  for (const Question& q : questions) want_files.insert(KeyOf(q));
  for (const BookFile& file : BookFiles(store_.path())) {
    EXPECT_TRUE(file.decoded) << "does not decode: " << file.path.string();
    if (file.decoded) {
      EXPECT_TRUE(files.insert(KeyOf(*file.decoded)).second) << "twice: " << file.path.string();
    }
  }
  EXPECT_EQ(files, want_files);

  const int after_children = CountLogged(Target(name));
  for (std::size_t i = 0; i < questions.size(); ++i) {
    Books books(on(), *questions[i].kind);
    Outcome o = books.Blocking(instrument.c_str(), questions[i].bar_time);
    EXPECT_EQ(k5test::ReportLine(questions[i], Take(books, o)), expected[i]) << Narrow(o.err);
  }
  EXPECT_EQ(CountLogged(Target(name)), after_children);
}

// A process killed while it fills the folder (eight transfers and their writes under way) leaves
// only whole snapshot files: each decodes, and the store answers from them with the right books.
TEST_F(AbiStoreTest, AProcessKilledWhileItWritesLeavesOnlyWholeFiles) {
  // Books of some size, so that the kill is likely to find a write under way.
  const std::string name = "TAG_" + Label("killed") + "_SIZE_3000";
  const std::u16string instrument = U16(name);
  const int first_time = BarTime(2019, 12, 12, 0, 5);
  // More than the child can fetch before the kill: a child that ended by itself was never
  // killed mid-write (300 books took under 8 s on a quiet machine).
  const int times = 1000;
  const std::vector<Question> questions = k5test::GridQuestions(first_time, times);

  k5test::LibraryFolder library("k5-abi-store-child");
  std::unique_ptr<ChildProcess> child =
      StartChild({"fill", library.library().string(), store_.path().string(), name,
                  std::to_string(first_time), std::to_string(times)});
  ASSERT_NE(child, nullptr);
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(120);
  while (CountFiles(store_.path(), IsBookFile) < 4) {
    std::optional<ChildEnd> end = child->Wait(milliseconds(0));
    ASSERT_FALSE(end) << "the child ended before it was killed, status " << end->code;
    ASSERT_LT(Clock::now(), give_up) << "no snapshot files after two minutes";
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Killed at the first sight of a temporary file, a write under way (or after two seconds).
  const Clock::time_point watch_end = Clock::now() + std::chrono::seconds(2);
  while (CountFiles(store_.path(), IsTemporaryFile) == 0 && Clock::now() < watch_end) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(child->Wait(milliseconds(0))) << "the child ended before it was killed";
  child.reset();  // killed, and reaped

  std::set<SnapshotKey> stored;
  for (const BookFile& file : BookFiles(store_.path())) {
    EXPECT_TRUE(file.decoded) << "does not decode: " << file.path.string();
    if (file.decoded) stored.insert(KeyOf(*file.decoded));
  }
  std::printf("%zu snapshot files, %d temporary files left\n", stored.size(),
              CountFiles(store_.path(), IsTemporaryFile));

  // The questions up to two past the last stored one (at most 64): the stored from the store,
  // the others from the service, all with the service's books.
  std::size_t asked = 0;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (stored.count(KeyOf(questions[i]))) asked = i + 3;
  }
  asked = std::min({asked, questions.size(), std::size_t{64}});
  std::vector<std::string> got;
  int missing = 0;
  const int before = CountLogged(Target(name));
  for (std::size_t i = 0; i < asked; ++i) {
    Books books(on(), *questions[i].kind);
    got.push_back(k5test::ReportLine(
        questions[i], Take(books, books.Blocking(instrument.c_str(), questions[i].bar_time))));
    if (!stored.count(KeyOf(questions[i]))) ++missing;
  }
  EXPECT_EQ(CountLogged(Target(name)) - before, missing);
  for (std::size_t i = 0; i < asked; ++i) {
    EXPECT_EQ(got[i], k5test::ReportLine(questions[i], Expected(*questions[i].kind, instrument,
                                                                questions[i].bar_time)));
  }
}

}  // namespace
