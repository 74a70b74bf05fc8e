/*
 * Starts a child with posix_spawn and tracks it through a PosixChild that owns its pid. Wait polls
 * waitpid with WNOHANG every 10 ms until the child ends or the timeout passes, and keeps the
 * outcome in end_. Later calls then return it without waiting again, and the destructor knows the
 * child is already reaped; a child never seen to end is killed and reaped there.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "lifecycle/child_process.h"

// The parent's environment, passed to the child as it stands.
extern char** environ;

namespace k5test {
namespace {

class PosixChild : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override {
    // Once end_ is set the pid has been reaped and may belong to another process, so it must be
    // neither signalled nor waited for again.
    if (end_) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  PosixChild(const PosixChild&) = delete;
  PosixChild& operator=(const PosixChild&) = delete;

  std::optional<ChildEnd> Wait(std::chrono::milliseconds timeout) override {
    // A zero timeout still polls once: waitpid runs before the deadline check, and only then does
    // the loop give up.
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (!end_) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        end_ = WIFEXITED(status) ? ChildEnd{true, WEXITSTATUS(status)}
                                 : ChildEnd{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
      } else if (std::chrono::steady_clock::now() >= give_up) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return end_;
  }

 private:
  pid_t pid_;
  std::optional<ChildEnd> end_;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  std::string* error) {
  // posix_spawn rather than fork: the parent runs threads (the sanitizers' among them), and a
  // forked copy of a threaded process may do nothing but exec safely anyway.
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers point into words, which must neither grow nor go out of scope before
  // posix_spawn has copied the arguments.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int result = posix_spawn(&pid, words[0].c_str(), nullptr, nullptr, argv.data(), environ);
  if (result != 0) {
    *error = "posix_spawn(" + words[0] + "): " + std::strerror(result);
    return nullptr;
  }
  return std::make_unique<PosixChild>(pid);
}

}  // namespace k5test
