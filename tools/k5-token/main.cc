// k5-token: the library only reads its token file, so this program writes one, and checks one the
// way the library will read it. Both use the library's own code and the key compiled in from the
// same deployment, so a file that `check` accepts is one the library of this build accepts.
// `road` is for support: it loads the library beside it and walks a terminal program's road.
// Started without arguments, as a double-click does, it does both for a new user.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/credentials.h"
#include "access/token_file.h"
#include "command_line.h"
#include "common/failure.h"
#include "diagnosis.h"
#include "k5_version.h"
#include "loader/library_loader.h"
#include "road.h"

namespace k5_token {
namespace {

using k5_mkview::Credentials;
using k5_mkview::Failure;
using k5_mkview::TokenFile;

// The instrument whose order book the first run fetches: one every environment serves.
constexpr const char* kFirstRunInstrument = "EUR_USD";

// A subcommand: its name, its arguments as the help shows them, what it does, and the work, which
// gets the arguments after the name.
struct Command {
  const char* name;
  const char* arguments;
  const char* summary;
  int (*run)(const std::vector<std::string>& args);
};

int Help(const std::vector<std::string>& args);
int Write(const std::vector<std::string>& args);
int Check(const std::vector<std::string>& args);
int RoadCommand(const std::vector<std::string>& args);

constexpr Command kCommands[] = {
    {"write", "<folder> [<token>]",
     "writes <folder>/tervik_token.txt holding <token> (UTF-8) for this build's deployment; an "
     "existing file is replaced. Without <token> it reads the token as one line of standard input "
     "(at a console it asks and the token does not show), which keeps it out of the shell's "
     "history",
     Write},
    {"check", "<folder> [--show]",
     "reads <folder>/tervik_token.txt as the library does and says whether it decodes and how long "
     "the token is; --show prints the token too",
     Check},
    {"road", "<trading-server-name> <instrument> [--time <mt4Time>] [--gmt-offset <n>]",
     "loads the library beside this program as the terminal does and walks a terminal program's "
     "road: InitTimeZoneInfo(<n>, default 2), InitCreds(<trading-server-name>, 0, 0, 0) with the "
     "token file beside the library, OrderBook(<instrument>, <mt4Time>, default 0 = the latest), "
     "_Sz, _BookData, _MetaData, _Free; prints each step, the library's exact err text where one "
     "fails and a hint. Never prints the token",
     RoadCommand},
    {"help", "", "shows this text", Help},
};

void PrintVersion(std::ostream& out) {
  out << "k5-token " << k5_mkview::version::kVersion << " (deployment "
      << k5_mkview::version::kDeploymentName << ")\n";
}

void PrintUsage(std::ostream& out) {
  PrintVersion(out);
  out << "usage: k5-token [<command> [arguments]]\n\n"
         "The library reads its access token from tervik_token.txt in the folder that holds the\n"
         "library file. Without a command, as a double-click starts it, k5-token asks for the\n"
         "token, writes that file beside itself, asks for the trading-server name, checks the\n"
         "road with the instrument "
      << kFirstRunInstrument << " and waits for Enter. Commands:\n";
  for (const Command& command : kCommands) {
    out << "  " << command.name << " " << command.arguments << "\n      " << command.summary
        << "\n";
  }
  out << "\nExit codes:\n"
         "  0 success\n"
         "  1 any other failure\n"
         "  2 usage error, or no token given or one that cannot be a token\n"
         "  3 (road) the library cannot be loaded: missing, wrong bitness or a missing dependency\n"
         "  4 (road) the token file is missing or does not decode\n"
         "  5 (road) the service cannot be reached: no reply at all\n"
         "  6 (road) the service refused the token (HTTP 401)\n"
         "  7 (road) the trading-server name is not recognised\n";
}

// Arguments are UTF-8; on Windows the path must be built from them as such, not as ANSI text.
std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

int Help(const std::vector<std::string>&) {
  PrintUsage(std::cout);
  return 0;
}

// Why `token` cannot be an access token, or nullopt when it can be one. The token travels in an
// HTTP header after "Bearer ", where a space or a control character would not reach the service as
// given; such a one is a paste gone wrong. Never quotes the token.
std::optional<std::string> TokenProblem(std::string_view token) {
  if (token.empty()) return "the token is empty";
  for (std::size_t i = 0; i < token.size(); ++i) {
    auto byte = static_cast<unsigned char>(token[i]);
    std::string what;
    if (byte == ' ') {
      what = "a space";
    } else if (byte < 0x20 || byte == 0x7F) {
      what = "a control character";
    } else {
      continue;
    }
    return "the token holds " + what + " (byte " + std::to_string(i + 1) + " of " +
           std::to_string(token.size()) + "): give the token alone";
  }
  return std::nullopt;
}

// Asks `question` on `out` and reads the answer, a line of standard input; with `echo` false what
// is typed at a console does not show. Returns nullopt when the input has ended.
std::optional<std::string> Ask(std::ostream& out, std::string_view question, bool echo) {
  out << question << std::flush;
  std::optional<std::string> answer = ReadInputLine(echo);
  // The console shows the Enter only when it echoes, a pipe shows nothing: the line ends here.
  if (!echo || !InputIsConsole()) out << "\n";
  return answer;
}

constexpr std::string_view kTokenQuestion =
    "Access token (nothing shows while you paste or type it; press Enter after it): ";

// Reads the token from standard input, asking on `prompt` unless it is null. Returns nullopt,
// having said why on standard error after `who`, when none came or it cannot be a token.
std::optional<std::string> ReadToken(std::ostream* prompt, std::string_view who) {
  std::optional<std::string> token =
      prompt != nullptr ? Ask(*prompt, kTokenQuestion, false) : ReadInputLine(false);
  if (!token) {
    std::cerr << who << ": no token on standard input\n";
    return std::nullopt;
  }
  if (std::optional<std::string> problem = TokenProblem(*token)) {
    std::cerr << who << ": " << *problem << "\n";
    return std::nullopt;
  }
  return token;
}

// Writes the token file holding `token` into `folder`, which exists. Says on standard output what
// it wrote, or on standard error after `who` why it could not. Returns an ExitCode.
int WriteTokenFile(const std::filesystem::path& folder, const std::string& token,
                   std::string_view who) {
  std::filesystem::path file = folder / TokenFile::kFileName;
  // A trailing line break, as an editor would leave it; the reader skips it.
  std::string content = TokenFile::encrypt(token) + "\n";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) {
    std::cerr << who << ": cannot write " << TokenFile::PathText(file) << "\n";
    return kFailed;
  }
  std::cout << "wrote " << TokenFile::PathText(file) << " (a token of " << token.size()
            << " bytes)\n";
  return kSuccess;
}

int Write(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) {
    std::cerr << "k5-token write: expected <folder> [<token>]\n";
    return kUsage;
  }
  // The folder first: nobody should paste a token only to learn that it goes nowhere.
  std::filesystem::path folder = PathFromUtf8(args[0]);
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    std::cerr << "k5-token write: " << args[0] << " is not a folder\n";
    return kFailed;
  }
  if (args.size() == 2) return WriteTokenFile(folder, args[1], "k5-token write");
  // Read from standard input, the token stays off the command line, and so out of the shell's
  // history (PowerShell keeps that in a file) and out of the process list.
  std::optional<std::string> token =
      ReadToken(InputIsConsole() ? &std::cerr : nullptr, "k5-token write");
  if (!token) return kUsage;
  return WriteTokenFile(folder, *token, "k5-token write");
}

int Check(const std::vector<std::string>& args) {
  bool show = args.size() == 2 && args[1] == "--show";
  if (args.empty() || args.size() > 2 || (args.size() == 2 && !show)) {
    std::cerr << "k5-token check: expected <folder> [--show]\n";
    return kUsage;
  }
  std::filesystem::path folder = PathFromUtf8(args[0]);
  std::string path = TokenFile::PathText(folder / TokenFile::kFileName);
  std::string token;
  try {
    token = Credentials::ReadLocalCode(folder);
  } catch (const Failure& e) {
    std::cerr << "k5-token check: " << e.message() << "\n";
    return kFailed;
  }
  if (token.empty()) {
    std::cout << path << ": decodes to the empty token (requests would carry \"Bearer \" alone)\n";
  } else {
    std::cout << path << ": decodes to a token of " << token.size() << " bytes\n";
  }
  // Bytes that are not UTF-8 after unmasking read as U+FFFD; many of them point to a file
  // written for another deployment's key.
  std::size_t replaced = 0;
  for (std::size_t at = token.find("\xEF\xBF\xBD"); at != std::string::npos;
       at = token.find("\xEF\xBF\xBD", at + 3)) {
    ++replaced;
  }
  if (replaced > 0) {
    std::cout << "warning: " << replaced
              << " replacement characters (U+FFFD) in the token: was the file written with "
                 "another deployment's key?\n";
  }
  if (show) std::cout << "token: " << token << "\n";
  return 0;
}

int RoadCommand(const std::vector<std::string>& args) {
  PrintVersion(std::cout);
  return Road(args);
}

// The first run's work up to its exit code: the token file beside this program, then the road.
int FirstRunSteps() {
  std::filesystem::path folder = k5_loader::ExecutableDir();
  std::cout << "This writes your access token into "
            << TokenFile::PathText(folder / TokenFile::kFileName)
            << ",\nwhere the library beside this program reads it, and checks the road to the "
               "service with it.\n(For the commands of this program: k5-token help)\n\n";
  std::optional<std::string> token = ReadToken(&std::cout, "k5-token");
  if (!token) {
    std::cout << "Nothing was written.\n";
    return kUsage;
  }
  if (int code = WriteTokenFile(folder, *token, "k5-token"); code != kSuccess) return code;

  std::optional<std::string> server =
      Ask(std::cout,
          "Trading-server name, as the terminal shows it (e.g. TERVIK-k5 Practice-2): ", true);
  // Names hold inner spaces but never start or end with one; a stray one from a paste would only
  // make the name unknown.
  if (server) {
    std::size_t first = server->find_first_not_of(" \t");
    *server = first == std::string::npos
                  ? std::string()
                  : server->substr(first, server->find_last_not_of(" \t") - first + 1);
  }
  if (!server || server->empty()) {
    std::cout << "No trading-server name given, so the road was not checked. To check it later:\n"
                 "  k5-token road \"<trading-server-name>\" "
              << kFirstRunInstrument << "\n";
    return kUsage;
  }
  std::cout << "\nChecking the road with the order book of " << kFirstRunInstrument
            << " (for another instrument: k5-token road \"" << *server << "\" <instrument>)\n";
  RoadOptions options;
  options.server = *server;
  options.instrument = kFirstRunInstrument;
  return WalkRoad(options);
}

// Started without arguments, as a double-click in Explorer starts it, in a console window of its
// own that closes when the program ends: so it waits for Enter, whatever happened, for the user
// to read the outcome.
int FirstRun() {
  // One window shows both streams; each line is out before the next question waits for input.
  std::cout << std::unitbuf;
  PrintVersion(std::cout);
  int code = kFailed;
  try {
    code = FirstRunSteps();
  } catch (const Failure& e) {
    std::cerr << "k5-token: " << e.message() << "\n";
  }
  std::cout << "\n";
  Ask(std::cout, "Press Enter to close this window.", true);
  return code;
}

int Main(int argc, char** argv) {
  UseUtf8Console();
  std::vector<std::string> args = Utf8Arguments(argc, argv);
  if (args.size() < 2) return FirstRun();
  for (const Command& command : kCommands) {
    if (args[1] == command.name) {
      return command.run(std::vector<std::string>(args.begin() + 2, args.end()));
    }
  }
  std::cerr << "k5-token: unknown command \"" << args[1] << "\"\n";
  PrintUsage(std::cerr);
  return kUsage;
}

}  // namespace
}  // namespace k5_token

int main(int argc, char** argv) {
  try {
    return k5_token::Main(argc, argv);
  } catch (const k5_mkview::Failure& e) {
    std::cerr << "k5-token: " << e.message() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "k5-token: " << e.what() << "\n";
  }
  return k5_token::kFailed;
}
