#ifndef K5_MKVIEW_SNAPSHOTS_FILE_FORM_H_
#define K5_MKVIEW_SNAPSHOTS_FILE_FORM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/book.h"

namespace k5_mkview {

// What a snapshot file says about itself, checked against what the reader looked for: a file
// whose header names another environment, kind, instrument or time is foreign.
struct SnapshotHeader {
  std::string environment;  // the environment's base URL, as the request used it
  BookKind kind = BookKind::kOrderBook;
  std::string instrument;          // as sent in the request path (EUR_USD)
  std::int64_t snapshot_time = 0;  // the book's own time, seconds since 1970 UTC
};

struct DecodedSnapshot {
  SnapshotHeader header;
  BookPtr book;  // never null
};

// The bytes of one snapshot file: the book as the library maps it (not the service's JSON), in a
// versioned form with a checksum, little-endian whatever the machine. The same header and book
// always give the same bytes.
class SnapshotFileForm {
 public:
  static constexpr std::uint32_t kVersion = 1;

  static std::string Encode(const SnapshotHeader& header, const Book& book);

  // The header and book of a whole, undamaged file of this version. Nothing for anything else:
  // a truncated or damaged file, a file of another version or of something else, trailing
  // bytes, or a form that Encode would not have written. So every accepted file re-encodes to
  // exactly the same bytes. Never throws but std::bad_alloc.
  static std::optional<DecodedSnapshot> Decode(std::string_view bytes);
};

}  // namespace k5_mkview

#endif  // K5_MKVIEW_SNAPSHOTS_FILE_FORM_H_
