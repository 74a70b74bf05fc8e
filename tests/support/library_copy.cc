#include "support/library_copy.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

namespace k5test {

namespace fs = std::filesystem;

namespace {

// Folders that could not go with their copy: on Windows a worker keeps the DLL loaded (and its
// file undeletable) for 2 s after its last job. They are removed once more as the process ends,
// waiting a few seconds for the workers to end.
class LeftFolders {
 public:
  void Add(fs::path folder) {
    std::lock_guard<std::mutex> guard(lock_);
    folders_.push_back(std::move(folder));
  }
  ~LeftFolders() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      std::erase_if(folders_, [](const fs::path& folder) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return !fs::exists(folder, ignored);
      });
      if (folders_.empty() || std::chrono::steady_clock::now() > give_up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  std::mutex lock_;
  std::vector<fs::path> folders_;
};

LeftFolders& Left() {
  static LeftFolders left;
  return left;
}

}  // namespace

LibraryCopy::LibraryCopy(std::u8string_view stem) {
  std::random_device random;
  do {
    folder_ = fs::temp_directory_path() / stem;
    folder_ += "-" + std::to_string(random());
  } while (!fs::create_directory(folder_));
  fs::path library = folder_ / LibraryFileName();
  fs::copy_file(ExecutableDir() / LibraryFileName(), library);
  LoadFailure failure;
  loaded_ = LoadExports(library, &exports_, &failure);
  error_ = failure.message;
}

LibraryCopy::~LibraryCopy() {
  exports_.library.reset();  // unloaded first: Windows does not delete a loaded DLL's file
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
  if (fs::exists(folder_, ignored)) Left().Add(folder_);
}

void LibraryCopy::WriteTokenFile(std::string_view content) const {
  std::ofstream out(token_file(), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::u16string LibraryCopy::InitCreds(const char16_t* server, double open, int magic,
                                      int exp) const {
  std::u16string err(2000, u' ');
  exports_.InitCreds(server, open, magic, exp, err.data());
  std::u16string text(err.c_str());
  RecordErrText(text);
  return text;
}

void RecordErrText(const std::u16string& text) {
  static const char* const log = std::getenv("K5_ERR_LOG");
  if (log == nullptr || text.empty()) return;
  // A file of this process's own beside the one named (<name>-<random>.log for <name>.log): a
  // suite's cases run in processes side by side, and appends from several processes can overwrite
  // each other where the C runtime emulates appending (Windows).
  static const fs::path own = [] {
    fs::path path(log);
    path.replace_filename(path.stem().string() + "-" + std::to_string(std::random_device()()) +
                          path.extension().string());
    return path;
  }();
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::error_code ignored;
  fs::create_directories(own.parent_path(), ignored);
  std::ofstream out(own, std::ios::binary | std::ios::app);
  out << Narrow(text) + "\n";
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t unit : text) out += unit < 0x80 ? static_cast<char>(unit) : '?';
  return out;
}

std::u16string U16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

}  // namespace k5test
