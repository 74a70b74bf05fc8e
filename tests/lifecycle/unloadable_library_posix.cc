/*
 * Wraps a dlopen handle in a LoadedLibrary whose destructor calls dlclose, so destroying the owner
 * drops this process's hold on the library.
 */
#include <dlfcn.h>

#include "lifecycle/unloadable_library.h"

namespace k5test {
namespace {

class UnloadableLibrary : public k5_loader::LoadedLibrary {
 public:
  explicit UnloadableLibrary(void* handle) : handle_(handle) {}
  ~UnloadableLibrary() override { dlclose(handle_); }
  UnloadableLibrary(const UnloadableLibrary&) = delete;
  UnloadableLibrary& operator=(const UnloadableLibrary&) = delete;
  void* Symbol(const char* name) const override { return dlsym(handle_, name); }

 private:
  void* handle_;
};

}  // namespace

std::unique_ptr<k5_loader::LoadedLibrary> LoadUnloadable(const std::filesystem::path& path,
                                                         std::string* error) {
  // RTLD_NOW resolves every symbol at load, so a missing one fails here; RTLD_LOCAL keeps the
  // library's symbols out of lookups by libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    *error = text != nullptr ? text : "dlopen failed";
    return nullptr;
  }
  return std::make_unique<UnloadableLibrary>(handle);
}

}  // namespace k5test
