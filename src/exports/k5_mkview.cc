// The export table: each export is the call guard around one call into the core.

#include "exports/k5_mkview.h"

#include <string>

#include "access/credentials.h"
#include "books/book_request.h"
#include "common/failure.h"
#include "common/utf.h"
#include "exports/book_queries.h"
#include "exports/call_guard.h"
#include "requests/book_tickets.h"
#include "requests/store_requests.h"
#include "servertime/time_util.h"
#include "store/cache.h"

namespace k5_mkview {
namespace {

// A text argument as UTF-8; a null pointer is the caller's fault, reported rather than followed.
std::string ArgText(const char16_t* text, const char* name) {
  // Checked before conversion so a missing argument becomes a thrown Failure that names it, such
  // as "instrument is a null pointer", which the export's wrapper turns into the err text instead
  // of dereferencing the pointer.
  if (text == nullptr) throw Failure(std::string(name) + " is a null pointer");
  return Utf16ToUtf8(text, name);
}

}  // namespace

// Holds the exports' work; the exports themselves are the plain C functions below.
class K5MkView {
 public:
  // `open` by reference from the caller's argument down to the code assembly: on 32-bit x86 a
  // copy through the x87 unit turns a signalling NaN quiet, which would change the code.
  static void InitCreds(const std::string& server, const double& open, int magic, int exp) {
    // The reference chain ends here: Credentials::InitCreds receives the same object the export
    // got as its parameter, with no copy made on the way.
    Credentials::InitCreds(server, open, magic, exp);
  }
  static void InitTimeZoneInfo(int gmtServerOffset) { TimeUtil::InitTimeZoneInfo(gmtServerOffset); }
  // With the store off, exactly the request of old; with it on, the store's way.
  static int OrderBook(const std::string& instrument, int mt4Time, ErrText& err) {
    // Active() is asked on every call, so a SnapshotStore call between two requests changes which
    // path the next one takes; on the store path the BookKind argument is what tells order books
    // from position books.
    if (auto store = StoreRequests::Active()) {
      return StoreRequests::BlockingBook(store, BookKind::kOrderBook, instrument, mt4Time, err);
    }
    return BookRequests::OrderBook(instrument, mt4Time, err);
  }
  static int PositionBook(const std::string& instrument, int mt4Time, ErrText& err) {
    if (auto store = StoreRequests::Active()) {
      return StoreRequests::BlockingBook(store, BookKind::kPositionBook, instrument, mt4Time, err);
    }
    return BookRequests::PositionBook(instrument, mt4Time, err);
  }
  static void SnapshotStore(const std::string& folder, int megabytes) {
    // The megabytes value reaches Configure unchecked at this layer; 0 switches the store off
    // again.
    StoreRequests::Configure(folder, megabytes);
  }
  static int Start(BookKind kind, const std::string& instrument, int mt4Time) {
    return BookTickets::Start(kind, instrument, mt4Time);
  }
  static int Poll(BookKind kind, int ticket, ErrText& err) {
    // Poll writes its own text through ErrText, so a failed request can report the same text the
    // blocking call would have written while its result still says -1.
    return BookTickets::Poll(kind, ticket, err);
  }
  static void Cancel(BookKind kind, int ticket) { BookTickets::Cancel(kind, ticket); }
};

}  // namespace k5_mkview

using k5_mkview::ArgText;
using k5_mkview::BookKind;
using k5_mkview::BookQueries;
using k5_mkview::Cache;
using k5_mkview::ErrText;
using k5_mkview::IntWrapper;
using k5_mkview::K5MkView;
using k5_mkview::VoidWrapper;

extern "C" {

// Freeing goes straight to the cache with no K5MkView step; the refnum is one returned by
// OrderBook or by a Poll whose request finished.
void K5_CALL OrderBook_Free(int refnum, char16_t* err) {
  VoidWrapper([&] { Cache::freeOrderBook(refnum); }, err);
}

void K5_CALL PositionBook_Free(int refnum, char16_t* err) {
  VoidWrapper([&] { Cache::freePositionBook(refnum); }, err);
}

void K5_CALL InitCreds(const char16_t* server, double open, int magic, int exp, char16_t* err) {
  // The lambda captures `open` by reference, so the export's own parameter is what
  // K5MkView::InitCreds is bound to.
  VoidWrapper([&] { K5MkView::InitCreds(ArgText(server, "server"), open, magic, exp); }, err);
}

void K5_CALL InitTimeZoneInfo(int gmtServerOffset, char16_t* err) {
  VoidWrapper([&] { K5MkView::InitTimeZoneInfo(gmtServerOffset); }, err);
}

int K5_CALL OrderBook(const char16_t* instrument, int mt4Time, char16_t* err) {
  // The -1 is the result the call gives on failure; the lambda's ErrText lets the book request
  // write a failure text without throwing.
  return IntWrapper(
      [&](ErrText& text) {
        return K5MkView::OrderBook(ArgText(instrument, "instrument"), mt4Time, text);
      },
      err, -1);
}

int K5_CALL PositionBook(const char16_t* instrument, int mt4Time, char16_t* err) {
  return IntWrapper(
      [&](ErrText& text) {
        return K5MkView::PositionBook(ArgText(instrument, "instrument"), mt4Time, text);
      },
      err, -1);
}

int K5_CALL OrderBook_Sz(int refnum, char16_t* err) {
  // The cache lookup runs inside the guarded lambda, so any failure it raises ends in err and -1
  // rather than leaving the export.
  return IntWrapper(
      [&](ErrText& text) { return BookQueries::BookSz(refnum, Cache::getOrderBook(refnum), text); },
      err, -1);
}

int K5_CALL PositionBook_Sz(int refnum, char16_t* err) {
  return IntWrapper(
      [&](ErrText& text) {
        return BookQueries::BookSz(refnum, Cache::getPositionBook(refnum), text);
      },
      err, -1);
}

void K5_CALL OrderBook_BookData(int refnum, double* shortCounts, double* longCounts,
                                double* prices, int arrSz, char16_t* err) {
  VoidWrapper(
      [&](ErrText& text) {
        // The caller's arrays and arrSz are passed through unchecked by this layer; BookQueries
        // gets the cached book together with its refnum.
        BookQueries::BookData(refnum, Cache::getOrderBook(refnum), shortCounts, longCounts, prices,
                              arrSz, text);
      },
      err);
}

void K5_CALL PositionBook_BookData(int refnum, double* shortCounts, double* longCounts,
                                   double* prices, int arrSz, char16_t* err) {
  VoidWrapper(
      [&](ErrText& text) {
        BookQueries::BookData(refnum, Cache::getPositionBook(refnum), shortCounts, longCounts,
                              prices, arrSz, text);
      },
      err);
}

void K5_CALL OrderBook_MetaData(int refnum, double* bucketWidth, double* price, int arrSz,
                                char16_t* time, char16_t* instrument, char16_t* err) {
  VoidWrapper(
      [&](ErrText& text) {
        // The time and instrument buffers are caller-owned, and their content length on entry is
        // their capacity, so they must be filled before the call.
        BookQueries::MetaData(refnum, Cache::getOrderBook(refnum), bucketWidth, price, arrSz, time,
                              instrument, text);
      },
      err);
}

void K5_CALL PositionBook_MetaData(int refnum, double* bucketWidth, double* price, int arrSz,
                                   char16_t* time, char16_t* instrument, char16_t* err) {
  VoidWrapper(
      [&](ErrText& text) {
        BookQueries::MetaData(refnum, Cache::getPositionBook(refnum), bucketWidth, price, arrSz,
                              time, instrument, text);
      },
      err);
}

int K5_CALL OrderBook_Start(const char16_t* instrument, int mt4Time, char16_t* err) {
  // This lambda takes no ErrText, so a refusal from Start can reach err only as a thrown failure,
  // with -1 as the result.
  return IntWrapper(
      [&] { return K5MkView::Start(BookKind::kOrderBook, ArgText(instrument, "instrument"), mt4Time); },
      err, -1);
}

int K5_CALL PositionBook_Start(const char16_t* instrument, int mt4Time, char16_t* err) {
  return IntWrapper(
      [&] {
        return K5MkView::Start(BookKind::kPositionBook, ArgText(instrument, "instrument"), mt4Time);
      },
      err, -1);
}

int K5_CALL OrderBook_Poll(int ticket, char16_t* err) {
  return IntWrapper(
      [&](ErrText& text) { return K5MkView::Poll(BookKind::kOrderBook, ticket, text); }, err, -1);
}

int K5_CALL PositionBook_Poll(int ticket, char16_t* err) {
  return IntWrapper(
      [&](ErrText& text) { return K5MkView::Poll(BookKind::kPositionBook, ticket, text); }, err,
      -1);
}

void K5_CALL OrderBook_Cancel(int ticket, char16_t* err) {
  // Per the contract an unknown ticket is ignored, so cancelling a ticket twice is harmless.
  VoidWrapper([&] { K5MkView::Cancel(BookKind::kOrderBook, ticket); }, err);
}

void K5_CALL PositionBook_Cancel(int ticket, char16_t* err) {
  VoidWrapper([&] { K5MkView::Cancel(BookKind::kPositionBook, ticket); }, err);
}

void K5_CALL SnapshotStore(const char16_t* folder, int megabytes, char16_t* err) {
  // A null folder is refused by ArgText before Configure is reached, and the store's state stays
  // as it was.
  VoidWrapper([&] { K5MkView::SnapshotStore(ArgText(folder, "folder"), megabytes); }, err);
}

}  // extern "C"
