#ifndef K5_MKVIEW_TESTS_MQL_HARNESS_LIBRARY_FOLDER_H_
#define K5_MKVIEW_TESTS_MQL_HARNESS_LIBRARY_FOLDER_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "access/token_file.h"
#include "mql_runtime.h"

namespace mql_test {

// A copy of the built library in a folder of its own, with the sandbox's practice token in the
// token file beside it, as a terminal's Libraries folder holds them, and the user's cache folder
// (where the snapshot store goes) in it too; the terminal's "k5-mkview.dll"
// is this copy. Each test loads its own copy, so the library's credentials and clock start fresh.
class LibraryFolder {
 public:
  LibraryFolder() {
    const char* built = std::getenv("K5_MKVIEW_LIBRARY");
    if (built == nullptr) {
      error_ = "K5_MKVIEW_LIBRARY is not set (the test registration sets it)";
      return;
    }
    std::random_device random;
    do {
      folder_ = std::filesystem::temp_directory_path() /
                ("k5-mql-" + std::to_string(random()));
    } while (!std::filesystem::create_directory(folder_));
    // The snapshot store's default folder (the user's cache) inside this folder: no test writes
    // into the user's own, and no two tests share one.
    ::setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
    library_ = folder_ / std::filesystem::path(built).filename();
    std::filesystem::copy_file(built, library_);
    WriteToken("sandbox-practice-token");
    mql::Terminal::Get().library_path = library_.string();
  }
  ~LibraryFolder() {
    mql::Terminal::Get().UnloadLibrary();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  LibraryFolder(const LibraryFolder&) = delete;
  LibraryFolder& operator=(const LibraryFolder&) = delete;

  const std::string& error() const { return error_; }
  std::string library() const { return library_.string(); }

  // The terminal as it starts, quiet (nothing echoed), with this copy as its "k5-mkview.dll":
  // what each program test begins with.
  mql::Terminal& ResetTerminal() const {
    mql::Terminal& t = mql::Terminal::Get();
    t.Reset();
    t.echo = false;
    t.library_path = library();
    return t;
  }

  // Replaces the token file, as k5-token does (a new, or a wrong, token).
  void WriteToken(const std::string& token) const {
    std::ofstream(folder_ / "tervik_token.txt", std::ios::binary | std::ios::trunc)
        << k5_mkview::TokenFile::encrypt(token) << "\n";
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::path library_;
  std::string error_;
};

}  // namespace mql_test

#endif  // K5_MKVIEW_TESTS_MQL_HARNESS_LIBRARY_FOLDER_H_
