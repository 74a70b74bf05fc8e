#ifndef K5_MKVIEW_TESTS_LIFECYCLE_LIBRARY_FOLDER_H_
#define K5_MKVIEW_TESTS_LIFECYCLE_LIBRARY_FOLDER_H_

#include <filesystem>
#include <string_view>

namespace k5test {

// A fresh folder holding a copy of the built library and, beside it, a token file with the
// sandbox's Practice token; not loaded here. The folder goes when this is destroyed (on Windows
// only once nothing holds the copy loaded).
class LibraryFolder {
 public:
  explicit LibraryFolder(std::string_view stem);
  ~LibraryFolder();
  LibraryFolder(const LibraryFolder&) = delete;
  LibraryFolder& operator=(const LibraryFolder&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path library() const;

 private:
  std::filesystem::path folder_;
};

}  // namespace k5test

#endif  // K5_MKVIEW_TESTS_LIFECYCLE_LIBRARY_FOLDER_H_
