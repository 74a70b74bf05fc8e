// dlclose while transfers are under way: the library must stay mapped while its workers run (a
// worker returning into unmapped code would crash the process), its workers must still end once
// idle, and the process goes on working: a fresh copy loads and fetches books.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "access/token_file.h"
#include "lifecycle/library_folder.h"
#include "lifecycle/unloadable_library.h"
#include "support/library_copy.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using k5test::Err;
using k5test::Narrow;

// Answered a second late: the four are still under way when the library is closed, a few
// milliseconds after they started.
constexpr const char16_t* kDelayed = u"DELAY_1000_EUR_USD";
// Transfers of a second, then 2 s idle before a worker ends, with room for a slow machine.
constexpr auto kWorkersEnd = std::chrono::seconds(20);

int CountThreads() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool Mapped(const fs::path& library) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(library.string()) != std::string::npos) return true;
  }
  return false;
}

TEST(DlcloseTest, WhileFourTransfersRunThenAFreshCopyWorks) {
  // ThreadSanitizer starts a thread of its own with the first thread a program starts.
  std::thread([] {}).join();
  const int threads_before = CountThreads();
  k5test::LibraryFolder folder("k5-dlclose");
  {
    k5_loader::K5Exports lib;
    std::string error;
    ASSERT_TRUE(k5test::LoadUnloadableExports(folder.library(), &lib, &error)) << error;
    Err err;
    lib.InitCreds(u"TERVIK-k5 Practice-2", 0.0, 0, 0, err.get());
    ASSERT_EQ(err.text(), u"");
    for (int i = 0; i < 4; ++i) {
      const bool order = i % 2 == 0;
      int ticket = (order ? lib.OrderBook_Start : lib.PositionBook_Start)(kDelayed, 0, err.get());
      ASSERT_GE(ticket, 1) << Narrow(err.text());
      EXPECT_EQ((order ? lib.OrderBook_Poll : lib.PositionBook_Poll)(ticket, err.get()), 0)
          << Narrow(err.text());
    }
    // dlclose, with the four under way and nothing collected.
  }
  EXPECT_TRUE(Mapped(folder.library())) << "unmapped while its workers run";

  const Clock::time_point closed = Clock::now();
  while (CountThreads() > threads_before && Clock::now() - closed < kWorkersEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(CountThreads(), threads_before)
      << "workers still run after " << kWorkersEnd.count() << " s";
  // glibc lets the library go at a later dlclose once its last worker has ended; not required.
  std::printf(
      "workers ended %lld ms after dlclose; the closed copy is %s\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count()),
      Mapped(folder.library()) ? "still mapped" : "unmapped");

  // The process goes on: a fresh copy loads and serves a book, blocking and not.
  k5test::LibraryCopy fresh(u8"k5-dlclose-fresh");
  ASSERT_TRUE(fresh.loaded()) << fresh.error();
  fresh.WriteTokenFile(k5_mkview::TokenFile::encrypt("sandbox-practice-token"));
  ASSERT_EQ(fresh.InitCreds(u"TERVIK-k5 Practice-2"), u"");
  const k5test::K5Exports& lib = fresh.exports();
  Err err;
  int blocking = lib.OrderBook(u"EUR_USD", 0, err.get());
  EXPECT_GE(blocking, 1) << Narrow(err.text());
  int ticket = lib.PositionBook_Start(u"EUR_USD", 0, err.get());
  ASSERT_GE(ticket, 1) << Narrow(err.text());
  int refnum = 0;
  for (const Clock::time_point start = Clock::now();
       refnum == 0 && Clock::now() - start < std::chrono::seconds(60);) {
    refnum = lib.PositionBook_Poll(ticket, err.get());
    if (refnum == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(refnum, 1) << Narrow(err.text());
  EXPECT_GT(lib.PositionBook_Sz(refnum, err.get()), 0) << Narrow(err.text());
  lib.OrderBook_Free(blocking, err.get());
  lib.PositionBook_Free(refnum, err.get());
}

}  // namespace
