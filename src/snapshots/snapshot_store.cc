#include "snapshots/snapshot_store.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <set>
#include <utility>

#include "common/failure.h"
#include "snapshots/file_form.h"

namespace k5_mkview {
namespace {

constexpr std::int64_t kDaySeconds = 86400;
constexpr std::int64_t kWeekSeconds = 7 * kDaySeconds;
// A miss looks at the folder again once its last listing is older than this, so a snapshot
// another process just wrote is found, without listing a folder for every miss of a long load.
constexpr std::int64_t kRelistMs = 1000;
// Left-overs of a writer that was killed, and markers of the latest, go after this long.
constexpr std::int64_t kLeftoverMs = 3600 * 1000;
// A book in use sets its file's time of use at most this often.
constexpr std::int64_t kTouchEveryMs = 10 * 60 * 1000;
// Files larger than this are not books (a real book is well under 1 MB).
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{64} << 20;
constexpr std::string_view kBookSuffix = ".bk";
constexpr std::string_view kMarkerSuffix = ".lt";

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Weeks start on Monday, so a weekend's gap between snapshots stays inside one week's folder.
std::int64_t WeekStart(std::int64_t seconds) {
  std::int64_t days = FloorDiv(seconds, kDaySeconds);
  std::int64_t since_monday = (days + 3) % 7;  // 1970-01-01 was a Thursday
  if (since_monday < 0) since_monday += 7;
  return (days - since_monday) * kDaySeconds;
}

std::chrono::year_month_day CivilDay(std::int64_t seconds) {
  using namespace std::chrono;
  return year_month_day{sys_days{days{FloorDiv(seconds, kDaySeconds)}}};
}

std::string WeekName(std::int64_t week) {
  std::chrono::year_month_day day = CivilDay(week);
  char text[16];
  std::snprintf(text, sizeof(text), "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

// The folder of one instrument's snapshots of the week that starts at `week`.
std::string WeekFolder(const std::string& instrument_folder, std::int64_t week) {
  return instrument_folder + "/" + WeekName(week);
}

bool ParseDigits(std::string_view text, std::size_t pos, std::size_t count, int* value) {
  if (pos + count > text.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

std::optional<std::int64_t> CivilSeconds(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  year_month_day day{year{y}, month{static_cast<unsigned>(mo)}, std::chrono::day{static_cast<unsigned>(d)}};
  if (!day.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return static_cast<std::int64_t>(sys_days{day}.time_since_epoch().count()) * kDaySeconds +
         h * 3600 + mi * 60 + s;
}

// "20191223T150000Z" back into seconds; nothing for anything else.
std::optional<std::int64_t> ParseTimeName(std::string_view text) {
  int y, mo, d, h, mi, s;
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  if (!ParseDigits(text, 0, 4, &y) || !ParseDigits(text, 4, 2, &mo) ||
      !ParseDigits(text, 6, 2, &d) || !ParseDigits(text, 9, 2, &h) ||
      !ParseDigits(text, 11, 2, &mi) || !ParseDigits(text, 13, 2, &s)) {
    return std::nullopt;
  }
  return CivilSeconds(y, mo, d, h, mi, s);
}

// A non-negative decimal without leading zeros (so one value has one name).
std::optional<std::int64_t> ParseCount(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

struct BookName {
  std::int64_t snapshot;
  std::int64_t proven_end;  // snapshot - 1 when nothing is proven
};

std::string MakeBookName(std::int64_t snapshot, std::int64_t proven_end) {
  std::string name = SnapshotStore::TimeName(snapshot);
  if (proven_end >= snapshot) name += "+" + std::to_string(proven_end - snapshot);
  name += kBookSuffix;
  return name;
}

std::optional<BookName> ParseBookName(std::string_view name) {
  if (name.size() < kBookSuffix.size() || name.substr(name.size() - kBookSuffix.size()) != kBookSuffix) {
    return std::nullopt;
  }
  name.remove_suffix(kBookSuffix.size());
  std::optional<std::int64_t> snapshot = ParseTimeName(name.substr(0, 16));
  if (!snapshot) return std::nullopt;
  if (name.size() == 16) return BookName{*snapshot, *snapshot - 1};
  if (name[16] != '+') return std::nullopt;
  std::optional<std::int64_t> length = ParseCount(name.substr(17));
  if (!length || *length > 100LL * 365 * kDaySeconds) return std::nullopt;
  return BookName{*snapshot, *snapshot + *length};
}

struct MarkerName {
  std::int64_t fetched_ms;
  std::int64_t snapshot;
};

std::string MakeMarkerName(std::int64_t fetched_ms, std::int64_t snapshot) {
  return "L" + std::to_string(fetched_ms) + "_" + SnapshotStore::TimeName(snapshot) +
         std::string(kMarkerSuffix);
}

std::optional<MarkerName> ParseMarkerName(std::string_view name) {
  if (name.size() < 2 || name[0] != 'L' ||
      name.substr(name.size() - kMarkerSuffix.size()) != kMarkerSuffix) {
    return std::nullopt;
  }
  name.remove_prefix(1);
  name.remove_suffix(kMarkerSuffix.size());
  std::size_t bar = name.find('_');
  if (bar == std::string_view::npos) return std::nullopt;
  std::optional<std::int64_t> fetched = ParseCount(name.substr(0, bar));
  std::optional<std::int64_t> snapshot = ParseTimeName(name.substr(bar + 1));
  if (!fetched || !snapshot) return std::nullopt;
  return MarkerName{*fetched, *snapshot};
}

bool IsLeftover(std::string_view name) {
  return name.starts_with(".tmp-") || name.starts_with(".del-");
}

const char* KindFolder(BookKind kind) {
  return kind == BookKind::kOrderBook ? "orderBook" : "positionBook";
}

std::uint64_t BookBytes(const Book& book) {
  std::uint64_t bytes = sizeof(Book) + book.texts.capacity() + 64;
  if (book.buckets) bytes += book.buckets->capacity() * sizeof(Bucket);
  return bytes;
}

}  // namespace

std::string BookQuestion::Key() const {
  std::string key = environment;
  key += '\n';
  key += KindFolder(kind);
  key += '\n';
  key += instrument;
  key += '\n';
  key += time ? std::to_string(*time) : std::string("latest");
  return key;
}

std::optional<std::int64_t> SnapshotStore::ParseTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z or an offset +HH:MM / -HH:MM.
  int y, mo, d, h, mi, s;
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  if (!ParseDigits(text, 0, 4, &y) || !ParseDigits(text, 5, 2, &mo) ||
      !ParseDigits(text, 8, 2, &d) || !ParseDigits(text, 11, 2, &h) ||
      !ParseDigits(text, 14, 2, &mi) || !ParseDigits(text, 17, 2, &s)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t digits = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == digits) return std::nullopt;
  }
  std::optional<std::int64_t> seconds = CivilSeconds(y, mo, d, h, mi, s);
  if (!seconds || pos >= text.size()) return std::nullopt;
  std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") return seconds;
  int oh, om;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
      !ParseDigits(zone, 1, 2, &oh) || !ParseDigits(zone, 4, 2, &om) || oh > 23 || om > 59) {
    return std::nullopt;
  }
  std::int64_t offset = oh * 3600 + om * 60;
  return zone[0] == '+' ? *seconds - offset : *seconds + offset;
}

std::string SnapshotStore::TimeName(std::int64_t seconds) {
  std::chrono::year_month_day day = CivilDay(seconds);
  std::int64_t in_day = seconds - FloorDiv(seconds, kDaySeconds) * kDaySeconds;
  char text[32];
  std::snprintf(text, sizeof(text), "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
                static_cast<int>(in_day % 60));
  return text;
}

// Windows compares names without regard to case and refuses some characters, so every byte but
// A-Z, 0-9, "_" and "-" is written as "~XX": two instruments never share a folder, and no name
// can climb out of the store.
std::string SnapshotStore::EncodeInstrumentFolder(std::string_view instrument) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string folder;
  for (unsigned char c : instrument) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      folder += static_cast<char>(c);
    } else {
      folder += '~';
      folder += kHex[c >> 4];
      folder += kHex[c & 15];
    }
  }
  return folder.empty() ? std::string("~") : folder;
}

// Readable for the people who look into the folder, and exact through a hash of the whole URL.
std::string SnapshotStore::EnvironmentFolder(std::string_view environment) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : environment) hash = (hash ^ c) * 16777619u;
  std::string_view readable = environment;
  if (std::size_t scheme = readable.find("://"); scheme != std::string_view::npos) {
    readable.remove_prefix(scheme + 3);
  }
  std::string folder;
  for (char c : readable.substr(0, 40)) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-';
    folder += plain ? c : '_';
  }
  char tail[16];
  std::snprintf(tail, sizeof(tail), "-%08x", hash);
  return folder + tail;
}

std::shared_ptr<SnapshotStore> SnapshotStore::Open(const std::string& folder,
                                                   std::uint64_t max_bytes,
                                                   std::uint64_t memory_bytes) {
  std::string root = folder;
  while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  root += "/v1";
  StoreFiles::MakeFolders(root);
  // A folder may exist and still refuse new files (read-only, or another user's): find out now
  // rather than at every book.
  std::string probe = ".probe-" + std::to_string(StoreFiles::ProcessId());
  try {
    StoreFiles::PublishFile(root, probe, "");
  } catch (const Failure& e) {
    throw Failure("cannot write into the folder " + folder + ": " + e.message());
  }
  StoreFiles::Remove(root + "/" + probe);
  return std::shared_ptr<SnapshotStore>(new SnapshotStore(std::move(root), max_bytes, memory_bytes));
}

SnapshotStore::SnapshotStore(std::string root, std::uint64_t max_bytes, std::uint64_t memory_bytes)
    : root_(std::move(root)), max_bytes_(max_bytes), memory_bytes_(memory_bytes) {}

SnapshotStore::~SnapshotStore() = default;

SnapshotStore::InstrumentState& SnapshotStore::Instrument(const BookQuestion& question) {
  std::string key = question.environment;
  key += '\n';
  key += KindFolder(question.kind);
  key += '\n';
  key += question.instrument;
  auto [it, inserted] = instruments_.try_emplace(std::move(key));
  if (inserted) {
    it->second.folder = root_ + "/" + EnvironmentFolder(question.environment) + "/" +
                        KindFolder(question.kind) + "/" +
                        EncodeInstrumentFolder(question.instrument);
  }
  return it->second;
}

SnapshotStore::Plan SnapshotStore::EntryPlan(InstrumentState& state, std::int64_t week,
                                             std::int64_t snapshot, Entry& entry,
                                             std::int64_t now_ms) {
  Plan plan;
  plan.week = week;
  plan.snapshot = snapshot;
  if (entry.book) {
    plan.kind = Plan::kHit;
    plan.book = entry.book;
    lru_.splice(lru_.begin(), lru_, entry.lru);
    if (!entry.file_name.empty() && now_ms - entry.touched_ms > kTouchEveryMs) {
      entry.touched_ms = now_ms;
      plan.path = WeekFolder(state.folder, week) + "/" + entry.file_name;
    }
    return plan;
  }
  if (entry.file_name.empty()) return plan;  // known, but no file holds it (a write failed)
  plan.kind = Plan::kRead;
  plan.path = WeekFolder(state.folder, week) + "/" + entry.file_name;
  plan.touch = now_ms - entry.touched_ms > kTouchEveryMs;
  return plan;
}

SnapshotStore::Plan SnapshotStore::ListWeekPlan(std::int64_t week) {
  Plan plan;
  plan.kind = Plan::kListWeek;
  plan.week = week;
  return plan;
}

SnapshotStore::Plan SnapshotStore::Locate(InstrumentState& state, const BookQuestion& question,
                                          std::int64_t now_ms, bool may_list) {
  auto stale = [&](std::int64_t listed_ms) {
    return may_list && (listed_ms < 0 || now_ms - listed_ms > kRelistMs || now_ms < listed_ms);
  };
  if (!question.time) {
    std::int64_t age = now_ms - state.latest_fetched_ms;
    if (state.latest_fetched_ms >= 0 && age >= 0 && age < kLatestMs) {
      std::int64_t week = WeekStart(state.latest_time);
      WeekState& ws = state.weeks[week];
      auto it = ws.entries.find(state.latest_time);
      if (it != ws.entries.end()) return EntryPlan(state, week, it->first, it->second, now_ms);
      if (stale(ws.listed_ms)) return ListWeekPlan(week);
      return Plan{};
    }
    if (stale(state.markers_listed_ms)) {
      Plan plan;
      plan.kind = Plan::kListMarkers;
      return plan;
    }
    return Plan{};
  }
  std::int64_t t = *question.time;
  // The snapshot for t is the last at or before it: in t's week, or before a gap that began the
  // week before. A gap of longer than a week is left to the service.
  for (std::int64_t week : {WeekStart(t), WeekStart(t) - kWeekSeconds}) {
    WeekState& ws = state.weeks[week];
    auto it = ws.entries.upper_bound(t);
    if (it != ws.entries.begin()) {
      --it;
      if (it->second.proven_end >= t) return EntryPlan(state, week, it->first, it->second, now_ms);
      if (stale(ws.listed_ms)) return ListWeekPlan(week);
      return Plan{};
    }
    if (stale(ws.listed_ms)) return ListWeekPlan(week);
  }
  return Plan{};
}

BookPtr SnapshotStore::FindInMemory(const BookQuestion& question, std::int64_t now_ms) {
  MutexLock hold(lock_);
  Plan plan = Locate(Instrument(question), question, now_ms, false);
  return plan.kind == Plan::kHit ? plan.book : nullptr;
}

BookPtr SnapshotStore::Find(const BookQuestion& question, std::int64_t now_ms) {
  // Each step that touches the folder runs without the lock, then the answer is looked up again:
  // two weeks to list, the markers, a file to read, and one more round after a bad file.
  for (int step = 0; step < 8; ++step) {
    Plan plan;
    InstrumentState* state;
    {
      MutexLock hold(lock_);
      state = &Instrument(question);
      plan = Locate(*state, question, now_ms, true);
    }
    switch (plan.kind) {
      case Plan::kMiss:
        return nullptr;
      case Plan::kHit:
        if (!plan.path.empty()) StoreFiles::Touch(plan.path, now_ms);
        return plan.book;
      case Plan::kListWeek: {
        std::string folder = WeekFolder(state->folder, plan.week);
        std::optional<std::vector<StoreFiles::Entry>> listing = StoreFiles::List(folder);
        std::vector<std::string> to_remove;
        {
          MutexLock hold(lock_);
          MergeWeekListing(*state, plan.week, now_ms, listing, &to_remove);
        }
        for (const std::string& name : to_remove) {
          std::string path = folder + "/" + name;
          if (!StoreFiles::Remove(path)) StoreFiles::RemoveFolder(path);
        }
        break;
      }
      case Plan::kListMarkers: {
        std::optional<std::vector<StoreFiles::Entry>> listing = StoreFiles::List(state->folder);
        MutexLock hold(lock_);
        state->markers_listed_ms = now_ms;
        if (!listing) break;
        for (const StoreFiles::Entry& entry : *listing) {
          std::optional<MarkerName> marker = ParseMarkerName(entry.name);
          if (marker && marker->fetched_ms > state->latest_fetched_ms) {
            state->latest_fetched_ms = marker->fetched_ms;
            state->latest_time = marker->snapshot;
          }
        }
        break;
      }
      case Plan::kRead: {
        std::optional<std::string> bytes = StoreFiles::Read(plan.path, kMaxFileBytes);
        std::optional<DecodedSnapshot> decoded;
        if (bytes) decoded = SnapshotFileForm::Decode(*bytes);
        std::int64_t week = plan.week;
        bool good = decoded && decoded->header.snapshot_time == plan.snapshot &&
                    decoded->header.environment == question.environment &&
                    decoded->header.kind == question.kind &&
                    decoded->header.instrument == question.instrument &&
                    ParseTime(decoded->book->Text(decoded->book->time).value_or("")) ==
                        plan.snapshot;
        bool kept = false;
        {
          MutexLock hold(lock_);
          WeekState& ws = state->weeks[week];
          std::string week_folder = WeekFolder(state->folder, week) + "/";
          auto it = good ? ws.entries.find(plan.snapshot) : ws.entries.end();
          if (it != ws.entries.end() && plan.path == week_folder + it->second.file_name) {
            KeepInMemory(*state, it->second, decoded->book);
            if (plan.touch) it->second.touched_ms = now_ms;
            kept = true;
          } else {
            // Gone (another process evicted it), damaged or foreign: forget it and look at the
            // folder again.
            for (auto& [snapshot, entry] : ws.entries) {
              if (!entry.file_name.empty() && plan.path == week_folder + entry.file_name) {
                entry.file_name.clear();
              }
            }
            ws.listed_ms = -1;
          }
        }
        if (kept) {
          // Every process reading a file would otherwise write its time too: at most every
          // kTouchEveryMs is enough to tell the least recently used apart.
          if (plan.touch) StoreFiles::Touch(plan.path, now_ms);
          return decoded->book;
        }
        if (bytes && !good) StoreFiles::Remove(plan.path);  // damaged or foreign
        break;
      }
    }
  }
  return nullptr;
}

void SnapshotStore::MergeWeekListing(InstrumentState& state, std::int64_t week, std::int64_t now_ms,
                                     const std::optional<std::vector<StoreFiles::Entry>>& listing,
                                     std::vector<std::string>* to_remove) {
  WeekState& ws = state.weeks[week];
  ws.listed_ms = now_ms;
  // The best file of each snapshot on disk: the one that proves the most.
  std::map<std::int64_t, BookName> best;
  std::map<std::int64_t, std::string> best_name;
  std::map<std::int64_t, std::int64_t> best_time;  // the file's time of use, from the listing
  if (listing) {
    for (const StoreFiles::Entry& file : *listing) {
      if (IsLeftover(file.name)) continue;  // a writer's, or the sweep's once it is old
      std::optional<BookName> name = file.is_file ? ParseBookName(file.name) : std::nullopt;
      if (!name || WeekStart(name->snapshot) != week) {
        to_remove->push_back(file.name);  // not a book of this folder: a miss, so it goes
        continue;
      }
      auto it = best.find(name->snapshot);
      if (it == best.end()) {
        best.emplace(name->snapshot, *name);
        best_name.emplace(name->snapshot, file.name);
        best_time[name->snapshot] = file.modified_ms;
      } else if (name->proven_end > it->second.proven_end) {
        to_remove->push_back(best_name[name->snapshot]);
        it->second = *name;
        best_name[name->snapshot] = file.name;
        best_time[name->snapshot] = file.modified_ms;
      } else {
        to_remove->push_back(file.name);
      }
    }
  }
  for (auto it = ws.entries.begin(); it != ws.entries.end();) {
    Entry& entry = it->second;
    auto found = best.find(it->first);
    if (found != best.end()) {
      entry.proven_end = std::max(entry.proven_end, found->second.proven_end);
      entry.file_name = best_name[it->first];
      entry.touched_ms = std::max(entry.touched_ms, best_time[it->first]);
      best.erase(found);
      ++it;
    } else if (entry.book) {
      entry.file_name.clear();  // evicted from disk; the book in memory is still the snapshot
      ++it;
    } else {
      it = ws.entries.erase(it);
    }
  }
  for (const auto& [snapshot, name] : best) {
    Entry& entry = ws.entries[snapshot];
    entry.proven_end = name.proven_end;
    entry.file_name = best_name[snapshot];
    entry.touched_ms = best_time[snapshot];
  }
}

void SnapshotStore::KeepInMemory(InstrumentState& state, Entry& entry, BookPtr book) {
  if (entry.book) {
    lru_.splice(lru_.begin(), lru_, entry.lru);
    return;
  }
  std::optional<std::string_view> time = book->Text(book->time);
  std::optional<std::int64_t> snapshot = time ? ParseTime(*time) : std::nullopt;
  if (!snapshot) return;
  entry.book = std::move(book);
  entry.book_bytes = BookBytes(*entry.book);
  memory_used_ += entry.book_bytes;
  lru_.emplace_front(&state, *snapshot);
  entry.lru = lru_.begin();
  while (memory_used_ > memory_bytes_ && lru_.size() > 1) {
    auto [owner, victim] = lru_.back();
    Entry& dropped = owner->weeks[WeekStart(victim)].entries[victim];
    memory_used_ -= dropped.book_bytes;
    dropped.book.reset();
    dropped.book_bytes = 0;
    lru_.pop_back();
  }
}

void SnapshotStore::Put(const BookQuestion& question, std::int64_t received_ms,
                        const BookPtr& book) {
  if (!book) return;
  std::optional<std::string_view> time_text = book->Text(book->time);
  std::optional<std::int64_t> snapshot = time_text ? ParseTime(*time_text) : std::nullopt;
  if (!snapshot) return;
  std::int64_t received = FloorDiv(received_ms, 1000);
  std::int64_t proven = received - kMarginSeconds;
  if (question.time) proven = std::min(proven, *question.time);

  std::int64_t week = WeekStart(*snapshot);
  InstrumentState* state;
  std::string old_name, want_name, old_marker;
  {
    MutexLock hold(lock_);
    state = &Instrument(question);
    auto [slot, inserted] = state->weeks[week].entries.try_emplace(*snapshot);
    Entry& entry = slot->second;
    if (inserted) entry.proven_end = *snapshot - 1;
    entry.proven_end = std::max(entry.proven_end, proven);
    KeepInMemory(*state, entry, book);
    old_name = entry.file_name;
    want_name = MakeBookName(*snapshot, entry.proven_end);
    if (!question.time && received_ms > state->latest_fetched_ms) {
      state->latest_fetched_ms = received_ms;
      state->latest_time = *snapshot;
      old_marker = state->latest_marker;
    }
  }

  std::string folder = WeekFolder(state->folder, week);
  std::string name = old_name;
  std::uint64_t written = 0;
  try {
    if (old_name != want_name) {
      // A longer proof renames the file; the book in it is the same.
      if (!old_name.empty() && StoreFiles::RenameNoReplace(folder + "/" + old_name,
                                                           folder + "/" + want_name)) {
        name = want_name;
      } else {
        SnapshotHeader header{question.environment, question.kind, question.instrument, *snapshot};
        std::string bytes = SnapshotFileForm::Encode(header, *book);
        // Another process's sweep may remove the week's folder while it is still empty, between
        // making it and publishing into it: make it again and retry.
        StoreFiles::Publish published = StoreFiles::Publish::kExists;
        for (int attempt = 1;; ++attempt) {
          StoreFiles::MakeFolders(folder);
          try {
            published = StoreFiles::PublishFile(folder, want_name, bytes);
            break;
          } catch (const Failure&) {
            if (attempt == 3) throw;
          }
        }
        if (published == StoreFiles::Publish::kPublished) {
          written += bytes.size();
          // The file's time is the store's clock of use, which evicts the least recently used.
          StoreFiles::Touch(folder + "/" + want_name, received_ms);
        }
        name = want_name;
      }
    }
  } catch (const Failure&) {
    // Full disk, a folder removed under us: the caller keeps its book, the store just lacks it.
  }
  std::string marker;
  if (!question.time) {
    marker = MakeMarkerName(received_ms, *snapshot);
    try {
      StoreFiles::MakeFolders(state->folder);
      StoreFiles::PublishFile(state->folder, marker, "");
    } catch (const Failure&) {
      marker.clear();
    }
    if (!old_marker.empty()) StoreFiles::Remove(state->folder + "/" + old_marker);
  }

  MutexLock hold(lock_);
  WeekState& ws = state->weeks[week];
  auto it = ws.entries.find(*snapshot);
  if (it != ws.entries.end() && !name.empty()) {
    it->second.file_name = name;
    it->second.touched_ms = received_ms;
  }
  if (!marker.empty() && state->latest_fetched_ms == received_ms) state->latest_marker = marker;
  written_since_sweep_ += written;
}

bool SnapshotStore::TakeSweepDue(bool force) {
  MutexLock hold(lock_);
  if (sweeping_) return false;
  if (!force && written_since_sweep_ < std::max<std::uint64_t>(max_bytes_ / 16, 1)) return false;
  sweeping_ = true;
  written_since_sweep_ = 0;
  return true;
}

void SnapshotStore::SweepEnded() {
  MutexLock hold(lock_);
  sweeping_ = false;
}

void SnapshotStore::Sweep(std::int64_t now_ms) {
  StoreFiles::Lock held = StoreFiles::TryLock(root_ + "/sweep.lock");
  if (!held.held()) return;  // another process sweeps the same folder now

  struct StoredBook {
    std::string path;
    std::uint64_t size;
    std::int64_t used_ms;
  };
  std::vector<StoredBook> books;
  std::uint64_t total = 0;
  // <root>/<environment>/<kind>/<instrument>/<week>/<file>: depth 0 is the root.
  auto walk = [&](auto& self, const std::string& path, int depth) -> void {
    std::optional<std::vector<StoreFiles::Entry>> listing = StoreFiles::List(path);
    if (!listing) return;
    for (const StoreFiles::Entry& entry : *listing) {
      std::string child = path + "/" + entry.name;
      if (!entry.is_file) {
        if (depth < 4) self(self, child, depth + 1);
        continue;
      }
      bool old = now_ms - entry.modified_ms > kLeftoverMs;
      if (IsLeftover(entry.name) || entry.name.starts_with(".probe-")) {
        if (old) StoreFiles::Remove(child);
      } else if (depth == 4 && entry.name.ends_with(kBookSuffix)) {
        books.push_back({child, entry.size, entry.modified_ms});
        total += entry.size;
      } else if (depth == 3 && entry.name.ends_with(kMarkerSuffix)) {
        if (old) StoreFiles::Remove(child);
      } else {
        total += entry.size;  // not ours to judge here: readers remove what they cannot use
      }
    }
  };
  walk(walk, root_, 0);
  if (total <= max_bytes_) return;
  std::sort(books.begin(), books.end(),
            [](const StoredBook& a, const StoredBook& b) { return a.used_ms < b.used_ms; });
  std::uint64_t target = max_bytes_ / 4 * 3;
  std::set<std::string> emptied;
  for (const StoredBook& book : books) {
    if (total <= target) break;
    if (StoreFiles::Remove(book.path)) {
      total -= std::min(total, book.size);
      emptied.insert(book.path.substr(0, book.path.rfind('/')));
    }
  }
  // Only the week folders eviction emptied go (RemoveFolder leaves any that is not empty), so a
  // writer's new, still empty folder is seldom taken from under it.
  for (const std::string& folder : emptied) StoreFiles::RemoveFolder(folder);
}

std::uint64_t SnapshotStore::MemoryBytesForTesting() {
  MutexLock hold(lock_);
  return memory_used_;
}

}  // namespace k5_mkview
