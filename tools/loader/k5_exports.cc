/*
 * Loads the library and fills a table of nineteen typed function pointers by name. LoadExports
 * only loads and then passes ownership to ResolveExports, which moves the library into the table
 * before resolving anything, so the table both owns the library and holds the pointers into it.
 * Missing names are gathered into one comma-separated list. If any name is missing, the whole
 * table is reset, which also releases the library, and a code-0 failure is reported.
 */
#include "loader/k5_exports.h"

#include <string>
#include <utility>

namespace k5_loader {
namespace {

// Casts the looked-up address to the slot's exact pointer type; each null result appends the name,
// with ", " only after the first, so missing "A" then "B" gives "A, B".
template <typename Fn>
void Resolve(const LoadedLibrary& library, const char* name, Fn* slot, std::string* missing) {
  *slot = reinterpret_cast<Fn>(library.Symbol(name));
  if (*slot == nullptr) *missing += std::string(missing->empty() ? "" : ", ") + name;
}

}  // namespace

bool LoadExports(const std::filesystem::path& path, K5Exports* out, LoadFailure* failure) {
  std::unique_ptr<LoadedLibrary> library = LoadLibraryAt(path, failure);
  if (!library) return false;
  return ResolveExports(std::move(library), out, failure);
}

bool ResolveExports(std::unique_ptr<LoadedLibrary> library, K5Exports* out, LoadFailure* failure) {
  // Moved in before resolving so the pointers never outlive their library; lib is read from out
  // afterward because library is empty once moved.
  out->library = std::move(library);
  std::string missing;
  const LoadedLibrary& lib = *out->library;
  Resolve(lib, "OrderBook_Free", &out->OrderBook_Free, &missing);
  Resolve(lib, "PositionBook_Free", &out->PositionBook_Free, &missing);
  Resolve(lib, "InitCreds", &out->InitCreds, &missing);
  Resolve(lib, "InitTimeZoneInfo", &out->InitTimeZoneInfo, &missing);
  Resolve(lib, "OrderBook", &out->OrderBook, &missing);
  Resolve(lib, "PositionBook", &out->PositionBook, &missing);
  Resolve(lib, "OrderBook_Sz", &out->OrderBook_Sz, &missing);
  Resolve(lib, "PositionBook_Sz", &out->PositionBook_Sz, &missing);
  Resolve(lib, "OrderBook_BookData", &out->OrderBook_BookData, &missing);
  Resolve(lib, "PositionBook_BookData", &out->PositionBook_BookData, &missing);
  Resolve(lib, "OrderBook_MetaData", &out->OrderBook_MetaData, &missing);
  Resolve(lib, "PositionBook_MetaData", &out->PositionBook_MetaData, &missing);
  Resolve(lib, "OrderBook_Start", &out->OrderBook_Start, &missing);
  Resolve(lib, "PositionBook_Start", &out->PositionBook_Start, &missing);
  Resolve(lib, "OrderBook_Poll", &out->OrderBook_Poll, &missing);
  Resolve(lib, "PositionBook_Poll", &out->PositionBook_Poll, &missing);
  Resolve(lib, "OrderBook_Cancel", &out->OrderBook_Cancel, &missing);
  Resolve(lib, "PositionBook_Cancel", &out->PositionBook_Cancel, &missing);
  Resolve(lib, "SnapshotStore", &out->SnapshotStore, &missing);
  // Assigning an empty table destroys the owning pointer, so the library is released together with
  // the pointers into it.
  if (!missing.empty()) {
    // No half-usable table: a caller that ignores the result finds every slot's library gone.
    *out = K5Exports{};
    // Code 0 makes LoadFailed in road.cc skip its "error <code>" line and print only the message.
    failure->code = 0;
    failure->message = "exports not found: " + missing;
    return false;
  }
  return true;
}

}  // namespace k5_loader
