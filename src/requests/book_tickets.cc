#include "requests/book_tickets.h"

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "books/book_request.h"
#include "common/failure.h"
#include "common/mutex.h"
#include "net/http_client.h"
#include "requests/worker_pool.h"
#include "store/cache.h"

namespace k5_mkview {
namespace {

// One request from its Start until it is collected or cancelled. The worker fills in the result
// under the tables' lock; `request` is not changed once queued.
struct Transfer {
  HttpRequest request;
  std::string_view member;
  std::atomic<bool> abandoned{false};  // set by Cancel; the transfer ends at its next chance
  bool done = false;                   // GUARDED_BY(TicketState::lock), with the two below
  std::optional<BookEnvelope> envelope;
  std::optional<std::string> error_text;  // what the blocking call would have written into err
};

struct KindTable {
  KindTable(const char* name, const char* export_name, std::string_view suffix,
            std::string_view member)
      : name(name), export_name(export_name), suffix(suffix), member(member) {}

  const char* const name;         // "order-book", for messages
  const char* const export_name;  // "OrderBook", for messages
  const std::string_view suffix;
  const std::string_view member;
  std::int32_t last_ticket = 0;                               // GUARDED_BY(TicketState::lock)
  std::map<std::int32_t, std::shared_ptr<Transfer>> tickets;  // GUARDED_BY(TicketState::lock)
};

// One lock for both kinds: it is held only to look up or change an entry, never during a
// transfer, so a Poll never waits for the network.
struct TicketState {
  Mutex lock;
  KindTable order{"order-book", "OrderBook", BookRequests::orderBookSuffix, "orderBook"};
  KindTable position{"position-book", "PositionBook", BookRequests::positionBookSuffix,
                     "positionBook"};
};

// Never destroyed by static destruction: at a process's exit a worker may still come back with
// its result after the destructors ran. The DLL's unload frees it (ReleaseAtUnload).
alignas(TicketState) unsigned char state_storage[sizeof(TicketState)];
TicketState* state_pointer = nullptr;

TicketState& State() {
  static TicketState* state = state_pointer = new (state_storage) TicketState;
  return *state;
}

KindTable& Table(TicketState& state, BookKind kind) {
  return kind == BookKind::kOrderBook ? state.order : state.position;
}

// On a worker: the same fetch and the same texts as the blocking call, kept for the Poll.
void RunTransfer(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->abandoned.load(std::memory_order_relaxed)) return;  // cancelled while queued
  std::optional<BookEnvelope> envelope;
  std::optional<std::string> text;
  try {
    try {
      envelope = BookRequests::FetchBook(transfer->request, transfer->member);
    } catch (const HttpFailure& e) {
      if (!e.reply()) throw;
      text = StringUtil::WebExceptionText(e);
    }
  } catch (...) {
    try {
      text = StringUtil::CurrentExceptionText();
    } catch (...) {
      // Out of memory even for the text: the result still reports a failure.
      envelope.reset();
      text.emplace();
    }
  }
  TicketState& state = State();
  MutexLock hold(state.lock);
  transfer->done = true;
  transfer->envelope = std::move(envelope);
  transfer->error_text = std::move(text);
}

}  // namespace

std::int32_t BookTickets::Start(BookKind kind, const std::string& instrument,
                                std::int32_t mt4Time) {
  TicketState& state = State();
  KindTable& table = Table(state, kind);
  auto transfer = std::make_shared<Transfer>();
  transfer->request = BookRequests::PrepareBookRequest(instrument, table.suffix, mt4Time);
  transfer->request.abandoned = &transfer->abandoned;
  transfer->member = table.member;

  std::int32_t ticket = 0;
  {
    MutexLock hold(state.lock);
    if (table.tickets.size() >= static_cast<std::size_t>(kMaxTickets)) {
      throw Failure(std::string("too many ") + table.name + " requests under way or not collected (at most " +
                    std::to_string(kMaxTickets) + "): collect them with " + table.export_name +
                    "_Poll or end them with " + table.export_name + "_Cancel");
    }
    if (table.last_ticket == std::numeric_limits<std::int32_t>::max()) {
      throw Failure(std::string("no ") + table.name +
                    " ticket left: 2147483647 have been issued; reload the library");
    }
    ticket = ++table.last_ticket;
    table.tickets.emplace(ticket, transfer);
  }
  try {
    WorkerPool::Submit([transfer] { RunTransfer(transfer); });
  } catch (...) {
    MutexLock hold(state.lock);
    table.tickets.erase(ticket);
    throw;
  }
  return ticket;
}

std::int32_t BookTickets::Poll(BookKind kind, std::int32_t ticket, ErrText& err) {
  TicketState& state = State();
  KindTable& table = Table(state, kind);
  std::shared_ptr<Transfer> transfer;
  {
    MutexLock hold(state.lock);
    auto entry = table.tickets.find(ticket);
    if (entry != table.tickets.end()) {
      if (!entry->second->done) return 0;
      transfer = std::move(entry->second);
      table.tickets.erase(entry);
    }
  }
  if (!transfer) {
    StringUtil::writeString("Invalid ticket passed in " + std::to_string(ticket), err.ForWriting());
    return -1;
  }
  if (transfer->error_text) {
    StringUtil::writeString(*transfer->error_text, err.ForWriting());
    return -1;
  }
  if (!transfer->envelope) return -1;  // a body without a book envelope, as OrderBook
  BookPtr book = std::move(transfer->envelope->book);
  return kind == BookKind::kOrderBook ? Cache::addOrderBook(std::move(book))
                                      : Cache::addPositionBook(std::move(book));
}

void BookTickets::Cancel(BookKind kind, std::int32_t ticket) noexcept {
  TicketState& state = State();
  KindTable& table = Table(state, kind);
  std::shared_ptr<Transfer> transfer;  // a fetched book is freed after the lock is released
  {
    MutexLock hold(state.lock);
    auto entry = table.tickets.find(ticket);
    if (entry == table.tickets.end()) return;
    transfer = std::move(entry->second);
    table.tickets.erase(entry);
  }
  transfer->abandoned.store(true, std::memory_order_relaxed);
}

void BookTickets::ReleaseAtUnload() noexcept {
  if (state_pointer != nullptr) state_pointer->~TicketState();
  state_pointer = nullptr;
}

}  // namespace k5_mkview
