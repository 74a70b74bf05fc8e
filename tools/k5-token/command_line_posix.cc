#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "command_line.h"
#include "common/failure.h"

namespace k5_token {
namespace {

// Turns the terminal's echo off while it lives. A signal that ends the process meanwhile leaves the
// echo to the shell, which restores its terminal's settings.
class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) {
      throw k5_mkview::Failure(std::string("cannot read the terminal's settings: ") +
                               std::strerror(errno));
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // TCSANOW, not TCSAFLUSH: a token pasted before the prompt appeared is kept, not dropped.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
      throw k5_mkview::Failure(std::string("cannot turn the terminal's echo off: ") +
                               std::strerror(errno));
    }
  }
  ~EchoOff() { tcsetattr(STDIN_FILENO, TCSANOW, &saved_); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
};

}  // namespace

// The arguments are bytes, which on the systems this builds for are UTF-8 already.
std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void UseUtf8Console() {}

bool InputIsConsole() { return isatty(STDIN_FILENO) == 1; }

std::optional<std::string> ReadInputLine(bool echo) {
  std::optional<EchoOff> quiet;
  if (!echo && InputIsConsole()) quiet.emplace();
  std::string line;
  // Fails only when the input ended before the line had anything, its line break included.
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace k5_token
