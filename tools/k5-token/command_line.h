#ifndef K5_MKVIEW_TOOLS_K5_TOKEN_COMMAND_LINE_H_
#define K5_MKVIEW_TOOLS_K5_TOKEN_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <vector>

namespace k5_token {

// The program's arguments in UTF-8, the program name first. On Windows they come from the
// wide-character command line, so folders and tokens outside the ANSI code page arrive intact;
// `argv` is used elsewhere. Throws k5_mkview::Failure when the system cannot supply them.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Makes the console show UTF-8 output as text where it would not by default (Windows).
void UseUtf8Console();

// Whether standard input is a console (Windows) or terminal (natively) rather than a pipe or a
// file, i.e. whether a person is typing and a prompt is worth showing.
bool InputIsConsole();

// Reads one line from standard input, in UTF-8, without its line break ("\n" or "\r\n"). With
// `echo` false and standard input a console, what is typed does not show, not even the closing
// Enter (the console's settings are restored before returning); from a pipe or a file the line is
// read as it is. Returns nullopt when the input has ended before any character of the line.
// Throws k5_mkview::Failure when the console cannot be read or its text is not valid UTF-16.
std::optional<std::string> ReadInputLine(bool echo);

}  // namespace k5_token

#endif  // K5_MKVIEW_TOOLS_K5_TOKEN_COMMAND_LINE_H_
