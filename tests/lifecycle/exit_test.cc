// A process that ends while a transfer of the library is under way ends promptly and cleanly: the
// library's workers neither hold the exit up (waiting for a reply that is a minute away, or never
// comes) nor crash it when the library's state goes at exit. Each case runs k5_exit_child, which
// starts the request, waits until the sandbox has it and then ends its process one way or another.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "lifecycle/child_process.h"
#include "lifecycle/library_folder.h"
#include "loader/library_loader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a child may take to end once it has said it is ending.
constexpr auto kPromptly = std::chrono::seconds(10);
// How long the child may take to start, load the library and get its request to the sandbox.
constexpr auto kToGetGoing = std::chrono::seconds(60);

struct ExitCase {
  const char* name;
  const char* how;   // return | exit | unload
  const char* kind;  // order | position
  const char* instrument;
};

// The sandbox answers DELAY_60000_ a minute later, never answers FAULT_HANG and sends
// FAULT_TRICKLE's body a byte a second: the worker is waiting for headers in the first two and
// reading the body in the third. Each case's name carries a tag of its own (TAG_<label>_), so the
// child finds its own request in the sandbox's log while the other cases run beside it.
const ExitCase kCases[] = {
    {"ReturnWhileAReplyIsAMinuteAway", "return", "order", "TAG_exit1_DELAY_60000_EUR_USD"},
    {"ReturnWhileNoReplyComes", "return", "position", "TAG_exit2_FAULT_HANG"},
    {"ExitWhileNoReplyComes", "exit", "order", "TAG_exit3_FAULT_HANG"},
    {"ExitWhileTheBodyTrickles", "exit", "position", "TAG_exit4_FAULT_TRICKLE"},
    {"UnloadThenReturnWhileAReplyIsAMinuteAway", "unload", "position",
     "TAG_exit5_DELAY_60000_EUR_USD"},
    {"UnloadThenReturnWhileNoReplyComes", "unload", "order", "TAG_exit6_FAULT_HANG"},
};

void PrintTo(const ExitCase& c, std::ostream* out) {
  *out << c.how << " during " << c.kind << " book " << c.instrument;
}

class ExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitTest, EndsPromptlyWithATransferUnderWay) {
  const ExitCase& c = GetParam();
  k5test::LibraryFolder folder("k5-exit");
  std::string error;
  std::unique_ptr<k5test::ChildProcess> child =
      k5test::ChildProcess::Start(k5_loader::ExecutableDir() / K5_EXIT_CHILD,
                                  {folder.folder().string(), c.how, c.kind, c.instrument}, &error);
  ASSERT_NE(child, nullptr) << error;

  // Until the child says it is ending (or has ended early, having failed a step).
  const Clock::time_point started = Clock::now();
  std::optional<k5test::ChildEnd> end;
  while (!fs::exists(folder.folder() / "exiting") && !end && Clock::now() - started < kToGetGoing) {
    end = child->Wait(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(folder.folder() / "exiting"))
      << "the child did not get its request under way: "
      << (end ? "it ended with status " + std::to_string(end->code) : std::string("timed out"));

  // Ended already: within the last 20 ms wait after it wrote the marker.
  const bool ended_at_once = end.has_value();
  const Clock::time_point ending = Clock::now();
  if (!end) end = child->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kPromptly));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ending).count();
  ASSERT_TRUE(end) << "the child still runs " << took << " ms after it began to end (" << c.how
                   << ")";
  EXPECT_TRUE(end->exited) << "killed by signal " << end->code;
  EXPECT_EQ(end->code, 0);
  RecordProperty("exit_ms", std::to_string(took));
  if (ended_at_once) {
    std::printf("ended within 20 ms of beginning to end\n");
  } else {
    std::printf("ended %lld ms after it began to end\n", static_cast<long long>(took));
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ExitTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
