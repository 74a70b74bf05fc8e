#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "command_line.h"
#include "common/failure.h"
#include "common/utf.h"

namespace k5_token {
namespace {

// Owns the array CommandLineToArgvW allocates.
struct LocalFreeDeleter {
  void operator()(LPWSTR* arguments) const { LocalFree(arguments); }
};

k5_mkview::Failure ConsoleFailure(const char* call) {
  return k5_mkview::Failure(std::string(call) + " failed on standard input (error " +
                            std::to_string(GetLastError()) + ")");
}

// Sets the console's input mode while it lives and puts the previous one back when it goes.
class ConsoleMode {
 public:
  ConsoleMode(HANDLE input, DWORD saved, DWORD mode) : input_(input), saved_(saved) {
    if (!SetConsoleMode(input_, mode)) throw ConsoleFailure("SetConsoleMode");
  }
  ~ConsoleMode() { SetConsoleMode(input_, saved_); }
  ConsoleMode(const ConsoleMode&) = delete;
  ConsoleMode& operator=(const ConsoleMode&) = delete;

 private:
  HANDLE input_;
  DWORD saved_;
};

// A line typed at the console, as UTF-16 with its "\r\n"; nullopt when nothing came.
// ReadConsoleW rather than the C runtime: the runtime would hand over the console's code page,
// which cannot hold every character of a folder or server name.
std::optional<std::u16string> ReadConsoleLine(HANDLE input) {
  std::u16string line;
  wchar_t chunk[256];
  // A long line (a pasted token) comes in several pieces; the last one ends with the line break.
  while (line.empty() || line.back() != u'\n') {
    DWORD read = 0;
    if (!ReadConsoleW(input, chunk, sizeof chunk / sizeof chunk[0], &read, nullptr)) {
      throw ConsoleFailure("ReadConsoleW");
    }
    if (read == 0) break;
    line.append(reinterpret_cast<const char16_t*>(chunk), read);
  }
  // Ctrl+Z at the start of a line is the console's end of input, as the C runtime reads it.
  if (line.empty() || line.front() == u'\x1a') return std::nullopt;
  return line;
}

}  // namespace

std::vector<std::string> Utf8Arguments(int, char**) {
  int count = 0;
  std::unique_ptr<LPWSTR, LocalFreeDeleter> arguments(
      CommandLineToArgvW(GetCommandLineW(), &count));
  if (!arguments) {
    throw k5_mkview::Failure("CommandLineToArgvW failed (error " + std::to_string(GetLastError()) +
                             ")");
  }
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(k5_mkview::Utf16ToUtf8(reinterpret_cast<const char16_t*>(arguments.get()[i]),
                                         "a command-line argument"));
  }
  return out;
}

void UseUtf8Console() { SetConsoleOutputCP(CP_UTF8); }

bool InputIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::optional<std::string> ReadInputLine(bool echo) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode)) {
    // A pipe or a file: its bytes are taken as UTF-8, the way the tests and scripts write them.
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  std::optional<ConsoleMode> quiet;
  if (!echo) quiet.emplace(input, mode, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  std::optional<std::u16string> line = ReadConsoleLine(input);
  if (!line) return std::nullopt;
  while (!line->empty() && (line->back() == u'\n' || line->back() == u'\r')) line->pop_back();
  return k5_mkview::Utf16ToUtf8(*line, "the line typed at the console");
}

}  // namespace k5_token
