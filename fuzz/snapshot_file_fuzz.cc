// Snapshot files: whatever Decode accepts encodes back to the very same bytes, and those decode
// to the same header and book. Each input is tried as it is and with its checksum made right, so
// that mutations reach the checks behind the checksum. Then a header and book built from the
// input's bytes go through Encode and Decode unchanged.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "snapshots/file_form.h"
#include "store/book.h"

namespace k5_mkview {
namespace {

bool SameRef(TextRef a, TextRef b) { return a.offset == b.offset && a.size == b.size; }

bool SameBucket(const Bucket& a, const Bucket& b) {
  return SameRef(a.shortCountPercent, b.shortCountPercent) &&
         SameRef(a.longCountPercent, b.longCountPercent) && SameRef(a.price, b.price);
}

bool SameBook(const Book& a, const Book& b) {
  if (a.texts != b.texts || !SameRef(a.bucketWidth, b.bucketWidth) || !SameRef(a.price, b.price) ||
      !SameRef(a.time, b.time) || !SameRef(a.instrument, b.instrument) ||
      a.buckets.has_value() != b.buckets.has_value()) {
    return false;
  }
  if (!a.buckets) return true;
  if (a.buckets->size() != b.buckets->size()) return false;
  for (std::size_t i = 0; i < a.buckets->size(); ++i) {
    if (!SameBucket((*a.buckets)[i], (*b.buckets)[i])) return false;
  }
  return true;
}

bool SameHeader(const SnapshotHeader& a, const SnapshotHeader& b) {
  return a.environment == b.environment && a.kind == b.kind && a.instrument == b.instrument &&
         a.snapshot_time == b.snapshot_time;
}

void CheckAccepted(std::string_view bytes) {
  std::optional<DecodedSnapshot> decoded = SnapshotFileForm::Decode(bytes);
  if (!decoded) return;
  K5_FUZZ_CHECK(decoded->book != nullptr);
  std::string again = SnapshotFileForm::Encode(decoded->header, *decoded->book);
  K5_FUZZ_CHECK(again == bytes);
  std::optional<DecodedSnapshot> twice = SnapshotFileForm::Decode(again);
  K5_FUZZ_CHECK(twice.has_value());
  K5_FUZZ_CHECK(SameHeader(twice->header, decoded->header));
  K5_FUZZ_CHECK(SameBook(*twice->book, *decoded->book));
  // Every present text lies wholly inside the block (Text would clip one that did not).
  const Book& book = *decoded->book;
  auto inside = [&book](TextRef ref) {
    K5_FUZZ_CHECK(!ref.present() || book.Text(ref)->size() == ref.size);
  };
  for (TextRef ref : {book.bucketWidth, book.price, book.time, book.instrument}) inside(ref);
  if (book.buckets) {
    for (const Bucket& b : *book.buckets) {
      inside(b.shortCountPercent);
      inside(b.longCountPercent);
      inside(b.price);
    }
  }
}

// The checksum field sits after the 8-byte magic and the version; it covers the rest.
std::string WithRightCrc(std::string_view bytes) {
  std::string out(bytes);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data()) + 16,
                    static_cast<uInt>(out.size() - 16));
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<char>(crc >> (8 * i));
  return out;
}

// Hands out the input's bytes as the pieces of a header and book; zeros once it runs dry.
class Source {
 public:
  explicit Source(std::string_view data) : data_(data) {}
  std::uint8_t Byte() {
    if (data_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return b;
  }
  // A short text, or absent (a length byte of 0xFF).
  std::optional<std::string_view> Text() {
    std::uint8_t n = Byte();
    if (n == 0xFF) return std::nullopt;
    std::string_view t = data_.substr(0, n % 16);
    data_.remove_prefix(t.size());
    return t;
  }

 private:
  std::string_view data_;
};

TextRef Add(Book& book, std::optional<std::string_view> text) {
  return text ? book.AddText(*text) : TextRef{};
}

void CheckBuilt(std::string_view data) {
  Source in(data);
  SnapshotHeader header;
  std::uint8_t flags = in.Byte();
  header.kind = (flags & 1) ? BookKind::kPositionBook : BookKind::kOrderBook;
  for (int i = 0; i < 8; ++i) {
    header.snapshot_time = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(header.snapshot_time) << 8 | in.Byte());
  }
  header.environment = in.Text().value_or("");
  header.instrument = in.Text().value_or("");

  Book book;
  if (flags & 2) {
    book.buckets.emplace((flags >> 2) % 8);
    for (Bucket& b : *book.buckets) {
      b.shortCountPercent = Add(book, in.Text());
      b.longCountPercent = Add(book, in.Text());
      b.price = Add(book, in.Text());
    }
  }
  book.bucketWidth = Add(book, in.Text());
  book.price = Add(book, in.Text());
  book.time = Add(book, in.Text());
  book.instrument = Add(book, in.Text());

  std::string bytes = SnapshotFileForm::Encode(header, book);
  std::optional<DecodedSnapshot> decoded = SnapshotFileForm::Decode(bytes);
  K5_FUZZ_CHECK(decoded.has_value());
  K5_FUZZ_CHECK(SameHeader(decoded->header, header));
  K5_FUZZ_CHECK(SameBook(*decoded->book, book));
  K5_FUZZ_CHECK(SnapshotFileForm::Encode(header, book) == bytes);
}

}  // namespace
}  // namespace k5_mkview

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  k5_mkview::CheckAccepted(bytes);
  if (size >= 16) k5_mkview::CheckAccepted(k5_mkview::WithRightCrc(bytes));
  k5_mkview::CheckBuilt(bytes);
  return 0;
}
