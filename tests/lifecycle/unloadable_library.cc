/*
 * Loads the library with LoadUnloadable, then hands it to ResolveExports, which takes ownership of
 * it while filling the exports.
 */
#include "lifecycle/unloadable_library.h"

#include <utility>

namespace k5test {

bool LoadUnloadableExports(const std::filesystem::path& path, k5_loader::K5Exports* out,
                           std::string* error) {
  std::unique_ptr<k5_loader::LoadedLibrary> library = LoadUnloadable(path, error);
  if (!library) return false;
  k5_loader::LoadFailure failure;
  if (k5_loader::ResolveExports(std::move(library), out, &failure)) return true;
  *error = failure.message;
  return false;
}

}  // namespace k5test
