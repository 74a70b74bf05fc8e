#ifndef K5_MKVIEW_REQUESTS_BOOK_TICKETS_H_
#define K5_MKVIEW_REQUESTS_BOOK_TICKETS_H_

#include <cstdint>
#include <string>

#include "common/string_util.h"
#include "store/book.h"

namespace k5_mkview {

// Book requests that do not hold their caller: the work of the exports OrderBook_Start, _Poll
// and _Cancel (and their PositionBook twins). A ticket names one request from its start until it
// is collected or cancelled. Tickets are numbered per kind from 1, never issued twice; at most
// kMaxTickets of each kind exist at once. The transfers run on the WorkerPool.
class BookTickets {
 public:
  static constexpr int kMaxTickets = 64;
  // A ticket whose request ended this long ago without being collected is ended and its book
  // freed, so that tickets a stopped program left behind do not fill the bound.
  static constexpr std::int64_t kUncollectedMs = 10 * 60 * 1000;

  // Prepares the request as OrderBook would (server clock, instrument, active record: as they are
  // now), queues it and returns its ticket. Throws what OrderBook would throw before sending, and
  // Failure when kMaxTickets of the kind exist. Never waits for the network or for a transfer.
  static std::int32_t Start(BookKind kind, const std::string& instrument, std::int32_t mt4Time);

  // 0 while the request is under way. Once it has ended, the ticket ends too and: the new refnum
  // of the book, stored as OrderBook stores it; or -1 with the text OrderBook would have written
  // into err (none for a body without a book envelope). -1 and "Invalid ticket passed in <n>"
  // for a ticket that does not exist.
  static std::int32_t Poll(BookKind kind, std::int32_t ticket, ErrText& err);

  // Ends the ticket at once: a transfer under way is abandoned, a fetched book discarded. An
  // unknown ticket is ignored.
  static void Cancel(BookKind kind, std::int32_t ticket) noexcept;

  // For tests: the age at which uncollected tickets go, instead of kUncollectedMs.
  static void SetUncollectedLimitForTesting(std::int64_t ms);

  // Frees every ticket's request and book. Only at the DLL's unload by FreeLibrary, when no
  // worker can exist any more.
  static void ReleaseAtUnload() noexcept;
};

}  // namespace k5_mkview

#endif  // K5_MKVIEW_REQUESTS_BOOK_TICKETS_H_
