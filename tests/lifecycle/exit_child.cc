// The child of the exit tests: loads the library copy in <folder>, initialises it from the token
// file there, starts one request that the sandbox will not answer for a long time, waits until
// the sandbox has the request (so the transfer is really under way), writes <folder>/exiting and
// ends the process while the transfer runs:
//   return  returns from main with the library loaded;
//   exit    calls exit(0) with the library loaded;
//   unload  unloads the library (its worker still holds it), then returns from main.
// Exit status 0 when the process ended that way; 2 to 7 when it got no further than a step.
//
// Usage: k5_exit_child <folder> return|exit|unload order|position <instrument>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lifecycle/unloadable_library.h"
#include "loader/library_loader.h"
#include "support/library_copy.h"
#include "support/request_log.h"

namespace {

// Requests in the sandbox's log whose target starts with `prefix` (the instrument is the calling
// case's own: other processes write to the log meanwhile).
int CountRequests(const std::string& prefix) {
  return k5test::CountLoggedRequests(K5_SANDBOX_REQUEST_LOG, prefix);
}

int Fail(int status, const std::string& what) {
  std::fprintf(stderr, "k5_exit_child: %s\n", what.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: k5_exit_child <folder> return|exit|unload order|position "
                 "<instrument>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::string how = argv[2];
  const bool order = std::string(argv[3]) == "order";
  const std::string instrument = argv[4];

  // Never destroyed unless asked to unload: returning from main must not unload it on the way.
  // Held by a static so that it stays reachable (not a leak to LeakSanitizer) after main returns.
  static k5_loader::K5Exports* lib = nullptr;
  lib = new k5_loader::K5Exports;
  std::string error;
  if (!k5test::LoadUnloadableExports(folder / k5_loader::LibraryFileName(), lib, &error)) {
    return Fail(3, error);
  }
  k5test::Err err;
  lib->InitTimeZoneInfo(2, err.get());
  if (!err.text().empty()) return Fail(4, "InitTimeZoneInfo: " + k5test::Narrow(err.text()));
  lib->InitCreds(u"TERVIK-k5 Practice-2", 0.0, 0, 0, err.get());
  if (!err.text().empty()) return Fail(4, "InitCreds: " + k5test::Narrow(err.text()));

  const std::string target =
      "/v3/instruments/" + instrument + (order ? "/orderBook" : "/positionBook");
  const int before = CountRequests(target);
  int ticket = (order ? lib->OrderBook_Start : lib->PositionBook_Start)(
      k5test::U16(instrument).c_str(), 0, err.get());
  if (ticket < 1) return Fail(5, "_Start: " + k5test::Narrow(err.text()));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (CountRequests(target) == before) {
    if (std::chrono::steady_clock::now() > give_up) {
      return Fail(6, "the sandbox got no request for " + target + " within 20 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int polled = (order ? lib->OrderBook_Poll : lib->PositionBook_Poll)(ticket, err.get());
  if (polled != 0) {
    return Fail(7, "_Poll: " + std::to_string(polled) + " " + k5test::Narrow(err.text()));
  }

  std::ofstream(folder / "exiting") << how << "\n";
  std::printf("k5_exit_child: ticket %d under way (%s), ending the process by %s\n", ticket,
              target.c_str(), how.c_str());
  std::fflush(stdout);
  if (how == "exit") std::exit(0);
  if (how == "unload") delete lib;
  return 0;
}
