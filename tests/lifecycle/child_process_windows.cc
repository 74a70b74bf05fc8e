/*
 * Starts a child with CreateProcessW and tracks it through a WindowsChild that owns its process
 * handle. Start rebuilds a command line by quoting every word with Quoted, so the child's C
 * runtime splits it back into the same words. Wait blocks on the handle up to the timeout and
 * keeps the exit code. The destructor terminates an unfinished child, waits for it and closes the
 * handle.
 */
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "lifecycle/child_process.h"

namespace k5test {
namespace {

// One handle of the child's, closed with it.
class WindowsChild : public ChildProcess {
 public:
  explicit WindowsChild(HANDLE process) : process_(process) {}
  ~WindowsChild() override {
    if (!end_) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
    }
    CloseHandle(process_);
  }
  WindowsChild(const WindowsChild&) = delete;
  WindowsChild& operator=(const WindowsChild&) = delete;

  std::optional<ChildEnd> Wait(std::chrono::milliseconds timeout) override {
    if (end_) return end_;
    // A timeout or a failed wait both count as still running.
    if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    // Windows has no signals, so every ending, even one forced by TerminateProcess, reads as an
    // exit with the code it was given.
    end_ = ChildEnd{true, static_cast<int>(code)};
    return end_;
  }

 private:
  HANDLE process_;
  std::optional<ChildEnd> end_;
};

// One argument of a command line as the C runtime splits it again: quoted, with the backslashes
// before a quote doubled.
std::wstring Quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal except before a quote: for a\"b the one backslash before the quote
    // becomes 2*1+1 = 3, giving a\\\"b.
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  std::string* error) {
  std::wstring command = Quoted(program.wstring());
  for (const std::string& arg : args) {
    command += L" " + Quoted(std::filesystem::path(arg).wstring());
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into its command-line argument, so it gets the writable
  // command.data().
  if (!CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &info)) {
    *error = "CreateProcessW(" + program.string() + ") failed with error " +
             std::to_string(GetLastError());
    return nullptr;
  }
  // Only the process handle is kept; the thread handle would otherwise stay open.
  CloseHandle(info.hThread);
  return std::make_unique<WindowsChild>(info.hProcess);
}

}  // namespace k5test
