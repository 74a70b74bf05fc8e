#include "lifecycle/unloadable_library.h"

namespace k5test {
namespace {

template <typename Fn>
void Resolve(const k5_loader::LoadedLibrary& library, const char* name, Fn* slot,
             std::string* missing) {
  *slot = reinterpret_cast<Fn>(library.Symbol(name));
  if (*slot == nullptr) *missing += std::string(missing->empty() ? "" : ", ") + name;
}

}  // namespace

bool LoadUnloadableExports(const std::filesystem::path& path, k5_loader::K5Exports* out,
                           std::string* error) {
  out->library = LoadUnloadable(path, error);
  if (!out->library) return false;
  std::string missing;
  const k5_loader::LoadedLibrary& lib = *out->library;
  Resolve(lib, "InitCreds", &out->InitCreds, &missing);
  Resolve(lib, "InitTimeZoneInfo", &out->InitTimeZoneInfo, &missing);
  Resolve(lib, "OrderBook_Start", &out->OrderBook_Start, &missing);
  Resolve(lib, "PositionBook_Start", &out->PositionBook_Start, &missing);
  Resolve(lib, "OrderBook_Poll", &out->OrderBook_Poll, &missing);
  Resolve(lib, "PositionBook_Poll", &out->PositionBook_Poll, &missing);
  Resolve(lib, "OrderBook_Cancel", &out->OrderBook_Cancel, &missing);
  Resolve(lib, "PositionBook_Cancel", &out->PositionBook_Cancel, &missing);
  if (!missing.empty()) {
    *out = k5_loader::K5Exports{};
    *error = "exports not found: " + missing;
    return false;
  }
  return true;
}

}  // namespace k5test
