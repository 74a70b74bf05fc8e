#include "requests/book_tickets.h"

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "books/book_request.h"
#include "common/failure.h"
#include "common/mutex.h"
#include "net/http_client.h"
#include "requests/store_requests.h"
#include "requests/worker_pool.h"
#include "store/cache.h"

namespace k5_mkview {
namespace {

// One request from its Start until it is collected or cancelled. The worker fills in the result
// under the tables' lock; `request` is not changed once queued. With the store on, the result may
// instead be that of a flight the ticket awaits with others.
struct Transfer {
  HttpRequest request;
  std::string_view member;
  std::atomic<bool> abandoned{false};  // set by Cancel; the transfer ends at its next chance
  bool done = false;                   // GUARDED_BY(TicketState::lock), with the four below
  std::int64_t done_ms = 0;            // steady clock
  std::optional<BookEnvelope> envelope;
  std::optional<std::string> error_text;  // what the blocking call would have written into err
  std::shared_ptr<Flight> flight;      // the flight whose outcome is this ticket's

  // With the store on: the store, and the request with its question.
  std::shared_ptr<SnapshotStore> store;
  PreparedBook prepared;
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

std::atomic<std::int64_t> uncollected_limit_ms{BookTickets::kUncollectedMs};

// Whether the ticket's request has ended, and when. REQUIRES TicketState::lock.
bool Ended(Transfer& transfer, std::int64_t* done_ms) {
  if (transfer.flight) {
    if (!transfer.flight->Done()) return false;
    *done_ms = transfer.flight->done_ms();
    return true;
  }
  *done_ms = transfer.done_ms;
  return transfer.done;
}

// A program that stopped without collecting leaves its tickets behind, and a copy of the library
// loaded again is the same copy: ended tickets that no one collects in time go, so the bound
// counts only tickets someone may still collect. REQUIRES TicketState::lock.
void DropUncollected(KindTable& table, std::vector<std::shared_ptr<Transfer>>* dropped) {
  std::int64_t now = StoreRequests::SteadyMs();
  std::int64_t limit = uncollected_limit_ms.load(std::memory_order_relaxed);
  for (auto it = table.tickets.begin(); it != table.tickets.end();) {
    std::int64_t done_ms = 0;
    if (Ended(*it->second, &done_ms) && now - done_ms >= limit) {
      dropped->push_back(std::move(it->second));  // its book is freed outside the lock
      it = table.tickets.erase(it);
    } else {
      ++it;
    }
  }
}

// With the store on, on a worker: the store's folder, then a flight of its own or one under way.
void RunStoreTransfer(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->abandoned.load(std::memory_order_relaxed)) return;
  const BookQuestion& question = *transfer->prepared.question;
  BookPtr book;
  try {
    book = transfer->store->Find(question, StoreRequests::WallMs());
  } catch (...) {
    // Out of memory reading the folder: ask the service instead.
  }
  TicketState& state = State();
  if (book) {
    MutexLock hold(state.lock);
    transfer->done = true;
    transfer->done_ms = StoreRequests::SteadyMs();
    transfer->envelope = BookEnvelope{std::move(book)};
    return;
  }
  bool owner = false;
  std::shared_ptr<Flight> flight;
  try {
    flight = StoreRequests::JoinOrOpen(question, &owner);
  } catch (...) {
    MutexLock hold(state.lock);
    transfer->done = true;
    transfer->done_ms = StoreRequests::SteadyMs();
    transfer->error_text = "out of memory";
    return;
  }
  bool cancelled;
  {
    MutexLock hold(state.lock);
    cancelled = transfer->abandoned.load(std::memory_order_relaxed);
    if (!cancelled) transfer->flight = flight;
  }
  if (cancelled) flight->Leave();
  if (owner) StoreRequests::Run(transfer->store, flight, transfer->prepared);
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
  transfer->done_ms = StoreRequests::SteadyMs();
  transfer->envelope = std::move(envelope);
  transfer->error_text = std::move(text);
}

}  // namespace

std::int32_t BookTickets::Start(BookKind kind, const std::string& instrument,
                                std::int32_t mt4Time) {
  TicketState& state = State();
  KindTable& table = Table(state, kind);
  auto transfer = std::make_shared<Transfer>();
  std::shared_ptr<SnapshotStore> store = StoreRequests::Active();
  if (store) {
    transfer->prepared = StoreRequests::Prepare(kind, instrument, mt4Time);
    if (transfer->prepared.question) transfer->store = store;
    transfer->request = transfer->prepared.request;
  } else {
    transfer->request = BookRequests::PrepareBookRequest(instrument, table.suffix, mt4Time);
  }
  transfer->request.abandoned = &transfer->abandoned;
  transfer->member = table.member;

  // The store answers from memory at once; a flight under way is joined. Neither needs a worker.
  bool queue = true;
  if (transfer->store) {
    const BookQuestion& question = *transfer->prepared.question;
    if (BookPtr book = store->FindInMemory(question, StoreRequests::WallMs())) {
      transfer->done = true;
      transfer->done_ms = StoreRequests::SteadyMs();
      transfer->envelope = BookEnvelope{std::move(book)};
      queue = false;
    } else if (std::shared_ptr<Flight> flight = StoreRequests::JoinExisting(question)) {
      transfer->flight = std::move(flight);
      queue = false;
    }
  }

  std::int32_t ticket = 0;
  std::vector<std::shared_ptr<Transfer>> dropped;
  try {
    MutexLock hold(state.lock);
    DropUncollected(table, &dropped);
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
  } catch (...) {
    if (transfer->flight) transfer->flight->Leave();
    throw;
  }
  if (!queue) return ticket;
  try {
    if (transfer->store) {
      WorkerPool::Submit([transfer] { RunStoreTransfer(transfer); });
    } else {
      WorkerPool::Submit([transfer] { RunTransfer(transfer); });
    }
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
      std::int64_t done_ms = 0;
      if (!Ended(*entry->second, &done_ms)) return 0;
      transfer = std::move(entry->second);
      table.tickets.erase(entry);
    }
  }
  if (!transfer) {
    StringUtil::writeString("Invalid ticket passed in " + std::to_string(ticket), err.ForWriting());
    return -1;
  }
  if (transfer->flight) {
    // Shared with the others who awaited the same question: copied, never moved out.
    transfer->flight->Leave();
    const BookOutcome& outcome = transfer->flight->outcome();
    transfer->envelope = outcome.envelope;
    transfer->error_text = outcome.error_text;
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
    transfer->abandoned.store(true, std::memory_order_relaxed);
  }
  // A flight goes on while others await it; the last to leave gives it up.
  if (transfer->flight) transfer->flight->Leave();
}

void BookTickets::SetUncollectedLimitForTesting(std::int64_t ms) {
  uncollected_limit_ms.store(ms, std::memory_order_relaxed);
}

void BookTickets::ReleaseAtUnload() noexcept {
  if (state_pointer != nullptr) state_pointer->~TicketState();
  state_pointer = nullptr;
}

}  // namespace k5_mkview
