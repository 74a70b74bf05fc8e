// The snapshot store under the positioning indicator's load: the position and the order book for
// every H1 bar of a long history, fetched through tickets with a few under way, as the indicator
// does. Drives a copy of the built library through its exports and prints one JSON object:
//
//   load <instrument> <folder|-> <megabytes> <last bar> <bars> <at once> <passes>
//       Turns the store on in <folder> (the call timed; "-" leaves it off, as the library is at
//       load), then per pass asks for both books of <bars> consecutive hours ending at <last bar>
//       (a server-clock time, seconds; the clock is UTC here), newest first, with at most
//       <at once> tickets under way; each book's _Sz and _BookData are read, then it is freed.
//       <passes> is a comma list: "cold" waits 1 ms when a round of polls ended nothing (the
//       server takes its time), "warm" only yields (the store answers, and a 1 ms wait per round
//       would be most of what is measured). Per pass: wall ms from the first _Start to the last
//       book read, and a hash of every value read, which must not depend on where a book came
//       from. Then the process's memory.
//   open <folder> <megabytes>
//       The SnapshotStore call that turns the store on, timed, in a fresh process.
//   sweep <folder> <megabytes>
//       The store's look through its whole folder (what turning it on starts on a worker), run
//       here on the core's own SnapshotStore and timed.
//   fill <folder> <template file> <snapshots>
//       Writes a store folder of <snapshots> snapshots (H1, both kinds, instruments of 2,000
//       hours each), every file the template (a file the store wrote) under another instrument
//       and time, in the store's layout; kept and reused when a fill of the same count and
//       environment is already there.
//
// The library is the one beside this program; the copy gets a token file of its own.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_library.h"
#include "process_figures.h"
#include "snapshots/file_form.h"
#include "snapshots/snapshot_store.h"

namespace k5_bench {
const char* const kProgramName = "k5_snapshot_bench";
}  // namespace k5_bench

namespace {

namespace fs = std::filesystem;
using k5_bench::Clock;
using k5_bench::Fail;
using k5_bench::Library;
using k5_bench::Ms;
using k5_bench::Narrow;
using k5_bench::U16;
using k5_mkview::BookKind;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

// Turns the store on in `folder` with the bound `megabytes`: the call's ms.
double TurnOn(const k5_loader::K5Exports& k5, const std::string& folder, int megabytes) {
  std::u16string wide = U16(folder);
  std::u16string err(512, u' ');
  Clock::time_point start = Clock::now();
  k5.SnapshotStore(wide.c_str(), megabytes, err.data());
  double ms = Ms(Clock::now() - start);
  if (err.c_str()[0] != u'\0') Fail("SnapshotStore: " + Narrow(err.c_str()));
  return ms;
}

// The bits of every value read, mixed a word at a time, so two passes compare exactly.
std::uint64_t HashValues(const std::vector<double>& values, std::uint64_t hash) {
  for (double v : values) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    hash = (hash ^ bits) * 1099511628211ull;
    hash ^= hash >> 29;
  }
  return hash;
}

struct Wanted {
  BookKind kind;
  int bar;  // server-clock seconds
};

// The indicator's order: newest bar first, its position book and then its order book.
std::vector<Wanted> LoadOf(int last_bar, int bars) {
  std::vector<Wanted> load;
  for (int i = 0; i < bars; ++i) {
    int bar = last_bar - i * static_cast<int>(kHour);
    load.push_back({BookKind::kPositionBook, bar});
    load.push_back({BookKind::kOrderBook, bar});
  }
  return load;
}

// Generous: every request ends within 30 s by contract; this only keeps a broken build from
// polling forever.
constexpr std::chrono::seconds kPollLimit{120};

class Pass {
 public:
  Pass(const k5_loader::K5Exports& k5, const std::u16string& instrument,
       const std::vector<Wanted>& load, int at_once, bool cold)
      : k5_(k5),
        instrument_(instrument),
        load_(load),
        at_once_(at_once),
        cold_(cold),
        hashes_(load.size()) {}

  // Wall ms for the whole load.
  double Run() {
    double cpu_start = k5_bench::ThreadCpuMs();
    Clock::time_point start = Clock::now();
    Clock::time_point limit = start + kPollLimit + std::chrono::seconds(load_.size());
    struct UnderWay {
      int ticket;
      std::size_t index;
    };
    std::vector<UnderWay> under_way;
    std::size_t started = 0, done = 0;
    while (done < load_.size()) {
      if (Clock::now() > limit) Fail("the books never all arrived");
      while (started < load_.size() && static_cast<int>(under_way.size()) < at_once_) {
        const Wanted& want = load_[started];
        bool order = want.kind == BookKind::kOrderBook;
        char16_t* err = Err();
        Clock::time_point called = Clock::now();
        int ticket = (order ? k5_.OrderBook_Start : k5_.PositionBook_Start)(instrument_.c_str(),
                                                                            want.bar, err);
        in_start_poll_ += Clock::now() - called;
        if (ticket < 1) Fail("_Start: " + ErrText());
        under_way.push_back({ticket, started++});
      }
      bool ended = false;
      for (auto it = under_way.begin(); it != under_way.end();) {
        const Wanted& want = load_[it->index];
        bool order = want.kind == BookKind::kOrderBook;
        char16_t* err = Err();
        Clock::time_point called = Clock::now();
        int refnum = (order ? k5_.OrderBook_Poll : k5_.PositionBook_Poll)(it->ticket, err);
        in_start_poll_ += Clock::now() - called;
        if (refnum == 0) {
          ++it;
          continue;
        }
        if (refnum < 0) Fail("_Poll: " + ErrText());
        hashes_[it->index] = Read(order, refnum);
        ++done;
        ended = true;
        it = under_way.erase(it);
      }
      if (!ended) {
        if (cold_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
          std::this_thread::yield();
        }
      }
    }
    // The hashing is the benchmark's own check, not the caller's work.
    double ms = Ms(Clock::now() - start - hashing_);
    cpu_ms_ = k5_bench::ThreadCpuMs() - cpu_start - Ms(hashing_);
    return ms;
  }

  // Every book's hash combined in the load's order, whatever order they arrived in.
  std::uint64_t Hash() const {
    std::uint64_t hash = 14695981039346656037ull;
    for (std::uint64_t h : hashes_) hash = (hash ^ h) * 1099511628211ull;
    return hash;
  }

  // The part of the pass spent inside _Start and _Poll, in ms (a call that wakes a worker may
  // lose its core to it for a while: wall time, not work).
  double StartPollMs() const { return Ms(in_start_poll_); }
  // The calling thread's CPU time in the pass, in ms: with the books in memory all the work is
  // the caller's, so this is the pass without the time other work on the machine took.
  double CpuMs() const { return cpu_ms_; }

 private:
  // What the indicator does with a book: its size and its buckets, then _Free.
  std::uint64_t Read(bool order, int refnum) {
    int n = (order ? k5_.OrderBook_Sz : k5_.PositionBook_Sz)(refnum, Err());
    if (n < 1) Fail("_Sz: " + ErrText());
    shorts_.resize(n);
    longs_.resize(n);
    prices_.resize(n);
    (order ? k5_.OrderBook_BookData : k5_.PositionBook_BookData)(
        refnum, shorts_.data(), longs_.data(), prices_.data(), n, Err());
    if (!ErrText().empty()) Fail("_BookData: " + ErrText());
    (order ? k5_.OrderBook_Free : k5_.PositionBook_Free)(refnum, Err());
    Clock::time_point start = Clock::now();
    std::uint64_t hash = HashValues(prices_, HashValues(longs_, HashValues(shorts_, 0)));
    hashing_ += Clock::now() - start;
    return hash;
  }

  // An err buffer for the next call: the library writes only up to its length on entry.
  char16_t* Err() {
    err_.assign(512, u' ');
    return err_.data();
  }
  std::string ErrText() const { return Narrow(err_.c_str()); }

  const k5_loader::K5Exports& k5_;
  const std::u16string instrument_;
  const std::vector<Wanted>& load_;
  const int at_once_;
  const bool cold_;
  std::vector<std::uint64_t> hashes_;
  Clock::duration hashing_{}, in_start_poll_{};
  double cpu_ms_ = 0;
  std::u16string err_;
  std::vector<double> shorts_, longs_, prices_;
};

void RunLoad(const std::string& instrument, const std::string& folder, int megabytes, int last_bar,
             int bars, int at_once, const std::string& passes) {
  Library lib;
  const k5_loader::K5Exports& k5 = lib.k5();
  double store_on_ms = folder == "-" ? -1 : TurnOn(k5, folder, megabytes);
  std::vector<Wanted> load = LoadOf(last_bar, bars);
  std::ostringstream out;
  out << "{\"store_on_ms\": " << store_on_ms << ", \"books\": " << load.size()
      << ", \"at_once\": " << at_once << ", \"passes\": [";
  std::stringstream list(passes);
  std::string kind;
  bool first = true;
  while (std::getline(list, kind, ',')) {
    if (kind != "cold" && kind != "warm") Fail("a pass is cold or warm, not " + kind);
    Pass pass(k5, U16(instrument), load, at_once, kind == "cold");
    double ms = pass.Run();
    char hash[32];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(pass.Hash()));
    out << (first ? "" : ", ") << "{\"kind\": \"" << kind << "\", \"ms\": " << ms
        << ", \"start_poll_ms\": " << pass.StartPollMs() << ", \"cpu_ms\": " << pass.CpuMs()
        << ", \"hash\": \"" << hash << "\"}";
    first = false;
  }
  k5_bench::ProcessFigures figures = k5_bench::ReadProcessFigures();
  out << "], \"rss_mb\": " << figures.rss_bytes / 1048576.0
      << ", \"peak_rss_mb\": " << figures.peak_rss_bytes / 1048576.0
      << ", \"heap_mb\": " << figures.heap_bytes / 1048576.0 << "}";
  std::printf("%s\n", out.str().c_str());
}

void RunOpen(const std::string& folder, int megabytes) {
  Library lib;
  double ms = TurnOn(lib.k5(), folder, megabytes);
  std::printf("{\"store_on_ms\": %.4f}\n", ms);
}

void RunSweep(const std::string& folder, int megabytes) {
  std::uint64_t bytes = static_cast<std::uint64_t>(megabytes) << 20;
  auto store =
      k5_mkview::SnapshotStore::Open(folder, bytes, k5_mkview::SnapshotStore::kMaxMemoryBytes);
  using namespace std::chrono;
  std::int64_t now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  Clock::time_point start = Clock::now();
  store->Sweep(now_ms);
  std::printf("{\"sweep_ms\": %.1f}\n", Ms(Clock::now() - start));
}

// The time as the service writes it: 2026-12-10T10:00:00Z.
std::string TimeText(std::int64_t seconds) {
  std::string name = k5_mkview::SnapshotStore::TimeName(seconds);  // 20261210T100000Z
  return name.substr(0, 4) + "-" + name.substr(4, 2) + "-" + name.substr(6, 2) + "T" +
         name.substr(9, 2) + ":" + name.substr(11, 2) + ":" + name.substr(13, 2) + "Z";
}

// The store's names, as src/snapshots/snapshot_store.cc lays the folder out: weeks start on
// Monday, and a book asked for at its own time proves nothing beyond it ("+0").
std::string WeekFolder(std::int64_t seconds) {
  std::int64_t days = seconds / kDay;  // the times here are after 1970
  std::int64_t monday = (days - (days + 3) % 7) * kDay;
  return TimeText(monday).substr(0, 10);
}

void RunFill(const std::string& folder, const std::string& template_file, int snapshots) {
  std::ifstream in(template_file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto decoded = k5_mkview::SnapshotFileForm::Decode(bytes);
  if (!decoded) Fail("not a snapshot file: " + template_file);
  const std::string& environment = decoded->header.environment;

  fs::path stamp = fs::path(folder) / "k5-bench-fill.txt";
  std::string want = std::to_string(snapshots) + " " + environment + "\n";
  {
    std::ifstream old(stamp, std::ios::binary);
    std::string had((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (had == want) {
      std::printf("{\"reused\": true, \"snapshots\": %d}\n", snapshots);
      return;
    }
  }
  fs::remove_all(folder);

  // The template's texts with its time and instrument replaced in place (same lengths), so each
  // file costs a copy and an encoding.
  k5_mkview::Book book = *decoded->book;
  book.time = book.AddText("2000-01-01T00:00:00Z");
  std::int64_t last = decoded->header.snapshot_time / kHour * kHour - 7 * kDay;
  const int per_series = std::min(2000, std::max(1, snapshots / 2));
  Clock::time_point start = Clock::now();
  std::uint64_t written = 0;
  std::string env_folder = k5_mkview::SnapshotStore::EnvironmentFolder(environment);
  for (int made = 0, series = 0; made < snapshots; ++series) {
    char name[32];
    std::snprintf(name, sizeof name, "BENCH%03d_USD", series / 2);
    std::string instrument = name;
    BookKind kind = series % 2 == 0 ? BookKind::kPositionBook : BookKind::kOrderBook;
    fs::path base = fs::path(folder) / "v1" / env_folder /
                    (kind == BookKind::kOrderBook ? "orderBook" : "positionBook") /
                    k5_mkview::SnapshotStore::EncodeInstrumentFolder(instrument);
    std::string made_week;
    for (int i = 0; i < per_series && made < snapshots; ++i, ++made) {
      std::int64_t t = last - i * kHour;
      std::string week = WeekFolder(t);
      if (week != made_week) {
        fs::create_directories(base / week);
        made_week = week;
      }
      std::string text = TimeText(t);
      std::copy(text.begin(), text.end(), book.texts.begin() + book.time.offset);
      k5_mkview::SnapshotHeader header{environment, kind, instrument, t};
      std::string file = k5_mkview::SnapshotFileForm::Encode(header, book);
      std::ofstream(base / week / (k5_mkview::SnapshotStore::TimeName(t) + "+0.bk"),
                    std::ios::binary)
          << file;
      written += file.size();
    }
  }
  std::ofstream(stamp, std::ios::binary) << want;
  std::printf("{\"reused\": false, \"snapshots\": %d, \"mb\": %.1f, \"ms\": %.0f}\n", snapshots,
              written / 1048576.0, Ms(Clock::now() - start));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 8 && args[0] == "load") {
    RunLoad(args[1], args[2], std::atoi(args[3].c_str()), std::atoi(args[4].c_str()),
            std::max(1, std::atoi(args[5].c_str())), std::max(1, std::atoi(args[6].c_str())),
            args[7]);
  } else if (args.size() == 3 && args[0] == "open") {
    RunOpen(args[1], std::atoi(args[2].c_str()));
  } else if (args.size() == 3 && args[0] == "sweep") {
    RunSweep(args[1], std::atoi(args[2].c_str()));
  } else if (args.size() == 4 && args[0] == "fill") {
    RunFill(args[1], args[2], std::max(1, std::atoi(args[3].c_str())));
  } else {
    std::fprintf(stderr,
                 "usage: k5_snapshot_bench load <instrument> <folder|-> <megabytes> <last bar> "
                 "<bars> <at once> <cold|warm,...>\n"
                 "       k5_snapshot_bench open <folder> <megabytes>\n"
                 "       k5_snapshot_bench sweep <folder> <megabytes>\n"
                 "       k5_snapshot_bench fill <folder> <template file> <snapshots>\n");
    return 2;
  }
  return 0;
}
