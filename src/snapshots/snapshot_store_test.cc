/*
 * Tests the snapshot store only through its public calls. Each test works in a fresh temporary
 * folder. It enters books built by MakeBook with Put and reads them back with Find or
 * FindInMemory, either from the same store, whose memory may hold them, or from a second store
 * opened on the same folder, which starts with empty memory and must read the files. Wall-clock
 * times are passed in as numbers, so the proven interval, the margin and the sixty-second latest
 * window are checked to the second. Other tests damage the folder, leave temporary files, and
 * bound memory and disk.
 */
#include "snapshots/snapshot_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "common/failure.h"
#include "snapshots/file_form.h"
#include "snapshots/store_files.h"

namespace k5_mkview {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 3600;
// One GiB, far above anything these tests write, so a bound left at this value never removes
// anything.
constexpr std::uint64_t kLarge = std::uint64_t{1} << 30;
// Parsed once when the tests load; the dereference relies on ParseTime accepting this text.
const std::int64_t kS = *SnapshotStore::ParseTime("2026-12-10T10:00:00Z");  // a Thursday

// `buckets` sets the book's size for the bound tests. `instrument` lets a test write a foreign
// book under this instrument's file name.
BookPtr MakeBook(std::int64_t snapshot, int buckets = 3, const char* instrument = "EUR_USD") {
  auto book = std::make_shared<Book>();
  // TimeName gives 20261210T100000Z. The slices below take the year (0-4), month (4-6), day (6-8),
  // then skip the T and take the hour (9-11), minute (11-13) and second (13-15).
  std::string time = SnapshotStore::TimeName(snapshot);
  // The service's form of the same instant: 2026-12-10T10:00:00Z.
  std::string text = time.substr(0, 4) + "-" + time.substr(4, 2) + "-" + time.substr(6, 2) + "T" +
                     time.substr(9, 2) + ":" + time.substr(11, 2) + ":" + time.substr(13, 2) + "Z";
  // The time must be a text ParseTime reads, or Put leaves the book out and every lookup misses.
  book->time = book->AddText(text);
  book->instrument = book->AddText(instrument);
  book->price = book->AddText("1.10250");
  book->buckets.emplace();
  for (int i = 0; i < buckets; ++i) {
    Bucket bucket;
    bucket.price = book->AddText("1.1" + std::to_string(1000 + i));
    // Uses snapshot % 97, so books of different times carry different texts and a book of the
    // wrong time does not compare equal.
    bucket.longCountPercent = book->AddText(std::to_string(snapshot % 97 + i));
    bucket.shortCountPercent = book->AddText("0.0" + std::to_string(i));
    book->buckets->push_back(bucket);
  }
  return book;
}

// ASSERT on null first, so a miss stops this check before `got` is dereferenced.
void ExpectSameBook(const BookPtr& want, const BookPtr& got) {
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(want->texts, got->texts);
  EXPECT_EQ(want->Text(want->time), got->Text(got->time));
  ASSERT_EQ(want->buckets.has_value(), got->buckets.has_value());
  ASSERT_EQ(want->buckets->size(), got->buckets->size());
  for (std::size_t i = 0; i < want->buckets->size(); ++i) {
    EXPECT_EQ(want->Text((*want->buckets)[i].price), got->Text((*got->buckets)[i].price));
    EXPECT_EQ(want->Text((*want->buckets)[i].longCountPercent),
              got->Text((*got->buckets)[i].longCountPercent));
  }
}

// Every question uses the same environment, kind and instrument and differs only in time. Nothing
// asks for the latest book.
BookQuestion Question(std::optional<std::int64_t> time) {
  return BookQuestion{"https://localhost:47844", BookKind::kPositionBook, "EUR_USD", time};
}

// The store takes wall-clock times in milliseconds, while the cases are written in seconds.
std::int64_t Ms(std::int64_t seconds) { return seconds * 1000; }

class SnapshotStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // A random name keeps concurrent runs apart. The folder is not made here; Open makes it.
    folder_ = fs::temp_directory_path() / ("k5-store-test-" + std::to_string(random()));
    fs::remove_all(folder_);
  }
  void TearDown() override {
    // The error_code form keeps a failing removal from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  std::shared_ptr<SnapshotStore> Open(std::uint64_t max_bytes = kLarge,
                                      std::uint64_t memory_bytes = kLarge) {
    return SnapshotStore::Open(folder_.string(), max_bytes, memory_bytes);
  }
  // Every file under the folder whose name ends in `suffix`.
  std::vector<fs::path> Files(std::string_view suffix) {
    std::vector<fs::path> files;
    // Recursive, so it finds books at any depth of environment, kind, instrument and week folders.
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
      if (entry.is_regular_file() && entry.path().filename().string().ends_with(suffix)) {
        files.push_back(entry.path());
      }
    }
    return files;
  }
  std::uint64_t BookBytesOnDisk() {
    std::uint64_t total = 0;
    for (const fs::path& file : Files(".bk")) total += fs::file_size(file);
    return total;
  }

  fs::path folder_;
};

// The coverage rule: one reply, then one question, in the same process (memory) and in a new one
// (the folder).
TEST_F(SnapshotStoreTest, AnswersExactlyWhatAReplyProves) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> asked;  // the question the reply answered; nothing is latest
    std::int64_t received;              // wall clock of the reply, seconds
    BookQuestion question;              // the question put afterwards
    std::int64_t now;                   // wall clock of that question, seconds
    bool hit;
  };
  // With w = kS + 5 h, w - 1 h = kS + 4 h lies beyond every asked time here, so the proof ends at
  // the time asked.
  const std::int64_t late = kS + 5 * kHour;  // long after: the margin does not bind
  // Worked numbers. "The margin's end": asked kS + 3 h, received kS + 2 h, so the proof ends at
  // min(kS + 3 h, kS + 1 h) = kS + 1 h. "Within the hour": received kS + 40 min gives kS - 20 min,
  // before S, so not even S is proven. "Latest": 59 000 ms is under kLatestMs and 60 000 is not.
  // After that, the latest reply still proves up to late - 1 h.
  std::vector<Case> cases = {
      {"inside", kS + 10 * kMinute, late, Question(kS + 5 * kMinute), late, true},
      {"the snapshot's own time", kS + 10 * kMinute, late, Question(kS), late, true},
      {"the time asked", kS + 10 * kMinute, late, Question(kS + 10 * kMinute), late, true},
      {"just past the time asked", kS + 10 * kMinute, late, Question(kS + 10 * kMinute + 1), late,
       false},
      {"before the snapshot", kS + 10 * kMinute, late, Question(kS - 1), late, false},
      {"the margin's end", kS + 3 * kHour, kS + 2 * kHour, Question(kS + kHour), kS + 2 * kHour,
       true},
      {"inside the margin", kS + 3 * kHour, kS + 2 * kHour, Question(kS + kHour + 1),
       kS + 2 * kHour, false},
      {"a reply within the hour proves nothing", kS + 30 * kMinute, kS + 40 * kMinute,
       Question(kS), kS + 40 * kMinute, false},
      {"latest, 59 s on", std::nullopt, late, Question(std::nullopt), late + 59, true},
      {"latest, 60 s on", std::nullopt, late, Question(std::nullopt), late + 60, false},
      {"latest proves the past up to an hour ago", std::nullopt, late, Question(late - kHour),
       late + kHour, true},
      {"latest, not beyond", std::nullopt, late, Question(late - kHour + 1), late + kHour, false},
  };
  BookQuestion other_environment = Question(kS);
  other_environment.environment = "https://localhost:47845";
  cases.push_back({"another environment", kS, late, other_environment, late, false});
  BookQuestion other_kind = Question(kS);
  other_kind.kind = BookKind::kOrderBook;
  cases.push_back({"another kind", kS, late, other_kind, late, false});
  BookQuestion other_instrument = Question(kS);
  // Differs only by a trailing underscore. The expected miss requires matching on the whole
  // instrument name.
  other_instrument.instrument = "EUR_USD_";
  cases.push_back({"another instrument", kS, late, other_instrument, late, false});

  for (const Case& c : cases) {
    for (bool new_process : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (new_process ? ", from the folder" : ", from memory"));
      // Cleared on every pass, so a file from one case cannot answer the next.
      fs::remove_all(folder_);
      BookPtr book = MakeBook(kS);
      auto writer = Open();
      writer->Put(Question(c.asked), Ms(c.received), book);
      // A second store on the same folder has nothing in memory, so its Find has to read the file.
      auto reader = new_process ? Open() : writer;
      // The question is always put after the reply, at its own wall-clock time `now`.
      BookPtr found = reader->Find(c.question, Ms(c.now));
      if (c.hit) {
        ExpectSameBook(book, found);
      } else {
        EXPECT_EQ(found, nullptr);
      }
    }
  }
}

TEST_F(SnapshotStoreTest, MemoryOnlyLookupTouchesNoFile) {
  auto writer = Open();
  writer->Put(Question(kS + kMinute), Ms(kS + 5 * kHour), MakeBook(kS));
  EXPECT_NE(writer->FindInMemory(Question(kS), Ms(kS + 5 * kHour)), nullptr);
  auto reader = Open();
  // The file exists, but a fresh store's memory is empty and FindInMemory reads no file.
  EXPECT_EQ(reader->FindInMemory(Question(kS), Ms(kS + 5 * kHour)), nullptr);
  EXPECT_NE(reader->Find(Question(kS), Ms(kS + 5 * kHour)), nullptr);
  // Find read the file and kept the book in memory, so the memory-only lookup now succeeds.
  EXPECT_NE(reader->FindInMemory(Question(kS), Ms(kS + 5 * kHour)), nullptr);
}

// A later reply that proves more renames the snapshot's file; a weekend gap is found across the
// week's start.
TEST_F(SnapshotStoreTest, ProofsGrowAndSpanAWeekend) {
  const std::int64_t friday = *SnapshotStore::ParseTime("2026-12-11T20:40:00Z");
  const std::int64_t monday = *SnapshotStore::ParseTime("2026-12-14T00:10:00Z");
  const std::int64_t later = monday + 10 * kHour;
  auto writer = Open();
  BookPtr book = MakeBook(friday);
  // Proves [friday, friday + 1 h] at first.
  writer->Put(Question(friday + kHour), Ms(later), book);
  // The same snapshot answered a question on Monday, so the proof grows to [friday, monday]. The
  // file is renamed, not written again, and one .bk remains.
  writer->Put(Question(monday), Ms(later), book);
  ASSERT_EQ(Files(".bk").size(), 1u);
  auto reader = Open();
  // Sunday 23:59 lies inside the grown proof, although it falls in a week folder after the
  // snapshot's.
  ExpectSameBook(book, reader->Find(Question(monday - kMinute), Ms(later)));
  // One second past the time last asked is not proven.
  EXPECT_EQ(reader->Find(Question(monday + 1), Ms(later)), nullptr);
}

// What may lie in the folder: nothing but a whole book of the right name is ever an answer, and
// what cannot be used is removed.
TEST_F(SnapshotStoreTest, BadEntriesAreMissesAndGo) {
  const std::int64_t now = kS + 5 * kHour;
  struct Case {
    const char* name;
    // Changes the folder after a good Put of kS (proven to kS + 10 min); returns the entry that
    // should be gone afterwards.
    std::function<fs::path(const fs::path& file)> damage;
  };
  // Reads the whole file, lets `change` edit the bytes, and writes them back truncated. It returns
  // the same path, which the case then expects to be gone.
  auto rewrite = [](const fs::path& file, auto change) {
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    change(bytes);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    return file;
  };
  std::vector<Case> cases = {
      {"truncated", [&](const fs::path& f) {
         return rewrite(f, [](std::string& b) { b.resize(b.size() / 2); });
       }},
      {"one byte changed", [&](const fs::path& f) {
         // A single bit flipped five bytes from the end must be enough to refuse the book.
         return rewrite(f, [](std::string& b) { b[b.size() - 5] ^= 0x20; });
       }},
      {"empty", [&](const fs::path& f) { return rewrite(f, [](std::string& b) { b.clear(); }); }},
      {"another version", [&](const fs::path& f) {
         return rewrite(f, [](std::string& b) {
           // Encodes a good book only to find where the version byte sits, taking the first byte
           // equal to kVersion as its place.
           SnapshotHeader header{"https://localhost:47844", BookKind::kPositionBook, "EUR_USD", 0};
           std::string good = SnapshotFileForm::Encode(header, *MakeBook(kS));
           // The version follows the magic; an older or newer form is not read.
           std::size_t at = good.find(std::string(1, static_cast<char>(SnapshotFileForm::kVersion)));
           b[at] = static_cast<char>(SnapshotFileForm::kVersion + 1);
         });
       }},
      {"another instrument's book under this name", [&](const fs::path& f) {
         // A whole, readable file whose header names another instrument must not answer for
         // EUR_USD.
         SnapshotHeader header{"https://localhost:47844", BookKind::kPositionBook, "GBP_USD", kS};
         std::ofstream(f, std::ios::binary | std::ios::trunc)
             << SnapshotFileForm::Encode(header, *MakeBook(kS, 3, "GBP_USD"));
         return f;
       }},
      {"another time's book under this name", [&](const fs::path& f) {
         // The header time kS - 20 min does not match the kS in the file name.
         SnapshotHeader header{"https://localhost:47844", BookKind::kPositionBook, "EUR_USD",
                               kS - 20 * kMinute};
         std::ofstream(f, std::ios::binary | std::ios::trunc)
             << SnapshotFileForm::Encode(header, *MakeBook(kS - 20 * kMinute));
         return f;
       }},
      {"a name that does not parse", [&](const fs::path& f) {
         // The seconds-proven part after '+' cannot be read as a number.
         fs::path odd = f.parent_path() / "20261210T100000Z+abc.bk";
         fs::rename(f, odd);
         return odd;
       }},
      {"a folder under a book's name", [&](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
         return f;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    // Proves kS to kS + 10 min. Received five hours later, so the margin does not bind.
    Open()->Put(Question(kS + 10 * kMinute), Ms(now), MakeBook(kS));
    std::vector<fs::path> files = Files(".bk");
    ASSERT_EQ(files.size(), 1u);
    fs::path gone = c.damage(files[0]);
    auto reader = Open();
    // kS + 5 min lies inside the proof, so a miss here means the entry was refused, not that the
    // time was outside the proof.
    EXPECT_EQ(reader->Find(Question(kS + 5 * kMinute), Ms(now)), nullptr);
    EXPECT_FALSE(fs::exists(gone));
    // The store goes on: the next reply is stored and read back.
    BookPtr book = MakeBook(kS);
    reader->Put(Question(kS + 10 * kMinute), Ms(now), book);
    ExpectSameBook(book, Open()->Find(Question(kS + 5 * kMinute), Ms(now)));
  }
}

// A writer killed before its rename leaves only a temporary file: never read, swept once old.
TEST_F(SnapshotStoreTest, KilledWritersLeftoversAreIgnoredThenSwept) {
  const std::int64_t now = kS + 5 * kHour;
  auto store = Open();
  store->Put(Question(kS), Ms(now), MakeBook(kS));
  fs::path week = Files(".bk")[0].parent_path();
  // Named like a temporary file a writer would rename once finished.
  std::ofstream(week / ".tmp-4242-1", std::ios::binary) << "K5 half a book";
  // The finished book still answers, and the leftover is not taken for it.
  EXPECT_NE(Open()->Find(Question(kS), Ms(now)), nullptr);
  // Find leaves temporary files alone; only Sweep removes them.
  EXPECT_TRUE(fs::exists(week / ".tmp-4242-1"));
  std::int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The real clock plus two hours, so the leftover just written counts as old.
  store->Sweep(wall + Ms(2 * kHour));
  EXPECT_FALSE(fs::exists(week / ".tmp-4242-1"));
  // The sweep keeps the finished book.
  EXPECT_EQ(Files(".bk").size(), 1u);
}

TEST_F(SnapshotStoreTest, MemoryStaysWithinItsBound) {
  const std::int64_t now = kS + 100 * kHour;
  // 4 KiB, so twenty books of twenty buckets cannot all stay in memory.
  const std::uint64_t bound = 4 * 1024;
  auto store = Open(kLarge, bound);
  std::vector<BookPtr> books;
  for (int i = 0; i < 20; ++i) {
    books.push_back(MakeBook(kS + i * 20 * kMinute, 20));
    store->Put(Question(kS + i * 20 * kMinute), Ms(now), books.back());
    // Checked after every Put, not only at the end.
    EXPECT_LE(store->MemoryBytesForTesting(), bound);
  }
  for (int i = 0; i < 20; ++i) {
    // Books dropped from memory must still come back from the folder, whose bound is large.
    ExpectSameBook(books[i], store->Find(Question(kS + i * 20 * kMinute), Ms(now)));
  }
  EXPECT_LE(store->MemoryBytesForTesting(), bound);
}

// Two processes write into one folder; each sweeps when its own writes call for it. The folder
// stays within the bound, and the books used last stay.
TEST_F(SnapshotStoreTest, TwoWritersKeepTheBound) {
  // 64 KiB on disk, shared by two stores on the same folder.
  const std::uint64_t bound = 64 * 1024;
  auto first = Open(bound);
  auto second = Open(bound);
  std::int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (int i = 0; i < 120; ++i) {
    auto& store = i % 2 == 0 ? first : second;
    std::int64_t t = kS + i * 20 * kMinute;
    // Each Put gets a wall time one second later, so the last books entered are the most recently
    // used.
    store->Put(Question(t), wall + i * 1000, MakeBook(t, 100));
    if (store->TakeSweepDue(false)) {
      store->Sweep(wall + i * 1000);
      store->SweepEnded();
    }
  }
  for (auto* store : {&first, &second}) {
    // With `force`, true must come back here, since neither store is sweeping.
    ASSERT_TRUE((*store)->TakeSweepDue(true));
    (*store)->Sweep(wall + 200 * 1000);
    (*store)->SweepEnded();
  }
  EXPECT_LE(BookBytesOnDisk(), bound);
  // A sweep stops at three quarters of the bound, so more than half must remain.
  EXPECT_GT(BookBytesOnDisk(), bound / 2);
  auto reader = Open(bound);
  std::int64_t last = kS + 119 * 20 * kMinute;
  EXPECT_NE(reader->Find(Question(last), wall + 300 * 1000), nullptr);
  // The first book entered is the least recently used and must be gone, while the last entered
  // remains.
  EXPECT_EQ(reader->Find(Question(kS), wall + 300 * 1000), nullptr);
}

TEST_F(SnapshotStoreTest, AFolderThatCannotBeMadeIsRefusedWithItsName) {
  fs::create_directories(folder_);
  // A regular file, so no folder can be made under it.
  std::ofstream(folder_ / "a-file") << "x";
  std::string path = (folder_ / "a-file" / "store").string();
  try {
    SnapshotStore::Open(path, kLarge, kLarge);
    FAIL() << "opened a folder under a file";
  } catch (const Failure& e) {
    // The Failure's text must name the part of the path that blocked it.
    EXPECT_NE(e.message().find("a-file"), std::string::npos) << e.message();
  }
}

#if defined(__linux__)
// A folder that exists but takes no new file, even for root (the tests may run as root, whom
// permissions do not stop): the immutable attribute.
TEST_F(SnapshotStoreTest, AFolderThatCannotBeWrittenIsRefused) {
  // Made first, since the store works in <folder>/v1.
  fs::create_directories(folder_ / "v1");
  int fd = open((folder_ / "v1").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      ioctl(fd, FS_IOC_SETFLAGS, &(flags |= FS_IMMUTABLE_FL)) != 0) {
    close(fd);
    GTEST_SKIP() << "this file system or process cannot make a folder read-only";
  }
  try {
    SnapshotStore::Open(folder_.string(), kLarge, kLarge);
    ADD_FAILURE() << "opened a folder that takes no file";
  } catch (const Failure& e) {
    EXPECT_NE(e.message().find("cannot write into the folder"), std::string::npos) << e.message();
  }
  // Clears the flag again, or TearDown could not remove the folder.
  flags &= ~FS_IMMUTABLE_FL;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
}
#endif

TEST(SnapshotStoreNames, InstrumentsNeverLeaveTheirFolder) {
  struct Case {
    const char* instrument;
    const char* folder;
  };
  // Upper-case letters and underscores pass unchanged. Lower-case letters, dots, slashes, colons
  // and backslashes become ~ and two hex digits, so no instrument can name a parent folder or
  // another path. The empty name becomes a lone ~.
  for (const Case& c : std::vector<Case>{{"EUR_USD", "EUR_USD"},
                                         {"eur_usd", "~65~75~72_~75~73~64"},
                                         {"..", "~2E~2E"},
                                         {"A/../B", "A~2F~2E~2E~2FB"},
                                         {"C:\\X", "C~3A~5CX"},
                                         {"", "~"}}) {
    EXPECT_EQ(SnapshotStore::EncodeInstrumentFolder(c.instrument), c.folder) << c.instrument;
  }
}

TEST(SnapshotStoreNames, ReadsTheServicesTimes) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const std::int64_t s = 1796896800;  // 2026-12-10T10:00:00Z
  // Accepted forms are Z, a fraction, and offsets either way. A missing zone, an impossible date,
  // hour 24, a bare number and the empty text all give nothing.
  for (const Case& c : std::vector<Case>{{"2026-12-10T10:00:00Z", s},
                                         {"2026-12-10T10:00:00.000000000Z", s},
                                         {"2026-12-10T12:00:00+02:00", s},
                                         {"2026-12-10T05:00:00-05:00", s},
                                         {"2026-12-10T10:00:00", std::nullopt},
                                         {"2026-02-30T10:00:00Z", std::nullopt},
                                         {"2026-12-10T24:00:00Z", std::nullopt},
                                         {"1796896800", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(SnapshotStore::ParseTime(c.text), c.seconds) << c.text;
  }
  // The compact UTC form the store uses in file names.
  EXPECT_EQ(SnapshotStore::TimeName(s), "20261210T100000Z");
}

}  // namespace
}  // namespace k5_mkview
