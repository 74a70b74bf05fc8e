#include "lifecycle/unloadable_library.h"

namespace k5test {

// FreeLibrary lets a DLL go as soon as nothing else holds it: the shared loader will do.
std::unique_ptr<k5_loader::LoadedLibrary> LoadUnloadable(const std::filesystem::path& path,
                                                         std::string* error) {
  k5_loader::LoadFailure failure;
  std::unique_ptr<k5_loader::LoadedLibrary> library = k5_loader::LoadLibraryAt(path, &failure);
  if (!library) *error = failure.message;
  return library;
}

}  // namespace k5test
