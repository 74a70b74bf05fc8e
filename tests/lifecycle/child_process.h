#ifndef K5_MKVIEW_TESTS_LIFECYCLE_CHILD_PROCESS_H_
#define K5_MKVIEW_TESTS_LIFECYCLE_CHILD_PROCESS_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace k5test {

// How a child process ended.
struct ChildEnd {
  bool exited = false;  // returned from main or called exit; else killed by a signal (natively)
  int code = 0;         // the exit status, or the signal's number
};

// A program started as a child process, with this process's environment and standard streams.
// Destroying it ends the child at once if it still runs (SIGKILL, TerminateProcess) and reaps it.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  // Starts `program` with `args` (its argv[1], ...). On failure returns null and sets *error.
  static std::unique_ptr<ChildProcess> Start(const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             std::string* error);

  // Waits at most `timeout` for the child to end. Returns how it ended, or nothing while it runs.
  virtual std::optional<ChildEnd> Wait(std::chrono::milliseconds timeout) = 0;
};

}  // namespace k5test

#endif  // K5_MKVIEW_TESTS_LIFECYCLE_CHILD_PROCESS_H_
