#ifndef K5_MKVIEW_REQUESTS_STORE_REQUESTS_H_
#define K5_MKVIEW_REQUESTS_STORE_REQUESTS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "books/book_reply.h"
#include "common/mutex.h"
#include "common/string_util.h"
#include "net/http_client.h"
#include "snapshots/snapshot_store.h"

namespace k5_mkview {

// What one book request came to: the reply's envelope (whose book may be null), or the text the
// blocking call would have written into err; neither for a body without an envelope.
struct BookOutcome {
  std::optional<BookEnvelope> envelope;
  std::optional<std::string> error_text;
};

// One transfer for one question, which every request for the same question awaits instead of
// starting its own. The transfer is given up only once no one awaits it any more.
class Flight {
 public:
  Flight() : wake_(&lock_) {}

  bool Done();
  // Blocks until the transfer has ended (the request's own deadline bounds it).
  void Wait();
  // The outcome; only once Done(). Shared: copy what you take from it.
  const BookOutcome& outcome() const { return outcome_; }
  std::int64_t done_ms();  // steady-clock ms when it ended

  void Join();
  // One fewer awaits it; with none left the transfer under way is abandoned.
  void Leave();

 private:
  friend class StoreRequests;
  void Complete(BookOutcome outcome, std::int64_t done_ms);

  Mutex lock_;
  CondVar wake_;
  bool done_ = false;       // GUARDED_BY(lock_)
  int interested_ = 0;      // GUARDED_BY(lock_)
  std::int64_t done_ms_ = 0;  // GUARDED_BY(lock_)
  BookOutcome outcome_;     // written once, under lock_, before done_
  std::atomic<bool> abandoned_{false};
};

// A book request prepared as the exports prepare it, with the question it puts to the store.
struct PreparedBook {
  HttpRequest request;
  std::string_view member;   // "orderBook" or "positionBook"
  std::optional<BookQuestion> question;  // nothing when the store could not key it
};

// Book requests with the snapshot store on: answered from the store when it holds the answer,
// joined while the same question is under way, entered into the store once fetched. With the
// store off none of this runs and requests behave as they always have.
class StoreRequests {
 public:
  // The work of the export SnapshotStore: 0 megabytes turns the store off; more turns it on in
  // `folder` (the user's cache folder when empty) with that bound. Throws Failure with the reason
  // when it cannot be used; the store is then off.
  static void Configure(const std::string& folder, std::int32_t megabytes);

  // The store in use, or null when it is off.
  static std::shared_ptr<SnapshotStore> Active();

  // Everything OrderBook does before it sends, and the question for the store.
  static PreparedBook Prepare(BookKind kind, const std::string& instrument, std::int32_t mt4Time);

  // The work of OrderBook and PositionBook while `store` is on.
  static std::int32_t BlockingBook(const std::shared_ptr<SnapshotStore>& store, BookKind kind,
                                   const std::string& instrument, std::int32_t mt4Time,
                                   ErrText& err);

  // The flight under way for `question`, joined; null when there is none.
  static std::shared_ptr<Flight> JoinExisting(const BookQuestion& question);
  // The same, or else a new flight that the caller then runs with Run (*owner becomes true).
  static std::shared_ptr<Flight> JoinOrOpen(const BookQuestion& question, bool* owner);
  // Sends the request of the flight the caller opened, enters its book into the store and ends
  // the flight. Never throws: failures become the outcome's text.
  static void Run(const std::shared_ptr<SnapshotStore>& store, const std::shared_ptr<Flight>& flight,
                  const PreparedBook& prepared);

  // Ms since 1970 UTC, the store's clock, and a steady clock for ages within the process.
  static std::int64_t WallMs();
  static std::int64_t SteadyMs();

  // Only at the DLL's unload by FreeLibrary, when no worker can exist any more.
  static void ReleaseAtUnload() noexcept;

 private:
  static std::shared_ptr<Flight> JoinOrOpenImpl(const BookQuestion& question, bool open,
                                                bool* owner);
};

}  // namespace k5_mkview

#endif  // K5_MKVIEW_REQUESTS_STORE_REQUESTS_H_
