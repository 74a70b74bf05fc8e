#ifndef K5_MKVIEW_TESTS_LIFECYCLE_UNLOADABLE_LIBRARY_H_
#define K5_MKVIEW_TESTS_LIFECYCLE_UNLOADABLE_LIBRARY_H_

#include <filesystem>
#include <memory>
#include <string>

#include "loader/k5_exports.h"

namespace k5test {

// Loads the library at `path` so that unloading it really lets it go: natively dlopen without
// the RTLD_NODELETE the shared loader adds (which keeps the suites' copies mapped for the leak
// checker, and would hide what dlclose does to a library whose transfers are under way); on
// Windows LoadLibraryW, as the loader does. On failure returns null and sets *error.
std::unique_ptr<k5_loader::LoadedLibrary> LoadUnloadable(const std::filesystem::path& path,
                                                         std::string* error);

// Loads the library at `path` with LoadUnloadable and resolves the nineteen exports.
// Resetting out->library unloads it. On failure returns false and sets *error.
bool LoadUnloadableExports(const std::filesystem::path& path, k5_loader::K5Exports* out,
                           std::string* error);

}  // namespace k5test

#endif  // K5_MKVIEW_TESTS_LIFECYCLE_UNLOADABLE_LIBRARY_H_
