/*
 * Makes a temporary folder with a random name, copies the built library into it and writes an
 * encrypted token file beside it. On destruction it removes the folder with everything in it.
 */
#include "lifecycle/library_folder.h"

#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "access/token_file.h"
#include "loader/library_loader.h"

namespace k5test {

namespace fs = std::filesystem;

LibraryFolder::LibraryFolder(std::string_view stem) {
  std::random_device random;
  // create_directory returns false when the name already exists, so a clash draws another random
  // number.
  do {
    folder_ = fs::temp_directory_path() / (std::string(stem) + "-" + std::to_string(random()));
  } while (!fs::create_directory(folder_));
  fs::copy_file(k5_loader::ExecutableDir() / k5_loader::LibraryFileName(), library());
  std::ofstream(folder_ / k5_mkview::TokenFile::kFileName, std::ios::binary)
      << k5_mkview::TokenFile::encrypt("sandbox-practice-token") << "\n";
}

LibraryFolder::~LibraryFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(folder_, ignored);
}

fs::path LibraryFolder::library() const { return folder_ / k5_loader::LibraryFileName(); }

}  // namespace k5test
