/*
 * Tests that SnapshotFileForm round-trips books and headers, writes fixed little-endian bytes, and
 * rejects every cut, flipped or forged file. SameBook compares books field by field, and
 * FixtureBook and FixtureHeader supply the main sample. PutU32, GetU32, FixCrc and FixtureLayout
 * let a test rewrite single fields of the fixture's encoding. The file's checksum is then
 * recomputed, so the structural check under test is the one that must refuse the file.
 */
#include "snapshots/file_form.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace k5_mkview {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

bool SameRef(TextRef a, TextRef b) { return a.offset == b.offset && a.size == b.size; }

// The whole text block is compared byte for byte, not just the texts the refs name, so bytes no
// ref covers must also survive a round trip.
bool SameBook(const Book& a, const Book& b) {
  if (a.texts != b.texts || !SameRef(a.bucketWidth, b.bucketWidth) || !SameRef(a.price, b.price) ||
      !SameRef(a.time, b.time) || !SameRef(a.instrument, b.instrument) ||
      a.buckets.has_value() != b.buckets.has_value()) {
    return false;
  }
  // Both lists are absent here, since has_value was already found equal.
  if (!a.buckets) return true;
  if (a.buckets->size() != b.buckets->size()) return false;
  for (std::size_t i = 0; i < a.buckets->size(); ++i) {
    const Bucket& x = (*a.buckets)[i];
    const Bucket& y = (*b.buckets)[i];
    if (!SameRef(x.shortCountPercent, y.shortCountPercent) ||
        !SameRef(x.longCountPercent, y.longCountPercent) || !SameRef(x.price, y.price)) {
      return false;
    }
  }
  return true;
}

// Three buckets with absent fields, texts with NULs and bytes above 0x7F, an empty text at the
// very end of the block (offset == block size), and an absent top-level price.
Book FixtureBook() {
  Book book;
  book.buckets.emplace();
  Bucket a;
  a.price = book.AddText("1.10250");
  a.longCountPercent = book.AddText("0.0512");
  Bucket b;
  b.price = book.AddText("\0\xff\x80z"sv);
  b.shortCountPercent = book.AddText("\xe2\x82\xac");
  b.longCountPercent = book.AddText("");
  book.buckets->push_back(a);
  book.buckets->push_back(b);
  book.buckets->push_back(Bucket{});
  book.bucketWidth = book.AddText("0.0005");
  book.time = book.AddText("2019-12-23T15:00:00Z");
  book.instrument = book.AddText("");
  return book;
}

SnapshotHeader FixtureHeader() {
  return {"https://api-practice.k5.example", BookKind::kOrderBook, "EUR_USD", 1577113200};
}

TEST(SnapshotFileFormTest, RoundTrips) {
  Book no_buckets;
  no_buckets.instrument = no_buckets.AddText("XAU_USD");
  Book empty_list;
  empty_list.buckets.emplace();
  Book high_offsets = FixtureBook();
  // Four leading bytes that no ref covers; only time's offset follows its text, and the other refs
  // keep their old positions inside the longer block.
  high_offsets.texts.insert(0, "\0\0\0\0"sv);  // refs need not start at the block's start
  high_offsets.time.offset += 4;

  const struct {
    const char* name;
    SnapshotHeader header;
    Book book;
  } cases[] = {
      {"fixture", FixtureHeader(), FixtureBook()},
      {"no buckets, position book, negative time",
       {"https://h\xc3\xa9:8443/v3", BookKind::kPositionBook, "", -1},
       no_buckets},
      {"empty bucket list, extreme time",
       {"", BookKind::kOrderBook, "E\0R"s, std::numeric_limits<std::int64_t>::min()},
       empty_list},
      {"all absent, latest time",
       {"e", BookKind::kPositionBook, "I", std::numeric_limits<std::int64_t>::max()},
       Book{}},
      {"texts with unused bytes", FixtureHeader(), high_offsets},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = SnapshotFileForm::Encode(c.header, c.book);
    // Encoding the same input twice must give the same bytes.
    EXPECT_EQ(SnapshotFileForm::Encode(c.header, c.book), bytes);
    std::optional<DecodedSnapshot> got = SnapshotFileForm::Decode(bytes);
    ASSERT_TRUE(got.has_value());
    ASSERT_NE(got->book, nullptr);
    EXPECT_EQ(got->header.environment, c.header.environment);
    EXPECT_EQ(got->header.kind, c.header.kind);
    EXPECT_EQ(got->header.instrument, c.header.instrument);
    EXPECT_EQ(got->header.snapshot_time, c.header.snapshot_time);
    EXPECT_TRUE(SameBook(*got->book, c.book));
    // Decode promises that an accepted file re-encodes to exactly its own bytes.
    EXPECT_EQ(SnapshotFileForm::Encode(got->header, *got->book), bytes);
  }
}

// The form is fixed once files exist on users' disks: a change to it needs a new version.
TEST(SnapshotFileFormTest, BytesAreLittleEndianAndStable) {
  Book book;
  book.instrument = book.AddText("x");
  std::string bytes =
      SnapshotFileForm::Encode({"e", BookKind::kPositionBook, "I", 0x0102030405060708}, book);
  constexpr std::string_view kAbsentRef = "\0\0\0\0\xff\xff\xff\xff"sv;
  std::string want = std::string(
                         "\x89K5SNP\r\n"
                         "\x01\0\0\0"
                         "\x32\x20\xed\x0a"
                         "\x02"
                         "\x08\x07\x06\x05\x04\x03\x02\x01"
                         "\x01\0\0\0e"
                         "\x01\0\0\0I"
                         "\0"
                         "\0\0\0\0"sv) +
                     std::string(kAbsentRef) + std::string(kAbsentRef) + std::string(kAbsentRef) +
                     std::string("\0\0\0\0\x01\0\0\0\x01\0\0\0x"sv);
  EXPECT_EQ(bytes, want);
}

// Writes v low byte first, over four bytes that must already exist at `at`.
void PutU32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

std::uint32_t GetU32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  // The unsigned char cast keeps bytes above 0x7F from sign-extending into the high bits.
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// A forged file that the checksum does not give away, so the check under test is the one that
// must reject it.
void FixCrc(std::string& bytes) {
  // The checksum covers everything from byte 16 to the end and is stored at bytes 12 to 15, so it
  // is recomputed after the forged bytes are in place.
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()) + 16,
                    static_cast<uInt>(bytes.size() - 16));
  PutU32(bytes, 12, static_cast<std::uint32_t>(crc));
}

// Where the fixture's fields sit.
struct Layout {
  std::size_t kind = 16;
  // Four length-prefixed strings and fixed-size fields follow from the fixture header. The
  // environment URL is 31 bytes, so instrument = 25+4+31 = 60 and has_buckets = 60+4+7 = 71. Then
  // count = 72, buckets = 76, top_refs = 76+3*24 = 148 and texts = 148+4*8 = 180.
  std::size_t environment = 25;
  std::size_t instrument, has_buckets, count, buckets, top_refs, texts;
};

Layout FixtureLayout() {
  Layout at;
  SnapshotHeader h = FixtureHeader();
  at.instrument = at.environment + 4 + h.environment.size();
  at.has_buckets = at.instrument + 4 + h.instrument.size();
  at.count = at.has_buckets + 1;
  at.buckets = at.count + 4;
  // Each bucket holds three refs of eight bytes: a four-byte offset, then a four-byte size.
  at.top_refs = at.buckets + 3 * 24;
  // Four top-level refs, matching the four that SameBook compares.
  at.texts = at.top_refs + 4 * 8;
  return at;
}

TEST(SnapshotFileFormTest, RejectsDamagedFiles) {
  const std::string good = SnapshotFileForm::Encode(FixtureHeader(), FixtureBook());
  ASSERT_TRUE(SnapshotFileForm::Decode(good).has_value());

  // Every proper prefix, the empty one included, must be refused.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(SnapshotFileForm::Decode(std::string_view(good).substr(0, n))) << "cut at " << n;
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Flips the lowest bit, the highest bit, and the whole byte at every position, the checksum's
    // own bytes included.
    for (unsigned char mask : {0x01, 0x80, 0xFF}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ mask);
      EXPECT_FALSE(SnapshotFileForm::Decode(bad)) << "byte " << i << " ^ " << int{mask};
    }
  }
  std::string text_mode;  // a copy that wrote each LF as CR LF
  for (char c : good) text_mode += c == '\n' ? "\r\n"s : std::string(1, c);
  EXPECT_FALSE(SnapshotFileForm::Decode(text_mode));

  const Layout at = FixtureLayout();
  // Read from the good file, so forgeries can be exactly one off the real length.
  const std::uint32_t texts_size = GetU32(good, at.texts);
  // The third bucket starts 48 bytes into the bucket list; its first word is an offset and the
  // next is a size.
  const std::size_t bucket_ref = at.buckets + 24 * 2;  // the fixture's third bucket: all absent
  const struct {
    const char* name;
    std::function<void(std::string&)> forge;
  } forged[] = {
      {"version 2", [](std::string& b) { PutU32(b, 8, 2); }},
      {"version 0", [](std::string& b) { PutU32(b, 8, 0); }},
      {"trailing byte", [](std::string& b) { b += '\0'; }},
      {"kind 0", [&](std::string& b) { b[at.kind] = 0; }},
      {"kind 3", [&](std::string& b) { b[at.kind] = 3; }},
      {"environment length past the end",
       [&](std::string& b) { PutU32(b, at.environment, 0xFFFFFFF0); }},
      {"instrument length one long", [&](std::string& b) { PutU32(b, at.instrument, 8); }},
      // These two are otherwise well formed: no bucket follows.
      {"buckets flag 2",
       [&](std::string& b) {
         // Count zero and the bucket bytes removed, so the flag value is the only thing wrong.
         b[at.has_buckets] = 2;
         PutU32(b, at.count, 0);
         b.erase(at.buckets, at.top_refs - at.buckets);
       }},
      {"buckets absent with a count",
       [&](std::string& b) {
         // The count of 3 stays while no bucket follows.
         b[at.has_buckets] = 0;
         b.erase(at.buckets, at.top_refs - at.buckets);
       }},
      {"count one more", [&](std::string& b) { PutU32(b, at.count, 4); }},
      {"count one less", [&](std::string& b) { PutU32(b, at.count, 2); }},
      {"count 2^31", [&](std::string& b) { PutU32(b, at.count, 0x80000000); }},
      {"count 2^32-1", [&](std::string& b) { PutU32(b, at.count, 0xFFFFFFFF); }},
      {"texts length one long", [&](std::string& b) { PutU32(b, at.texts, texts_size + 1); }},
      {"texts length one short", [&](std::string& b) { PutU32(b, at.texts, texts_size - 1); }},
      {"texts length 2^32-1", [&](std::string& b) { PutU32(b, at.texts, 0xFFFFFFFF); }},
      {"ref one past the block",
       [&](std::string& b) {
         // Offset equal to the block size with size 1 ends one byte past the block; the fixture
         // shows that offset == size alone, with size 0, is accepted.
         PutU32(b, bucket_ref, texts_size);
         PutU32(b, bucket_ref + 4, 1);
       }},
      {"empty ref past the block",
       [&](std::string& b) {
         // An empty ref may sit at the block's end but not beyond it.
         PutU32(b, bucket_ref, texts_size + 1);
         PutU32(b, bucket_ref + 4, 0);
       }},
      {"ref whose end wraps",
       [&](std::string& b) {
         // Offset plus size is 2^32, which wraps to 0 in 32-bit arithmetic and would pass a naive
         // end check.
         PutU32(b, bucket_ref, 0x80000000);
         PutU32(b, bucket_ref + 4, 0x80000000);
       }},
      {"absent ref with an offset", [&](std::string& b) { PutU32(b, bucket_ref, 1); }},
      {"absent top-level ref with an offset",
       [&](std::string& b) { PutU32(b, at.top_refs + 8, 1); }},
  };
  for (const auto& f : forged) {
    std::string bad = good;
    f.forge(bad);
    // Without a fresh checksum, each forgery would be refused by the checksum alone.
    FixCrc(bad);
    EXPECT_FALSE(SnapshotFileForm::Decode(bad)) << f.name;
  }
}

}  // namespace
}  // namespace k5_mkview
