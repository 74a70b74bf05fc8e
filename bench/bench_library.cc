/*
 * Gives a benchmark its own copy of the built library: a new temporary folder holding the library
 * file and a token file, with the exports loaded and initialised. The destructor unloads the
 * library and then deletes the folder. Fetch and Free wrap the blocking OrderBook call and its
 * release. Small helpers convert between ASCII and UTF-16 and turn durations into milliseconds.
 */
#include "bench_library.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

#include "access/token_file.h"

namespace k5_bench {

namespace fs = std::filesystem;

void Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgramName, message.c_str());
  std::exit(1);
}

std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string Narrow(const std::u16string& text) {
  std::string out;
  // Each unit above 0x7F becomes one '?', so u"Café" gives "Caf?".
  for (char16_t unit : text) out += unit < 0x80 ? static_cast<char>(unit) : '?';
  return out;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Token() {
  const char* token = std::getenv("K5_BENCH_TOKEN");
  return token != nullptr ? token : "bench-token";
}

Library::Library() {
  std::random_device random;
  do {
    folder_ = fs::temp_directory_path() / ("k5-bench-" + std::to_string(random()));
  } while (!fs::create_directory(folder_));
  fs::path source = k5_loader::ExecutableDir() / k5_loader::LibraryFileName();
  fs::copy_file(source, folder_ / k5_loader::LibraryFileName());
  std::ofstream(folder_ / k5_mkview::TokenFile::kFileName, std::ios::binary)
      << k5_mkview::TokenFile::encrypt(Token()) << "\n";
  k5_loader::LoadFailure failure;
  if (!k5_loader::LoadExports(folder_ / k5_loader::LibraryFileName(), &k5_, &failure)) {
    Fail("cannot load the library: " + failure.message);
  }
  std::u16string err(1000, u' ');
  k5_.InitTimeZoneInfo(0, err.data());
  k5_.InitCreds(u"TERVIK-k5 Practice-2", 0, 0, 0, err.data());
  // The buffer starts as spaces, so InitCreds counts as failed unless it writes a NUL into the
  // first unit.
  if (err.c_str()[0] != u'\0') Fail("InitCreds: " + Narrow(err.c_str()));
}

Library::~Library() {
  // Unloaded before the removal so the copy is no longer in use; the error_code keeps the
  // destructor from throwing.
  k5_.library.reset();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
#ifdef _WIN32
  // A worker still running (a store's sweep, or one idling before it ends) keeps the copy loaded,
  // and Windows keeps a loaded DLL's file: wait a while for it rather than leave copies behind.
  for (int i = 0; i < 600 && fs::exists(folder_, ignored); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::remove_all(folder_, ignored);
  }
#endif
}

int Library::Fetch(const std::u16string& instrument) const {
  std::u16string err(512, u' ');
  int handle = k5_.OrderBook(instrument.c_str(), 0, err.data());
  // Any handle below 1 counts as an error.
  if (handle < 1) Fail("OrderBook: " + Narrow(err.c_str()));
  return handle;
}

void Library::Free(int handle) const {
  std::u16string err(512, u' ');
  // Whatever the library writes into err here is ignored.
  k5_.OrderBook_Free(handle, err.data());
}

}  // namespace k5_bench
