/*
 * Serves book requests through the snapshot store. A process-wide StoreState holds the active
 * store, the settings it was opened with, and the flights under way, keyed by each question's
 * Key(). BlockingBook first asks the store. On a miss it joins the flight for the same question,
 * or opens one and runs it on its own thread. Run fetches the book, puts a fetched book into the
 * store, may start a sweep on the WorkerPool, removes the flight from the map and only then
 * completes it. Callers hold the store as a shared_ptr, so a store that Configure replaces lives
 * on until its last request ends.
 */
#include "requests/store_requests.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <new>
#include <utility>

#include "books/book_request.h"
#include "common/failure.h"
#include "requests/worker_pool.h"
#include "snapshots/store_files.h"
#include "store/cache.h"

namespace k5_mkview {
namespace {

struct StoreState {
  Mutex lock;
  std::shared_ptr<SnapshotStore> active;  // GUARDED_BY(lock)
  std::string active_root;                // GUARDED_BY(lock): as configured, for repeated calls
  std::uint64_t active_bytes = 0;         // GUARDED_BY(lock)
  std::map<std::string, std::shared_ptr<Flight>> flights;  // GUARDED_BY(lock), by question
};

// Never destroyed by static destruction: a worker may still end its flight after the process's
// destructors ran. The DLL's unload frees it (ReleaseAtUnload).
alignas(StoreState) unsigned char state_storage[sizeof(StoreState)];
StoreState* state_pointer = nullptr;

// Built once, on the first call, by placement new into static storage; the function-local static
// makes that construction thread-safe. state_pointer records the built state for ReleaseAtUnload,
// which does nothing if State() never ran.
StoreState& State() {
  static StoreState* state = state_pointer = new (state_storage) StoreState;
  return *state;
}

std::int32_t AddBook(BookKind kind, BookPtr book) {
  return kind == BookKind::kOrderBook ? Cache::addOrderBook(std::move(book))
                                      : Cache::addPositionBook(std::move(book));
}

// The job captures its own shared_ptr, so the store outlives a Configure that replaces it.
// SweepEnded is reached on every path: after the sweep, after it throws, and when Submit itself
// throws.
void StartSweep(const std::shared_ptr<SnapshotStore>& store) {
  try {
    WorkerPool::Submit([store] {
      try {
        store->Sweep(StoreRequests::WallMs());
      } catch (...) {
        // Out of memory in a listing: the next sweep tries again.
      }
      store->SweepEnded();
    });
  } catch (...) {
    store->SweepEnded();  // no thread now: a later write asks again
  }
}

}  // namespace

bool Flight::Done() {
  MutexLock hold(lock_);
  return done_;
}

void Flight::Wait() {
  MutexLock hold(lock_);
  while (!done_) wake_.WaitFor(1000);
}

std::int64_t Flight::done_ms() {
  MutexLock hold(lock_);
  return done_ms_;
}

void Flight::Join() {
  MutexLock hold(lock_);
  ++interested_;
}

void Flight::Leave() {
  MutexLock hold(lock_);
  // A flight that has already completed is never marked abandoned. Once marked, JoinOrOpenImpl
  // refuses to join it, and Run's request sees the same atomic through request.abandoned.
  if (--interested_ <= 0 && !done_) abandoned_.store(true, std::memory_order_relaxed);
}

// outcome_ is written before done_ under lock_, so a caller that reads outcome() after Wait() or a
// true Done() sees it whole.
void Flight::Complete(BookOutcome outcome, std::int64_t done_ms) {
  MutexLock hold(lock_);
  outcome_ = std::move(outcome);
  done_ms_ = done_ms;
  done_ = true;
  wake_.SignalAll();
}

void StoreRequests::Configure(const std::string& folder, std::int32_t megabytes) {
  StoreState& state = State();
  auto turn_off = [&state] {
    MutexLock hold(state.lock);
    state.active.reset();
    state.active_root.clear();
  };
  // Zero turns the store off without looking at the folder at all.
  if (megabytes == 0) {
    turn_off();
    return;
  }
  std::string root = folder;
  // Megabytes become bytes by a shift of 20; for example, 100 becomes 104857600. A negative value
  // is rejected below before bytes is used.
  std::uint64_t bytes = static_cast<std::uint64_t>(megabytes) << 20;
  std::shared_ptr<SnapshotStore> store;
  try {
    if (megabytes < 0) {
      throw Failure("megabytes must be 0 (no store) or more, not " + std::to_string(megabytes));
    }
    if (root.empty()) {
      std::optional<std::string> default_root = StoreFiles::DefaultRoot();
      if (!default_root) {
        throw Failure("no folder was given and the user's cache folder is not known");
      }
      root = *default_root;
    } else if (!StoreFiles::IsAbsolute(root)) {
      throw Failure("its folder must be a full path, not \"" + folder + "\"");
    }
    {
      // Every chart's program turns the store on as it starts: the same folder and bound keep
      // the store, and the books it holds in memory.
      MutexLock hold(state.lock);
      // The comparison uses the resolved root, so an empty folder matches a store opened earlier
      // in the default root.
      if (state.active && state.active_root == root && state.active_bytes == bytes) return;
    }
    // Memory use is bounded by the disk bound, or by kMaxMemoryBytes when that is smaller.
    store = SnapshotStore::Open(root, bytes, std::min(bytes, SnapshotStore::kMaxMemoryBytes));
  } catch (const Failure& e) {
    // Any Failure, including one from Open, drops even a store that was on before this call.
    turn_off();
    throw Failure("the snapshot store is off: " + e.message() +
                  "; books are fetched from the service without it");
  }
  {
    MutexLock hold(state.lock);
    state.active = store;
    state.active_root = root;
    state.active_bytes = bytes;
  }
  // The bound holds also for what earlier runs left: the first look through the folder runs on a
  // worker, so turning on a store of any size never holds the caller.
  if (store->TakeSweepDue(/*force=*/true)) StartSweep(store);
}

std::shared_ptr<SnapshotStore> StoreRequests::Active() {
  StoreState& state = State();
  MutexLock hold(state.lock);
  return state.active;
}

PreparedBook StoreRequests::Prepare(BookKind kind, const std::string& instrument,
                                    std::int32_t mt4Time) {
  bool order = kind == BookKind::kOrderBook;
  PreparedBook prepared;
  BookRequests::RequestParts parts;
  prepared.request = BookRequests::PrepareBookRequest(
      instrument, order ? BookRequests::orderBookSuffix : BookRequests::positionBookSuffix,
      mt4Time, &parts);
  prepared.member = order ? "orderBook" : "positionBook";
  const std::string& url = prepared.request.url;
  std::optional<std::int64_t> time;
  if (parts.time) time = SnapshotStore::ParseTime(*parts.time);
  // A time that does not parse leaves the question empty, so the request is sent without the
  // store. The base is the url with resource.size() trailing characters dropped; a 40-character
  // url with a 25-character resource gives its first 15 characters.
  if (url.size() >= parts.resource.size() && (!parts.time || time)) {
    prepared.question = BookQuestion{url.substr(0, url.size() - parts.resource.size()), kind,
                                     std::move(parts.instrument), time};
  }
  return prepared;
}

std::int32_t StoreRequests::BlockingBook(const std::shared_ptr<SnapshotStore>& store,
                                         BookKind kind, const std::string& instrument,
                                         std::int32_t mt4Time, ErrText& err) {
  PreparedBook prepared = Prepare(kind, instrument, mt4Time);
  std::shared_ptr<Flight> flight;
  if (prepared.question) {
    // A store hit becomes a new refnum at once, without the network or a flight.
    if (BookPtr book = store->Find(*prepared.question, WallMs())) return AddBook(kind, book);
    bool owner = false;
    flight = JoinOrOpen(*prepared.question, &owner);
    if (owner) {
      Run(store, flight, prepared);
    } else {
      flight->Wait();
    }
    // The flight is done by now, so leaving it never marks it abandoned.
    flight->Leave();
  } else {
    // A question the store cannot key is sent as without the store.
    flight = std::make_shared<Flight>();
    flight->Join();
    Run(store, flight, prepared);
  }
  const BookOutcome& outcome = flight->outcome();
  if (outcome.error_text) {
    StringUtil::writeString(*outcome.error_text, err.ForWriting());
    return -1;
  }
  // A body without an envelope gives -1 and leaves err untouched.
  if (!outcome.envelope) return -1;
  return AddBook(kind, outcome.envelope->book);
}

std::shared_ptr<Flight> StoreRequests::JoinExisting(const BookQuestion& question) {
  bool owner = false;
  return JoinOrOpenImpl(question, false, &owner);
}

std::shared_ptr<Flight> StoreRequests::JoinOrOpen(const BookQuestion& question, bool* owner) {
  return JoinOrOpenImpl(question, true, owner);
}

std::shared_ptr<Flight> StoreRequests::JoinOrOpenImpl(const BookQuestion& question, bool open,
                                                      bool* owner) {
  StoreState& state = State();
  std::string key = question.Key();
  // Locks are taken in this order, state.lock then the flight's lock_; Run and Leave never hold
  // them in the opposite order.
  MutexLock hold(state.lock);
  auto it = state.flights.find(key);
  if (it != state.flights.end()) {
    Flight& flight = *it->second;
    MutexLock hold_flight(flight.lock_);
    // A flight that everyone left is being given up: it cannot be joined any more.
    if (!flight.abandoned_.load(std::memory_order_relaxed)) {
      ++flight.interested_;
      *owner = false;
      return it->second;
    }
  }
  if (!open) return nullptr;
  auto flight = std::make_shared<Flight>();
  flight->interested_ = 1;
  // An abandoned flight under the same key is replaced here. Its own Run later erases only the
  // entry that still points to it.
  state.flights[key] = flight;
  *owner = true;
  return flight;
}

void StoreRequests::Run(const std::shared_ptr<SnapshotStore>& store,
                        const std::shared_ptr<Flight>& flight, const PreparedBook& prepared) {
  BookOutcome outcome;
  try {
    HttpRequest request = prepared.request;
    request.abandoned = &flight->abandoned_;
    try {
      outcome.envelope = BookRequests::FetchBook(request, prepared.member);
    } catch (const HttpFailure& e) {
      // A failure with no reply goes to the outer catch and is described by CurrentExceptionText;
      // a failure with a reply is described by WebExceptionText.
      if (!e.reply()) throw;
      outcome.error_text = StringUtil::WebExceptionText(e);
    }
  } catch (...) {
    try {
      outcome.envelope.reset();
      outcome.error_text = StringUtil::CurrentExceptionText();
    } catch (...) {
      // Even an empty text is a present optional, so BlockingBook still returns -1.
      outcome.error_text.emplace();  // out of memory even for the text: still a failure
    }
  }
  if (prepared.question && outcome.envelope && outcome.envelope->book) {
    try {
      store->Put(*prepared.question, WallMs(), outcome.envelope->book);
      if (store->TakeSweepDue(false)) StartSweep(store);
    } catch (...) {
      // Out of memory while storing: the caller still has its book.
    }
  }
  if (prepared.question) {
    StoreState& state = State();
    MutexLock hold(state.lock);
    auto it = state.flights.find(prepared.question->Key());
    // The flight is erased before Complete, so a caller that comes later no longer finds it and
    // opens its own, or finds the book in the store.
    if (it != state.flights.end() && it->second == flight) state.flights.erase(it);
  }
  flight->Complete(std::move(outcome), SteadyMs());
}

std::int64_t StoreRequests::WallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t StoreRequests::SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Calling this a second time does nothing, because state_pointer is null after the first call.
void StoreRequests::ReleaseAtUnload() noexcept {
  if (state_pointer != nullptr) state_pointer->~StoreState();
  state_pointer = nullptr;
}

}  // namespace k5_mkview
