#ifndef K5_MKVIEW_SNAPSHOTS_SNAPSHOT_STORE_H_
#define K5_MKVIEW_SNAPSHOTS_SNAPSHOT_STORE_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "snapshots/store_files.h"
#include "store/book.h"

namespace k5_mkview {

// One question put to the service: a book of one kind and instrument from one environment, as of
// a time or (without one) the latest.
struct BookQuestion {
  std::string environment;          // the base URL the request goes to
  BookKind kind = BookKind::kOrderBook;
  std::string instrument;           // as sent in the request path (EUR_USD)
  std::optional<std::int64_t> time;  // seconds since 1970 UTC; nothing asks for the latest

  // The same text for the same question, for tables of transfers under way.
  std::string Key() const;
};

// Books already fetched, kept on disk in a folder that every process of the user may share, and
// the most recently used of them in memory.
//
// A snapshot never changes once published, so a reply to a question for time t, received at
// wall-clock w, that brought the snapshot S proves that every time in [S, min(t, w - 1 h)] gets S:
// the hour leaves room for a snapshot the service publishes late. A question inside a proven
// interval is answered from the store. A question for the latest book is answered from the store
// while the latest was fetched less than kLatestMs ago, by this process or another.
//
// On disk: <root>/v1/<environment>/<kind>/<instrument>/<week>/<S>[+<seconds proven>].bk, each file
// published once under a temporary name and renamed (a longer proof renames it again), and
// "L<fetched ms>_<S>.lt" markers beside the week folders for the latest. Damaged, foreign or
// unknown entries are misses and are removed where possible. Several processes read and write the
// folder at once; the least recently used files go once it holds more than the bound.
//
// Thread-safe. Wall-clock times are passed in (ms since 1970 UTC), so the rule can be tested.
class SnapshotStore {
 public:
  static constexpr std::int64_t kMarginSeconds = 3600;
  static constexpr std::int64_t kLatestMs = 60 * 1000;
  static constexpr std::uint64_t kMaxMemoryBytes = std::uint64_t{64} << 20;

  // Opens the store in `root` (made when missing) with at most `max_bytes` on disk and
  // `memory_bytes` of books in memory. Throws Failure with a text for the caller when the folder
  // cannot be made or written. Looks at nothing but the folder itself: the scan of what it holds
  // (for the bound) runs later, off the caller's thread, through StartSweep.
  static std::shared_ptr<SnapshotStore> Open(const std::string& root, std::uint64_t max_bytes,
                                             std::uint64_t memory_bytes);
  ~SnapshotStore();

  // The book that answers `question` at `now_ms`, from memory only (no file is touched); null
  // when memory does not hold it.
  BookPtr FindInMemory(const BookQuestion& question, std::int64_t now_ms);

  // The book that answers `question` at `now_ms`, from memory or the folder; null for a miss.
  BookPtr Find(const BookQuestion& question, std::int64_t now_ms);

  // Enters `book`, which the service sent for `question` at `received_ms`. A book without a
  // time the store can read is left out. Failures to write are swallowed: the store is a help,
  // the caller has its book either way.
  void Put(const BookQuestion& question, std::int64_t received_ms, const BookPtr& book);

  // Goes through the whole folder once: removes what a killed writer left and, above the bound,
  // the least recently used snapshots until three quarters of it remain. Skipped when another
  // process sweeps the same folder. Runs on the caller's thread: Open's callers hand it to a worker.
  void Sweep(std::int64_t now_ms);

  // Whether this process wrote enough since the last sweep that one is due (or, with `force`,
  // whether none runs); the caller that gets true runs Sweep (on a worker) and calls SweepEnded,
  // and every other caller gets false until then.
  bool TakeSweepDue(bool force);
  void SweepEnded();

  const std::string& root() const { return root_; }

  // A snapshot time as the service writes it (2019-12-23T15:00:00Z, a fraction or an offset
  // allowed), in seconds since 1970 UTC; nothing for another text.
  static std::optional<std::int64_t> ParseTime(std::string_view text);

  // Folder and file names, exposed for tests.
  static std::string EncodeInstrumentFolder(std::string_view instrument);
  static std::string EnvironmentFolder(std::string_view environment);
  static std::string TimeName(std::int64_t seconds);  // 20191223T150000Z

  // What the store holds in memory, for tests and figures.
  std::uint64_t MemoryBytesForTesting();

 private:
  struct InstrumentState;
  struct Entry {
    std::int64_t proven_end = 0;  // the last proven time; below the snapshot time when none
    std::string file_name;        // empty while no file is known
    BookPtr book;                 // null unless in memory
    std::uint64_t book_bytes = 0;
    std::int64_t touched_ms = 0;  // the file's time of use, as last set or listed
    std::list<std::pair<InstrumentState*, std::int64_t>>::iterator lru;
    bool in_lru = false;
  };
  struct WeekState {
    std::map<std::int64_t, Entry> entries;  // by snapshot time
    std::int64_t listed_ms = -1;            // when the folder was last listed; -1 never
  };
  struct InstrumentState {
    std::string folder;
    std::map<std::int64_t, WeekState> weeks;  // by the week's first day, in seconds
    std::int64_t latest_fetched_ms = -1;      // the freshest latest known, -1 none
    std::int64_t latest_time = 0;
    std::string latest_marker;               // this process's marker, removed when superseded
    std::int64_t markers_listed_ms = -1;
  };
  // A step of Find: what to do outside the lock.
  struct Plan {
    enum Kind { kHit, kMiss, kListWeek, kListMarkers, kRead } kind = kMiss;
    BookPtr book;
    std::string path;
    std::int64_t week = 0;
    std::int64_t snapshot = 0;
    bool touch = false;  // kRead: set the file's time of use once read
  };

  SnapshotStore(std::string root, std::uint64_t max_bytes, std::uint64_t memory_bytes);

  InstrumentState& Instrument(const BookQuestion& question);  // REQUIRES lock_
  // What the memory (and, with `may_list`, the folder) says about `question`.
  Plan Locate(InstrumentState& state, const BookQuestion& question, std::int64_t now_ms,
              bool may_list);  // REQUIRES lock_
  static Plan ListWeekPlan(std::int64_t week);
  Plan EntryPlan(InstrumentState& state, std::int64_t week, std::int64_t snapshot, Entry& entry,
                 std::int64_t now_ms);  // REQUIRES lock_
  // Takes what a listing of the week's folder shows; names what should go into *to_remove.
  void MergeWeekListing(InstrumentState& state, std::int64_t week, std::int64_t now_ms,
                        const std::optional<std::vector<StoreFiles::Entry>>& listing,
                        std::vector<std::string>* to_remove);  // REQUIRES lock_
  void KeepInMemory(InstrumentState& state, Entry& entry, BookPtr book);  // REQUIRES lock_

  const std::string root_;  // <folder>/v1
  const std::uint64_t max_bytes_;
  const std::uint64_t memory_bytes_;

  Mutex lock_;
  std::map<std::string, InstrumentState> instruments_;  // GUARDED_BY(lock_)
  std::list<std::pair<InstrumentState*, std::int64_t>> lru_;  // GUARDED_BY(lock_); front = newest
  std::uint64_t memory_used_ = 0;                     // GUARDED_BY(lock_)
  std::uint64_t written_since_sweep_ = 0;             // GUARDED_BY(lock_)
  bool sweeping_ = false;                             // GUARDED_BY(lock_)
};

}  // namespace k5_mkview

#endif  // K5_MKVIEW_SNAPSHOTS_SNAPSHOT_STORE_H_
