#include "snapshots/file_form.h"

#include <zlib.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "common/failure.h"

namespace k5_mkview {
namespace {

// The layout, every number little-endian:
//   magic (8) | version u32 | crc32 u32 of everything after it |
//   kind u8 | snapshot_time i64 | environment (u32 length, bytes) | instrument (u32 length, bytes)
//   | buckets present u8 | bucket count u32 | per bucket: short, long, price refs | bucketWidth,
//   price, time, instrument refs | texts (u32 length, bytes)
// A ref is offset u32, size u32; an absent one is offset 0, size 0xFFFFFFFF.
//
// The magic's high byte catches a 7-bit copy, its CR LF a copy in text mode (either direction).
constexpr char kMagic[8] = {'\x89', 'K', '5', 'S', 'N', 'P', '\r', '\n'};
constexpr std::size_t kCrcAt = sizeof(kMagic) + 4;
constexpr std::size_t kBodyAt = kCrcAt + 4;
constexpr std::size_t kRefBytes = 8;
constexpr std::size_t kBucketBytes = 3 * kRefBytes;

std::uint32_t Crc(std::string_view bytes) {
  // zlib takes a 32-bit length per call.
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    std::size_t n = bytes.size() < (1u << 30) ? bytes.size() : (1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void U8(std::uint8_t v) { out_->push_back(static_cast<char>(v)); }
  void U32(std::uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
    out_->append(b, 4);
  }
  void U64(std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    out_->append(b, 8);
  }
  void Ref(TextRef r) {
    U32(r.offset);
    U32(r.size);
  }
  void Text(std::string_view s, const char* what) {
    U32(Length(s.size(), what));
    out_->append(s);
  }

  // Lengths and counts are 32 bits in the file and below kAbsent, as AddText keeps a book's
  // texts. Books stay far below that (the reply size cap); this only keeps a forged one from
  // being written as a file that reads back as something else.
  static std::uint32_t Length(std::size_t n, const char* what) {
    if (n >= TextRef::kAbsent) throw Failure(std::string("snapshot file: ") + what + " too large");
    return static_cast<std::uint32_t>(n);
  }

 private:
  std::string* out_;
};

// Reads forward through the bytes; each read fails rather than run past the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  bool U8(std::uint8_t* v) {
    if (left() < 1) return false;
    *v = static_cast<std::uint8_t>(*p_++);
    return true;
  }
  bool U32(std::uint32_t* v) {
    if (left() < 4) return false;
    *v = Load32();
    return true;
  }
  bool U64(std::uint64_t* v) {
    if (left() < 8) return false;
    std::uint64_t lo = Load32();
    *v = lo | static_cast<std::uint64_t>(Load32()) << 32;
    return true;
  }
  // A length or count as Writer::Length allows them.
  bool Length(std::uint32_t* n) { return U32(n) && *n != TextRef::kAbsent; }
  bool Ref(TextRef* r) {
    if (left() < kRefBytes) return false;
    r->offset = Load32();
    r->size = Load32();
    return true;
  }
  bool Text(std::string* s) {
    std::uint32_t n;
    if (!Length(&n) || n > left()) return false;
    s->assign(p_, n);
    p_ += n;
    return true;
  }

 private:
  std::uint32_t Load32() {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    p_ += 4;
    return static_cast<std::uint32_t>(u[0]) | static_cast<std::uint32_t>(u[1]) << 8 |
           static_cast<std::uint32_t>(u[2]) << 16 | static_cast<std::uint32_t>(u[3]) << 24;
  }

  const char* p_;
  const char* end_;
};

// A ref as AddText and the defaults make them: a slice of the block, or the one absent form.
bool ValidRef(TextRef r, std::size_t texts_size) {
  if (!r.present()) return r.offset == 0;
  return static_cast<std::uint64_t>(r.offset) + r.size <= texts_size;
}

}  // namespace

std::string SnapshotFileForm::Encode(const SnapshotHeader& header, const Book& book) {
  std::size_t bucket_count = book.buckets ? book.buckets->size() : 0;
  std::string out;
  out.reserve(kBodyAt + 1 + 8 + 4 + header.environment.size() + 4 + header.instrument.size() + 1 +
              4 + bucket_count * kBucketBytes + 4 * kRefBytes + 4 + book.texts.size());
  Writer w(&out);
  out.append(kMagic, sizeof(kMagic));
  w.U32(kVersion);
  w.U32(0);  // the crc, once the rest is written
  w.U8(static_cast<std::uint8_t>(header.kind));
  w.U64(static_cast<std::uint64_t>(header.snapshot_time));
  w.Text(header.environment, "environment");
  w.Text(header.instrument, "instrument");
  w.U8(book.buckets ? 1 : 0);
  w.U32(Writer::Length(bucket_count, "bucket count"));
  if (book.buckets) {
    for (const Bucket& b : *book.buckets) {
      w.Ref(b.shortCountPercent);
      w.Ref(b.longCountPercent);
      w.Ref(b.price);
    }
  }
  w.Ref(book.bucketWidth);
  w.Ref(book.price);
  w.Ref(book.time);
  w.Ref(book.instrument);
  w.Text(book.texts, "book texts");

  std::uint32_t crc = Crc(std::string_view(out).substr(kBodyAt));
  for (int i = 0; i < 4; ++i) out[kCrcAt + i] = static_cast<char>(crc >> (8 * i));
  return out;
}

std::optional<DecodedSnapshot> SnapshotFileForm::Decode(std::string_view bytes) {
  if (bytes.size() < kBodyAt || bytes.substr(0, sizeof(kMagic)) != std::string_view(kMagic, 8)) {
    return std::nullopt;
  }
  Reader r(bytes.substr(sizeof(kMagic)));
  std::uint32_t version = 0, crc = 0;
  r.U32(&version);
  r.U32(&crc);
  if (version != kVersion || crc != Crc(bytes.substr(kBodyAt))) return std::nullopt;

  DecodedSnapshot snapshot;
  SnapshotHeader& h = snapshot.header;
  std::uint8_t kind = 0;
  std::uint64_t time = 0;
  if (!r.U8(&kind) || !r.U64(&time) || !r.Text(&h.environment) || !r.Text(&h.instrument)) {
    return std::nullopt;
  }
  if (kind != static_cast<std::uint8_t>(BookKind::kOrderBook) &&
      kind != static_cast<std::uint8_t>(BookKind::kPositionBook)) {
    return std::nullopt;
  }
  h.kind = static_cast<BookKind>(kind);
  h.snapshot_time = static_cast<std::int64_t>(time);

  auto book = std::make_shared<Book>();
  std::uint8_t has_buckets = 0;
  std::uint32_t count = 0;
  if (!r.U8(&has_buckets) || has_buckets > 1 || !r.Length(&count)) return std::nullopt;
  if (has_buckets == 0 && count != 0) return std::nullopt;
  if (has_buckets == 1) {
    // Checked before reserving, so a forged count cannot ask for more than the file holds.
    if (count > r.left() / kBucketBytes) return std::nullopt;
    std::vector<Bucket>& buckets = book->buckets.emplace();
    buckets.resize(count);
    for (Bucket& b : buckets) {
      r.Ref(&b.shortCountPercent);
      r.Ref(&b.longCountPercent);
      r.Ref(&b.price);
    }
  }
  if (!r.Ref(&book->bucketWidth) || !r.Ref(&book->price) || !r.Ref(&book->time) ||
      !r.Ref(&book->instrument) || !r.Text(&book->texts) || r.left() != 0) {
    return std::nullopt;
  }

  std::size_t texts_size = book->texts.size();
  if (!ValidRef(book->bucketWidth, texts_size) || !ValidRef(book->price, texts_size) ||
      !ValidRef(book->time, texts_size) || !ValidRef(book->instrument, texts_size)) {
    return std::nullopt;
  }
  if (book->buckets) {
    for (const Bucket& b : *book->buckets) {
      if (!ValidRef(b.shortCountPercent, texts_size) || !ValidRef(b.longCountPercent, texts_size) ||
          !ValidRef(b.price, texts_size)) {
        return std::nullopt;
      }
    }
  }
  snapshot.book = std::move(book);
  return snapshot;
}

}  // namespace k5_mkview
