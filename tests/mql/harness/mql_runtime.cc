/*
 * Emulates the MQL terminal runtime for tests: the string, time, chart, object, global-variable,
 * indicator and DLL-import functions all read and write one process-wide Terminal reached through
 * Terminal::Get, whose fields hold the chart, clock, quotes and recorded output. Strings are kept
 * as UTF-16 and turned into UTF-8 at the edges: map keys, printed text and JSON. A failure is
 * reported the MQL way, by setting last_error and returning a neutral value, while use the harness
 * does not model throws HarnessError or CriticalError. Indicators made through iCustom run with
 * their own swapped-in program state, and Import opens "k5-mkview.dll" with dlopen and caches its
 * symbols. Reset restores the fixed clock, bars and chart properties that tests start from.
 */
#include "mql_runtime.h"

#include <dlfcn.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <thread>

namespace mql {

namespace {

// Every function in this file goes through this accessor, so all of them share one Terminal
// instance.
Terminal& Term() { return Terminal::Get(); }

// Only records the code; the caller still picks its own return value. Apart from ResetLastError,
// nothing in this file clears last_error on success, so a test has to reset it to see a fresh
// value.
void SetError(int code) { Term().last_error = code; }

// --- UTF-8 and UTF-16 ---

void AppendUtf8(std::string& out, char32_t c) {
  // Encodes one code point in 1 to 4 bytes. For example, U+20AC takes the three-byte branch:
  // 0xE0|2, then 0x80|0x02, then 0x80|0x2C, giving E2 82 AC.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes UTF-8 into UTF-16. The lead byte gives the number of continuation bytes and the payload
// bits, and each continuation byte adds six more bits. A bad lead byte, a short or broken
// sequence, or a value above 0x10FFFF becomes one U+FFFD, and decoding resumes at the next byte,
// so a bad byte never swallows the valid text after it.
std::u16string FromUtf8(std::string_view in) {
  std::u16string out;
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    // extra is -1 for a byte that cannot start a sequence: a stray continuation byte, or 0xF8 and
    // above.
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    // For a multi-byte sequence, this requires the last continuation byte to lie inside the input.
    // The +1 for ASCII makes the test always pass in that case.
    bool valid = extra >= 0 && i + extra < in.size() + (extra == 0 ? 1 : 0);
    for (int k = 1; valid && k <= extra; ++k) {
      auto next = static_cast<unsigned char>(in[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (next & 0x3F);
    }
    if (!valid || c > 0x10FFFF) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    // A code point above the BMP becomes a surrogate pair. For example, U+1F600 minus 0x10000 is
    // 0xF600, which gives 0xD800+0x3D = 0xD83D, then 0xDC00+0x200 = 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += extra + 1;
  }
  return out;
}

// --- Calendar (days since 1970-01-01, proleptic Gregorian) ---

long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Counts days in years that start in March, so the leap day is the last day of the year. January
  // and February therefore belong to the previous year, which is why the year is decremented. Eras
  // of 400 years repeat exactly (146097 days), and the final subtraction puts day 0 at the epoch
  // named in the section heading.
  y -= m <= 2;
  // Floors the division for negative years, so yoe always falls in 0..399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: the month index (m-3 or m+9) goes through (153*i+2)/5. For
  // example, March 1 gives 0 and January 1 gives (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  // Days within the era: 365 per year, plus one leap day every 4 years, minus one per century. The
  // 400th-year leap day is covered by the era itself.
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Inverse of DaysFromCivil that also splits out the time of day. day and mon come out 1-based, but
// day_of_year is 0-based, which is why TimeDayOfYear adds 1.
MqlDateTime Civil(long long seconds) {
  // Floor division keeps the time of day in 0..86399 for instants before the epoch. For example,
  // -1 second gives days -1 and rest 86399, that is 23:59:59 of the previous day.
  long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  long long rest = seconds - days * 86400;
  long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Year within the era, correcting for the leap days already counted at the 4, 100 and 400-year
  // boundaries.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0) to February (11), inverting the 153/5 formula used in
  // DaysFromCivil.
  const unsigned mp = (5 * doy + 2) / 153;
  MqlDateTime t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.mon = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (t.mon <= 2));
  t.hour = static_cast<int>(rest / 3600);
  t.min = static_cast<int>(rest / 60 % 60);
  t.sec = static_cast<int>(rest % 60);
  // 0 is Sunday. Day 0 gives (0+11)%7 = 4. For day -1, the C++ remainder -1 becomes (-1+11)%7 = 3,
  // so the +11 keeps negative remainders in range.
  t.day_of_week = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  t.day_of_year = static_cast<int>(days - DaysFromCivil(t.year, 1, 1));
  return t;
}

// Formats a time like MQL's TimeToString, as "yyyy.mm.dd hh:mi[:ss]". TIME_DATE selects the date
// part, and TIME_MINUTES or TIME_SECONDS selects the time part. Seconds are shown whenever
// TIME_SECONDS is set, and a mode with none of these bits gives an empty string.
std::string TimeText(long long seconds, int mode) {
  MqlDateTime t = Civil(seconds);
  char date[32], time[32];
  std::snprintf(date, sizeof date, "%04d.%02d.%02d", t.year, t.mon, t.day);
  if (mode & TIME_SECONDS) {
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.hour, t.min, t.sec);
  } else {
    std::snprintf(time, sizeof time, "%02d:%02d", t.hour, t.min);
  }
  std::string out;
  if (mode & TIME_DATE) out = date;
  // The separating space is added only after a date, so time-only modes give just "hh:mi" or
  // "hh:mi:ss".
  if (mode & (TIME_MINUTES | TIME_SECONDS)) out += (out.empty() ? "" : " ") + std::string(time);
  return out;
}

// --- Chart helpers ---

bool CurrentChart(long chart_id) {
  // A chart id of 0 means the current chart; any other id is valid only if it equals the
  // terminal's own chart_id.
  if (chart_id == 0 || chart_id == Term().chart_id) return true;
  SetError(ERR_CHART_WRONG_ID);
  return false;
}

bool IsChartSymbol(const string& symbol) {
  // An empty symbol stands for the chart's own symbol; any other symbol is reported as unknown.
  if (symbol.u16().empty() || Utf8(symbol) == Term().symbol) return true;
  SetError(ERR_MARKET_UNKNOWN_SYMBOL);
  return false;
}

// Returns the bar that lies shift places back from the newest. bars is stored oldest first, so
// shift 0 maps to the last element. Only the chart's symbol and period (or PERIOD_CURRENT) have
// history; anything else, or a shift out of range, sets an error and returns null.
const Bar* BarAt(const string& symbol, int timeframe, int shift) {
  Terminal& t = Term();
  if (!IsChartSymbol(symbol)) return nullptr;
  if ((timeframe != PERIOD_CURRENT && timeframe != t.period) || shift < 0 ||
      shift >= static_cast<int>(t.bars.size())) {
    SetError(ERR_HISTORY_NOT_FOUND);
    return nullptr;
  }
  return &t.bars[t.bars.size() - 1 - shift];
}

// Number of time/price anchors each object type keeps. CreateObject pads or trims the given points
// to this count, so a triangle keeps three, while labels, buttons, edits and rectangle labels keep
// none.
int AnchorCount(ENUM_OBJECT type) {
  switch (type) {
    case OBJ_TREND:
    case OBJ_RECTANGLE:
      return 2;
    case OBJ_TRIANGLE:
      return 3;
    case OBJ_LABEL:
    case OBJ_BUTTON:
    case OBJ_EDIT:
    case OBJ_RECTANGLE_LABEL:
      return 0;
    default:
      return 1;
  }
}

// Used for the "type" field in ChartJson; any type without a case here is written as
// "OBJ_UNKNOWN".
const char* ObjectTypeName(ENUM_OBJECT type) {
  switch (type) {
    case OBJ_VLINE:
      return "OBJ_VLINE";
    case OBJ_HLINE:
      return "OBJ_HLINE";
    case OBJ_TREND:
      return "OBJ_TREND";
    case OBJ_RECTANGLE:
      return "OBJ_RECTANGLE";
    case OBJ_TRIANGLE:
      return "OBJ_TRIANGLE";
    case OBJ_TEXT:
      return "OBJ_TEXT";
    case OBJ_ARROW:
      return "OBJ_ARROW";
    case OBJ_LABEL:
      return "OBJ_LABEL";
    case OBJ_BUTTON:
      return "OBJ_BUTTON";
    case OBJ_EDIT:
      return "OBJ_EDIT";
    case OBJ_RECTANGLE_LABEL:
      return "OBJ_RECTANGLE_LABEL";
  }
  return "OBJ_UNKNOWN";
}

// Looks the object up by its UTF-8 name. A wrong chart sets ERR_CHART_WRONG_ID through
// CurrentChart, and a missing name sets ERR_OBJECT_DOES_NOT_EXIST.
ChartObject* FindObject(long chart_id, const string& name) {
  if (!CurrentChart(chart_id)) return nullptr;
  auto it = Term().objects.find(Utf8(name));
  if (it == Term().objects.end()) {
    SetError(ERR_OBJECT_DOES_NOT_EXIST);
    return nullptr;
  }
  return &it->second;
}

// Filter shared by ObjectsDeleteAll, ObjectsTotal and ObjectName. The name must start with prefix
// (an empty prefix matches every name), and a negative sub_window or type matches any value.
bool Matches(const ChartObject& object, const std::string& prefix, int sub_window, int type) {
  return object.name.compare(0, prefix.size(), prefix) == 0 &&
         (sub_window < 0 || object.window == sub_window) && (type < 0 || object.type == type);
}

// Mirrors Print, Alert and notifications to stdout, but only while echo is on. Flushing keeps
// these lines in order with the test framework's own output.
void Echo(const char* kind, const std::string& text) {
  Terminal& t = Term();
  if (!t.echo) return;
  std::printf("[%s %s] %s\n", t.program_name.c_str(), kind, text.c_str());
  std::fflush(stdout);
}

// A global variable name must be 1 to 63 UTF-16 units long; anything else sets
// ERR_INVALID_PARAMETER.
bool ValidGlobalName(const string& name) {
  if (!name.u16().empty() && name.u16().size() <= 63) return true;
  SetError(ERR_INVALID_PARAMETER);
  return false;
}

void JsonString(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

// 17 significant digits are enough for any double to read back as the same value.
std::string JsonNumber(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

// --- string --------------------------------------------------------------------------------------

string::string(const char* utf8) : text_(utf8 ? FromUtf8(utf8) : std::u16string()) {}
// A null pointer gives an empty string, just as the char* constructor does.
string::string(const char16_t* text) : text_(text ? text : u"") {}
string::string(std::u16string text) : text_(std::move(text)) {}

string operator+(const string& a, const string& b) { return string(a.u16() + b.u16()); }

// Builds an MQL string from a u"..."_mql literal. Taking the explicit length keeps any embedded
// zero units.
string operator""_mql(const char16_t* text, std::size_t length) {
  return string(std::u16string(text, length));
}

std::string Utf8(const string& text) { return Utf8(std::u16string_view(text.u16())); }

std::string Utf8(const std::u16string& text) { return Utf8(std::u16string_view(text)); }

// Encodes UTF-16 as UTF-8. A high surrogate followed by a low one forms a single code point, and
// any unpaired surrogate becomes U+FFFD, so the output is well-formed UTF-8.
std::string Utf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      // For example, 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// GoogleTest's value printer finds this overload through argument-dependent lookup, so failed
// expectations show an mql::string as quoted UTF-8.
void PrintTo(const string& text, std::ostream* out) { *out << '"' << Utf8(text) << '"'; }

// Called when an Array index fails its check. Builds the MQL-style message "array out of range in
// 'file' (line,column)" from the caller's source location, keeps only the file's base name, and
// throws CriticalError.
void ArrayOutOfRange(const Index& index) {
  std::string file = index.where.file_name();
  std::size_t slash = file.find_last_of("/\\");
  if (slash != std::string::npos) file = file.substr(slash + 1);
  throw CriticalError("array out of range in '" + file + "' (" +
                      std::to_string(index.where.line()) + "," +
                      std::to_string(index.where.column()) + ")");
}

// Length is counted in UTF-16 units, so a character outside the BMP counts as 2.
int StringLen(const string& text) { return static_cast<int>(text.u16().size()); }

// A start position outside the text gives an empty string, and the length is clipped to what
// remains after the start.
string StringSubstr(const string& text, int start_pos, int length) {
  const std::u16string& s = text.u16();
  int size = static_cast<int>(s.size());
  if (start_pos < 0 || start_pos >= size) return string();
#ifdef __MQL5__
  if (length == 0) return string();
  if (length < 0) length = size - start_pos;
#else
  if (length <= 0) length = size - start_pos;
#endif
  return string(s.substr(start_pos, std::min(length, size - start_pos)));
}

// An empty needle returns -1. A negative start is treated as 0, and a start past the end finds
// nothing.
int StringFind(const string& text, const string& match, int start_pos) {
  if (match.u16().empty()) return -1;
  if (start_pos < 0) start_pos = 0;
  std::size_t at = text.u16().find(match.u16(), static_cast<std::size_t>(start_pos));
  return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

// Replaces every occurrence from left to right and returns how many were replaced. An empty find
// string returns -1 and leaves the text unchanged.
int StringReplace(string& text, const string& find, const string& replacement) {
  const std::u16string& f = find.u16();
  if (f.empty()) return -1;
  std::u16string& s = text.u16();
  int count = 0;
  std::size_t at = 0;
  while ((at = s.find(f, at)) != std::u16string::npos) {
    s.replace(at, f.size(), replacement.u16());
    // The search resumes after the inserted text, so a replacement that contains the find string
    // is not replaced again. For example, "aa" with "a"→"aa" gives "aaaa" and a count of 2.
    at += replacement.u16().size();
    ++count;
  }
  return count;
}

// A negative length fails. A fill character of 0 gives an empty string whatever new_len is, since
// a 0 ends an MQL string.
bool StringInit(string& text, int new_len, ushort character) {
  if (new_len < 0) return false;
  text.u16().assign(character == 0 ? 0 : static_cast<std::size_t>(new_len),
                    static_cast<char16_t>(character));
  return true;
}

// An out-of-range position sets ERR_STRING_OUT_OF_BOUNDS and returns 0.
ushort StringGetCharacter(const string& text, int pos) {
  if (pos < 0 || pos >= StringLen(text)) {
    SetError(ERR_STRING_OUT_OF_BOUNDS);
    return 0;
  }
  return text.u16()[pos];
}

// pos may equal the length, which appends one character, and writing 0 truncates the text at pos.
// For example, "abc" with pos 3 and 'd' gives "abcd", while pos 1 and 0 gives "a".
bool StringSetCharacter(string& text, int pos, ushort character) {
  std::u16string& s = text.u16();
  if (pos < 0 || pos > static_cast<int>(s.size())) {
    SetError(ERR_STRING_OUT_OF_BOUNDS);
    return false;
  }
  if (character == 0) {
    s.resize(pos);  // a 0 ends the string there
  } else if (pos == static_cast<int>(s.size())) {
    s += static_cast<char16_t>(character);
  } else {
    s[pos] = static_cast<char16_t>(character);
  }
  return true;
}

namespace {

// Case mapping covers ASCII, the Latin-1 letters (skipping the multiplication and division signs
// at 0xD7 and 0xF7) and the basic Cyrillic block; all other characters are returned unchanged.
// Lower-case letters in 0x450..0x45F move 0x50 down, to 0x400..0x40F.
char16_t Upper(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7) ||
      (c >= 0x430 && c <= 0x44F))
    return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}
char16_t Lower(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) ||
      (c >= 0x410 && c <= 0x42F))
    return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}
// Only space, tab, LF and CR count as blanks for trimming; other whitespace, such as a form feed,
// is kept.
bool Blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

}  // namespace

// Always reports success; the text is changed in place.
bool StringToUpper(string& text) {
  for (char16_t& c : text.u16()) c = Upper(c);
  return true;
}

bool StringToLower(string& text) {
  for (char16_t& c : text.u16()) c = Lower(c);
  return true;
}

#ifdef __MQL5__
// MQL5 form: trims in place and returns the number of units removed.
int StringTrimLeft(string& text) {
  std::u16string& s = text.u16();
  std::size_t n = 0;
  while (n < s.size() && Blank(s[n])) ++n;
  s.erase(0, n);
  return static_cast<int>(n);
}
int StringTrimRight(string& text) {
  std::u16string& s = text.u16();
  std::size_t n = 0;
  while (n < s.size() && Blank(s[s.size() - 1 - n])) ++n;
  s.resize(s.size() - n);
  return static_cast<int>(n);
}
#else
// MQL4 form: returns a trimmed copy and leaves the argument untouched.
string StringTrimLeft(const string& text) {
  const std::u16string& s = text.u16();
  std::size_t n = 0;
  while (n < s.size() && Blank(s[n])) ++n;
  return string(s.substr(n));
}
string StringTrimRight(const string& text) {
  const std::u16string& s = text.u16();
  std::size_t n = s.size();
  while (n > 0 && Blank(s[n - 1])) --n;
  return string(s.substr(0, n));
}
#endif

// Splits on every separator and keeps empty parts. For example, "a,,b" gives 3 parts ("a", "",
// "b") and "a," gives 2 ("a", ""). Empty text gives 0 parts and empties result. If result cannot
// be resized to n elements, the return value is -1.
int StringSplit(const string& text, ushort separator, Array<string>& result) {
  const std::u16string& s = text.u16();
  if (s.empty()) {
    result.Resize(0, 0);
    return 0;
  }
  std::vector<std::u16string> parts;
  std::size_t begin = 0;
  // Looping up to s.size() inclusive closes the last part at the end of the text.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == separator) {
      parts.push_back(s.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  int n = static_cast<int>(parts.size());
  if (result.Resize(n, 0) != n) return -1;
  for (int i = 0; i < n; ++i) result[i] = string(parts[i]);
  return n;
}

// Pads on the left with fill_symbol up to str_len units; a longer number is never cut. For
// example, 42 with 5 and '0' gives "00042".
string IntegerToString(long number, int str_len, ushort fill_symbol) {
  std::u16string digits = FromUtf8(std::to_string(number));
  if (static_cast<int>(digits.size()) < str_len) {
    digits.insert(0, str_len - digits.size(), static_cast<char16_t>(fill_symbol));
  }
  return string(std::move(digits));
}

// digits 0..16 gives fixed notation, and -16..-1 gives scientific notation with -digits decimals
// (1234.5 with -2 gives "1.23e+03"). Any other value falls back to 8 decimals. The 400-byte buffer
// holds even the widest fixed-notation output of a double.
string DoubleToString(double value, int digits) {
  char text[400];
  if (digits >= 0 && digits <= 16) {
    std::snprintf(text, sizeof text, "%.*f", digits, value);
  } else if (digits >= -16 && digits <= -1) {
    std::snprintf(text, sizeof text, "%.*e", -digits, value);
  } else {
    std::snprintf(text, sizeof text, "%.8f", value);
  }
  return string(text);
}

// TimeText returns UTF-8, which is converted to an MQL string here.
string TimeToString(datetime value, int mode) { return string(TimeText(value, mode).c_str()); }

// Skips leading blanks and one '+', then reads decimal digits with from_chars, stopping at the
// first other character. So "  +12ab" gives 12, and text without a leading number gives 0, because
// from_chars leaves value untouched on failure.
long StringToInteger(const string& text) {
  std::string s = Utf8(text);
  std::size_t i = s.find_first_not_of(" \t\r\n");
  if (i == std::string::npos) return 0;
  if (s[i] == '+') ++i;
  long value = 0;
  std::from_chars(s.data() + i, s.data() + s.size(), value);
  return value;
}

// Same steps as StringToInteger, but for a double. from_chars reads both plain and exponent forms,
// so " 1.5e2x" gives 150.
double StringToDouble(const string& text) {
  std::string s = Utf8(text);
  std::size_t i = s.find_first_not_of(" \t\r\n");
  if (i == std::string::npos) return 0;
  if (s[i] == '+') ++i;
  double value = 0;
  std::from_chars(s.data() + i, s.data() + s.size(), value);
  return value;
}

// Reads "yyyy.mm.dd", optionally followed by " hh:mi[:ss]". Fewer than three date fields give 0.
// Missing time fields stay 0, so a date on its own gives midnight of that day.
datetime StringToTime(const string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  int fields = std::sscanf(Utf8(text).c_str(), "%d.%d.%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec);
  if (fields < 3) return 0;
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec;
}

// --- Print and StringFormat ----------------------------------------------------------------------

namespace internal {

// How Print shows a double: at most 16 significant digits with trailing zeros dropped, switching
// to exponent form with a capital E for very large or small values. For example, 0.1 prints as
// "0.1".
std::string NumberText(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.16G", value);
  return text;
}

namespace {

// How Print shows each argument kind: text as it is, integers in decimal, doubles through
// NumberText, bools as true or false, and datetimes as a date with seconds.
std::string ArgText(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::kText:
      return a.text;
    case FormatArg::kSigned:
      return std::to_string(a.i);
    case FormatArg::kUnsigned:
      return std::to_string(a.u);
    case FormatArg::kDouble:
      return NumberText(a.d);
    case FormatArg::kBool:
      return a.i ? "true" : "false";
    case FormatArg::kTime:
      return TimeText(a.i, TIME_DATE | TIME_SECONDS);
  }
  return "";
}

// Converts any argument for the integer conversions. Doubles are truncated toward zero and text is
// parsed like StringToInteger, so "%d" of 2.9 prints 2.
long long AsSigned(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::kDouble:
      return static_cast<long long>(a.d);
    case FormatArg::kText:
      return StringToInteger(string(a.text.c_str()));
    default:
      return a.i;
  }
}

// Converts any argument for the floating-point conversions; text is parsed through StringToDouble.
double AsDouble(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::kDouble:
      return a.d;
    case FormatArg::kUnsigned:
      return static_cast<double>(a.u);
    case FormatArg::kText:
      return StringToDouble(string(a.text.c_str()));
    default:
      return static_cast<double>(a.i);
  }
}

}  // namespace

// Print joins its arguments with no separator.
std::string PrintText(const std::vector<FormatArg>& args) {
  std::string out;
  for (const FormatArg& a : args) out += ArgText(a);
  return out;
}

// Implements MQL's StringFormat. Each % spec is rebuilt as a C printf spec and applied to the next
// argument, converted to the type the conversion letter needs, so an argument's own C++ type never
// reaches printf directly. A missing argument formats as 0 or as empty text, and extra arguments
// are ignored.
std::string Format(const string& format_text, const std::vector<FormatArg>& args) {
  std::string format = Utf8(format_text);
  std::string out;
  std::size_t next = 0;
  // Hands out arguments in order, one for each conversion and one for each '*'; once they run out
  // it returns null.
  auto take = [&]() -> const FormatArg* { return next < args.size() ? &args[next++] : nullptr; };
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // start remembers where the '%' was, so an incomplete or unknown spec can be copied out
    // exactly as written.
    std::size_t start = i++;
    if (i < format.size() && format[i] == '%') {
      out += '%';
      continue;
    }
    std::string spec = "%";
    // Flags are copied into the printf spec as given.
    while (i < format.size() && std::string("-+ 0#").find(format[i]) != std::string::npos) {
      spec += format[i++];
    }
    // Reads a width or a precision: either digits copied as given, or '*', which takes the next
    // argument as the number. For example, "%*d" with 5 and 42 becomes "%5lld" and prints "   42".
    auto number = [&]() {
      if (i < format.size() && format[i] == '*') {
        const FormatArg* a = take();
        spec += std::to_string(a ? AsSigned(*a) : 0);
        ++i;
        return;
      }
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') spec += format[i++];
    };
    number();
    if (i < format.size() && format[i] == '.') {
      spec += format[i++];
      number();
    }
    // Length modifiers: h, l, ll, I32, I64 (MQL's); the argument's own type decides.
    while (i < format.size() && std::string("hlLqI3264").find(format[i]) != std::string::npos) {
      ++i;
    }
    // A spec cut off by the end of the format is copied through unchanged, so "100%" stays "100%".
    if (i >= format.size()) {
      out += format.substr(start);
      break;
    }
    char type = format[i];
    const FormatArg* a = take();
    char text[512];
    switch (type) {
      case 'd':
      case 'i':
        // Integers are always passed as long long with "ll", so flags and width behave as they do
        // in C.
        std::snprintf(text, sizeof text, (spec + "lld").c_str(), a ? AsSigned(*a) : 0LL);
        out += text;
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        // Unsigned, octal and hex conversions print the two's-complement bits of the signed value,
        // so "%x" of -1 gives ffffffffffffffff.
        std::snprintf(text, sizeof text, (spec + "ll" + type).c_str(),
                      static_cast<unsigned long long>(a ? AsSigned(*a) : 0));
        out += text;
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        // Doubles keep their flags, width and precision; for example, "%.2f" of 3.14159 gives
        // 3.14.
        std::snprintf(text, sizeof text, (spec + type).c_str(), a ? AsDouble(*a) : 0.0);
        out += text;
        break;
      case 'c':
      case 'C':
        // %c writes the argument as one code point in UTF-8 and ignores width and flags.
        AppendUtf8(out, static_cast<char32_t>(a ? AsSigned(*a) : 0));
        break;
      case 's':
      case 'S': {
        // %s accepts any argument and shows it as Print would, so "%s" of 1.5 gives "1.5".
        std::string value = a ? ArgText(*a) : "";
        std::snprintf(text, sizeof text, (spec + "s").c_str(), value.c_str());
        // The 512-byte buffer would cut long text, so from 400 bytes on the raw value is used
        // instead, and width and precision are dropped.
        out += value.size() < 400 ? std::string(text) : value;
        break;
      }
      default:
        // An unknown conversion letter is copied as written, and the argument index steps back so
        // the next conversion reuses the argument just taken.
        out += format.substr(start, i - start + 1);
        --next;
        break;
    }
  }
  return out;
}

// Print output is echoed only while echo is on, but it is always recorded in prints for tests to
// inspect.
void Log(std::string text) {
  Echo("Print", text);
  Term().prints.push_back(std::move(text));
}

// Alert output follows the same rule as Print but is recorded in alerts.
void LogAlert(std::string text) {
  Echo("Alert", text);
  Term().alerts.push_back(std::move(text));
}

// Replaces the chart comment rather than appending to it.
void SetComment(std::string text) { Term().comment = std::move(text); }

}  // namespace internal

// Fails when notifications are disabled, or when the text is empty or longer than 255 UTF-16
// units. On success the text is echoed and recorded in notifications.
bool SendNotification(const string& text) {
  Terminal& t = Term();
  if (!t.notifications_enabled || text.u16().size() > 255 || text.u16().empty()) {
    t.last_error = 4250;  // ERR_NOTIFICATION_SEND_FAILED
    return false;
  }
  Echo("SendNotification", Utf8(text));
  t.notifications.push_back(Utf8(text));
  return true;
}

// Always succeeds; the file name is only recorded in sounds.
bool PlaySound(const string& filename) {
  Term().sounds.push_back(Utf8(filename));
  return true;
}

// When mail is enabled, records the subject and body in mails; otherwise it sets the error code
// and fails.
bool SendMail(const string& subject, const string& some_text) {
  Terminal& t = Term();
  if (!t.mail_enabled) {
    t.last_error = 4061;  // ERR_SEND_MAIL_ERROR (MQL4); MQL5 reports it in the journal
    return false;
  }
  t.mails.push_back({Utf8(subject), Utf8(some_text)});
  return true;
}

// --- Math ----------------------------------------------------------------------------------------

#ifdef __MQL4__
double MathMax(double a, double b) { return a > b ? a : b; }
double MathMin(double a, double b) { return a < b ? a : b; }
#endif
// std::round rounds halves away from zero, so -2.5 gives -3.
double MathRound(double value) { return std::round(value); }
double MathFloor(double value) { return std::floor(value); }
double MathCeil(double value) { return std::ceil(value); }
double MathPow(double base, double exponent) { return std::pow(base, exponent); }
double MathSqrt(double value) { return std::sqrt(value); }
// Returns false for NaN and for both infinities.
bool MathIsValidNumber(double value) { return std::isfinite(value); }
// digits is clamped to 0..8 before scaling. For example, 1.2345678 with 3 gives
// round(1234.5678)/1000 = 1.235, and 12 digits behave as 8.
double NormalizeDouble(double value, int digits) {
  digits = std::clamp(digits, 0, 8);
  double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;
}
// The sign of the result follows value, as with C's fmod, so -7 mod 3 is -1.
double MathMod(double value, double value2) { return std::fmod(value, value2); }

// --- Time ----------------------------------------------------------------------------------------

datetime TimeGMT() { return Term().Utc(); }
// Local time is UTC plus local_offset_seconds; TimeGMTOffset reports that offset with the opposite
// sign.
datetime TimeLocal() { return Term().Utc() + Term().local_offset_seconds; }
// While quotes are frozen, TimeCurrent stays at the time FreezeQuotes captured, while
// TimeTradeServer keeps running.
datetime TimeCurrent() {
  return Term().quotes_frozen ? Term().last_quote_time : Term().ServerTime();
}
datetime TimeCurrent(MqlDateTime& dt_struct) {
  datetime now = TimeCurrent();
  TimeToStruct(now, dt_struct);
  return now;
}
#ifdef __MQL5__
datetime TimeTradeServer() { return Term().ServerTime(); }
datetime TimeTradeServer(MqlDateTime& dt_struct) {
  datetime now = TimeTradeServer();
  TimeToStruct(now, dt_struct);
  return now;
}
// Milliseconds since tick_origin_ms on the simulated clock. Reset puts the origin one hour before
// the start, so the first reading is 3600000.
ulong GetTickCount64() { return static_cast<ulong>(Term().utc_ms - Term().tick_origin_ms); }
#endif
// GMT minus local time, so an offset of +3600 seconds gives -3600.
int TimeGMTOffset() { return static_cast<int>(-Term().local_offset_seconds); }
// Daylight saving is not modelled, so this is always 0.
int TimeDaylightSavings() { return 0; }
// Same count as GetTickCount64, truncated to 32 bits.
uint GetTickCount() { return static_cast<uint>(Term().utc_ms - Term().tick_origin_ms); }

// Advances the simulated clock by the full amount, but waits in real time for at most
// real_sleep_limit_ms, so a long Sleep does not slow the tests. The on_sleep hook then runs with
// the requested duration.
void Sleep(int milliseconds) {
  Terminal& t = Term();
  // The terminal ignores Sleep in indicators: they run on its interface thread.
  if (milliseconds <= 0 || t.program_type == ProgramType::kIndicator) return;
  // The clock moves before the hook runs, so on_sleep already sees the new time.
  t.AdvanceMs(milliseconds);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::min(milliseconds, t.real_sleep_limit_ms)));
  if (t.on_sleep) t.on_sleep(milliseconds);
}

bool TimeToStruct(datetime value, MqlDateTime& dt_struct) {
  // Always succeeds; every datetime converts.
  dt_struct = Civil(value);
  return true;
}

// Inverse of TimeToStruct. day_of_week and day_of_year are ignored, and out-of-range fields simply
// add up, so hour 25 moves the result into the next day.
datetime StructToTime(const MqlDateTime& t) {
  return DaysFromCivil(t.year, t.mon, t.day) * 86400 + t.hour * 3600 + t.min * 60 + t.sec;
}

#ifdef __MQL4__
int TimeDayOfWeek(datetime date) { return Civil(date).day_of_week; }
// Civil counts day_of_year from 0, while MQL4 counts from 1.
int TimeDayOfYear(datetime date) { return Civil(date).day_of_year + 1; }
int TimeDay(datetime date) { return Civil(date).day; }
int TimeMonth(datetime date) { return Civil(date).mon; }
int TimeYear(datetime date) { return Civil(date).year; }
int TimeHour(datetime date) { return Civil(date).hour; }
int TimeMinute(datetime date) { return Civil(date).min; }
int TimeSeconds(datetime date) { return Civil(date).sec; }
// Both read TimeCurrent, so they follow frozen quotes.
int DayOfWeek() { return TimeDayOfWeek(TimeCurrent()); }
int Hour() { return TimeHour(TimeCurrent()); }
#endif

// --- Chart and symbol ----------------------------------------------------------------------------

string Symbol() { return string(Term().symbol.c_str()); }
#ifdef __MQL5__
ENUM_TIMEFRAMES Period() { return Term().period; }
int Digits() { return Term().digits; }
// The point size is 10 to the power of -digits, so 5 digits gives 0.00001.
double Point() { return Term().PointSize(); }
#else
int Period() { return Term().period; }
// In MQL4, Digits and Point are variables. They are modelled as objects that read the terminal on
// every conversion, so they follow later changes to digits.
DigitsValue::operator int() const { return Term().digits; }
PointValue::operator double() const { return Term().PointSize(); }
#endif

// Does not switch immediately: the request is queued for ApplySymbolPeriod. An empty symbol means
// the current one. While known_symbols is empty every symbol is accepted; otherwise an unknown
// symbol fails. Chart 0 is stored as the current chart's id.
bool ChartSetSymbolPeriod(long chart_id, const string& symbol, Timeframe period) {
  Terminal& t = Term();
  const std::string name = Utf8(symbol).empty() ? t.symbol : Utf8(symbol);
  if (!t.known_symbols.empty() && t.known_symbols.count(name) == 0) {
    t.last_error = 4301;  // ERR_MARKET_UNKNOWN_SYMBOL
    return false;
  }
  t.symbol_period_requests.push_back(
      {chart_id == 0 ? t.chart_id : chart_id, name, static_cast<int>(period)});
  return true;
}

// Applies this chart's queued requests in order, so the last one wins, and a PERIOD_CURRENT
// request changes only the symbol. Requests for other charts are discarded, but the returned count
// includes them.
int Terminal::ApplySymbolPeriod() {
  const int n = static_cast<int>(symbol_period_requests.size());
  for (const SymbolPeriodRequest& request : symbol_period_requests) {
    if (request.chart_id != chart_id) continue;
    symbol = request.symbol;
    if (request.period != PERIOD_CURRENT) period = static_cast<ENUM_TIMEFRAMES>(request.period);
  }
  symbol_period_requests.clear();
  return n;
}

// An unknown timeframe gives 0.
int PeriodSeconds(Timeframe period) {
  return Term().PeriodSecondsOf(static_cast<ENUM_TIMEFRAMES>(period));
}

long ChartID() { return Term().chart_id; }

namespace {
// These properties come from the chart window's size; setting them fails with
// ERR_CHART_WRONG_PROPERTY.
bool ReadOnly(ChartIntegerId prop) {
  return prop == CHART_WIDTH_IN_BARS || prop == CHART_VISIBLE_BARS ||
         prop == CHART_FIRST_VISIBLE_BAR || prop == CHART_WIDTH_IN_PIXELS;
}
}  // namespace

// Returns 0 both for an unset property and on failure; the bool overload tells the two apart.
long ChartGetInteger(long chart_id, ChartIntegerId prop_id, int sub_window) {
  long value = 0;
  ChartGetInteger(chart_id, prop_id, sub_window, value);
  return value;
}

// sub_window is ignored because properties are kept per chart. An unset property reads as 0.
bool ChartGetInteger(long chart_id, ChartIntegerId prop_id, int /*sub_window*/, long& long_var) {
  if (!CurrentChart(chart_id)) return false;
  auto it = Term().chart_integers.find(prop_id);
  long_var = it == Term().chart_integers.end() ? 0 : static_cast<long>(it->second);
  return true;
}

bool ChartSetInteger(long chart_id, ChartIntegerId prop_id, long value) {
  return ChartSetInteger(chart_id, prop_id, 0, value);
}

bool ChartSetInteger(long chart_id, ChartIntegerId prop_id, int /*sub_window*/, long value) {
  if (!CurrentChart(chart_id)) return false;
  if (ReadOnly(prop_id)) {
    SetError(ERR_CHART_WRONG_PROPERTY);
    return false;
  }
  // Any property that is not read-only is accepted and stored, even one nothing else reads.
  Term().chart_integers[prop_id] = value;
  return true;
}

double ChartGetDouble(long chart_id, ChartDoubleId prop_id, int sub_window) {
  double value = 0;
  ChartGetDouble(chart_id, prop_id, sub_window, value);
  return value;
}

// As with the integers, an unset double reads as 0.
bool ChartGetDouble(long chart_id, ChartDoubleId prop_id, int /*sub_window*/, double& double_var) {
  if (!CurrentChart(chart_id)) return false;
  auto it = Term().chart_doubles.find(prop_id);
  double_var = it == Term().chart_doubles.end() ? 0.0 : it->second;
  return true;
}

bool ChartSetDouble(long chart_id, ChartDoubleId prop_id, double value) {
  if (!CurrentChart(chart_id)) return false;
  // The visible price range is computed by MakeBars from the bars, so it cannot be set.
  if (prop_id == CHART_PRICE_MIN || prop_id == CHART_PRICE_MAX) {
    SetError(ERR_CHART_WRONG_PROPERTY);
    return false;
  }
  Term().chart_doubles[prop_id] = value;
  return true;
}

void ChartRedraw(long chart_id) {
  // Only counts redraws, so tests can check that a program asked for one.
  if (CurrentChart(chart_id)) ++Term().redraw_count;
}

// The i* series functions all go through BarAt. On failure they return 0 and leave BarAt's error
// code set.
datetime iTime(const string& symbol, Timeframe timeframe, int shift) {
  const Bar* bar = BarAt(symbol, timeframe, shift);
  return bar ? bar->time : datetime();
}
double iOpen(const string& symbol, Timeframe timeframe, int shift) {
  const Bar* bar = BarAt(symbol, timeframe, shift);
  return bar ? bar->open : 0;
}
double iHigh(const string& symbol, Timeframe timeframe, int shift) {
  const Bar* bar = BarAt(symbol, timeframe, shift);
  return bar ? bar->high : 0;
}
double iLow(const string& symbol, Timeframe timeframe, int shift) {
  const Bar* bar = BarAt(symbol, timeframe, shift);
  return bar ? bar->low : 0;
}
double iClose(const string& symbol, Timeframe timeframe, int shift) {
  const Bar* bar = BarAt(symbol, timeframe, shift);
  return bar ? bar->close : 0;
}
// An unknown symbol sets ERR_MARKET_UNKNOWN_SYMBOL, but another timeframe just gives 0 without
// setting any error.
int iBars(const string& symbol, Timeframe timeframe) {
  if (!IsChartSymbol(symbol)) return 0;
  if (timeframe != PERIOD_CURRENT && timeframe != Term().period) return 0;
  return static_cast<int>(Term().bars.size());
}
#ifdef __MQL5__
int Bars(const string& symbol, ENUM_TIMEFRAMES timeframe) { return iBars(symbol, timeframe); }
#else
// MQL4's Bars works both as a variable and as a function; this object serves both uses.
BarsValue::operator int() const { return static_cast<int>(Term().bars.size()); }
int BarsValue::operator()(const string& symbol, int timeframe) const {
  return iBars(symbol, timeframe);
}
#endif

double SymbolInfoDouble(const string& name, ENUM_SYMBOL_INFO_DOUBLE prop_id) {
  double value = 0;
  SymbolInfoDouble(name, prop_id, value);
  return value;
}

// Only bid, ask and point are modelled; any other property sets ERR_INVALID_PARAMETER.
bool SymbolInfoDouble(const string& name, ENUM_SYMBOL_INFO_DOUBLE prop_id, double& double_var) {
  if (!IsChartSymbol(name)) return false;
  switch (prop_id) {
    case SYMBOL_BID:
      double_var = Term().bid;
      return true;
    case SYMBOL_ASK:
      double_var = Term().ask;
      return true;
    case SYMBOL_POINT:
      double_var = Term().PointSize();
      return true;
  }
  SetError(ERR_INVALID_PARAMETER);
  return false;
}

long SymbolInfoInteger(const string& name, ENUM_SYMBOL_INFO_INTEGER prop_id) {
  long value = 0;
  SymbolInfoInteger(name, prop_id, value);
  return value;
}

bool SymbolInfoInteger(const string& name, ENUM_SYMBOL_INFO_INTEGER prop_id, long& long_var) {
  if (!IsChartSymbol(name)) return false;
  switch (prop_id) {
    case SYMBOL_DIGITS:
      long_var = Term().digits;
      return true;
    case SYMBOL_SPREAD:
      // Spread in points, computed from the current quotes. MakeBars puts ask 10 points above bid,
      // so this gives 10 unless a test changes the quotes.
      long_var = std::lround((Term().ask - Term().bid) / Term().PointSize());
      return true;
  }
  SetError(ERR_INVALID_PARAMETER);
  return false;
}

// --- Objects -------------------------------------------------------------------------------------

namespace internal {

// Shared by the MQL4 and MQL5 forms of ObjectCreate. Checks the chart, the sub-window (0 up to
// windows-1) and that the name is not empty. It then stores a new object whose anchor list is
// padded with zeros or trimmed to AnchorCount, so an OBJ_TREND given three points keeps only the
// first two.
bool CreateObject(long chart_id, const string& name, ENUM_OBJECT type, int sub_window,
                  std::vector<std::pair<long long, double>> points) {
  Terminal& t = Term();
  if (!CurrentChart(chart_id)) return false;
  if (sub_window < 0 || sub_window >= t.windows) {
    SetError(ERR_NO_SPECIFIED_SUBWINDOW);
    return false;
  }
  if (name.u16().empty()) {
    SetError(ERR_INVALID_PARAMETER);
    return false;
  }
  std::string key = Utf8(name);
  auto it = t.objects.find(key);
  // An existing name is handled differently per version. MQL5 moves only the anchors both lists
  // have and keeps the type, window and properties; MQL4 fails with ERR_OBJECT_ALREADY_EXISTS.
  if (it != t.objects.end()) {
#ifdef __MQL5__
    // "If an object has already been created, an attempt is made to change its coordinates."
    ChartObject& object = it->second;
    for (std::size_t k = 0; k < object.points.size() && k < points.size(); ++k) {
      object.points[k] = points[k];
    }
    return true;
#else
    SetError(ERR_OBJECT_ALREADY_EXISTS);
    return false;
#endif
  }
  ChartObject object;
  object.name = key;
  object.type = type;
  object.window = sub_window;
  points.resize(static_cast<std::size_t>(AnchorCount(type)), {0, 0.0});
  object.points = std::move(points);
  t.objects.emplace(key, std::move(object));
  return true;
}

}  // namespace internal

// FindObject sets the error for a wrong chart or a missing name.
bool ObjectDelete(long chart_id, const string& name) {
  if (FindObject(chart_id, name) == nullptr) return false;
  Term().objects.erase(Utf8(name));
  return true;
}

// Returns the object's sub-window, or -1 when it is not found.
int ObjectFind(long chart_id, const string& name) {
  const ChartObject* object = FindObject(chart_id, name);
  return object ? object->window : -1;
}

// Deletes the objects whose names start with prefix and that match sub_window and type (negative
// values match anything), and returns how many were deleted. Taking the iterator returned by erase
// keeps the loop valid.
int ObjectsDeleteAll(long chart_id, const string& prefix, int sub_window, int object_type) {
  if (!CurrentChart(chart_id)) return 0;
  std::string p = Utf8(prefix);
  int deleted = 0;
  for (auto it = Term().objects.begin(); it != Term().objects.end();) {
    if (Matches(it->second, p, sub_window, object_type)) {
      it = Term().objects.erase(it);
      ++deleted;
    } else {
      ++it;
    }
  }
  return deleted;
}

// This form has no prefix; the empty prefix matches every name.
int ObjectsDeleteAll(long chart_id, int sub_window, int object_type) {
  return ObjectsDeleteAll(chart_id, string(), sub_window, object_type);
}

// A wrong chart gives 0 and sets ERR_CHART_WRONG_ID.
int ObjectsTotal(long chart_id, int sub_window, int type) {
  if (!CurrentChart(chart_id)) return 0;
  int n = 0;
  for (const auto& [name, object] : Term().objects) n += Matches(object, "", sub_window, type);
  return n;
}

// pos counts only the matching objects, in the order the objects container iterates. A pos past
// the last match sets ERR_INVALID_PARAMETER and returns an empty name.
string ObjectName(long chart_id, int pos, int sub_window, int type) {
  if (!CurrentChart(chart_id)) return string();
  for (const auto& [name, object] : Term().objects) {
    if (Matches(object, "", sub_window, type) && pos-- == 0) return string(name.c_str());
  }
  SetError(ERR_INVALID_PARAMETER);
  return string();
}

// point_index must name an existing anchor, so objects without anchors, such as labels, cannot be
// moved this way.
bool ObjectMove(long chart_id, const string& name, int point_index, datetime time, double price) {
  ChartObject* object = FindObject(chart_id, name);
  if (object == nullptr) return false;
  if (point_index < 0 || point_index >= static_cast<int>(object->points.size())) {
    SetError(ERR_INVALID_PARAMETER);
    return false;
  }
  object->points[point_index] = {time, price};
  return true;
}

#ifdef __MQL4__
// Passes all three points; CreateObject keeps only as many as the type has anchors.
bool ObjectCreate(const string& name, ENUM_OBJECT type, int sub_window, datetime time1,
                  double price1, datetime time2, double price2, datetime time3, double price3) {
  return internal::CreateObject(0, name, type, sub_window,
                                {{time1, price1}, {time2, price2}, {time3, price3}});
}
bool ObjectDelete(const string& name) { return ObjectDelete(0, name); }
int ObjectFind(const string& name) { return ObjectFind(0, name); }
// Counts objects across all sub-windows.
int ObjectsTotal(int type) { return ObjectsTotal(0, -1, type); }
string ObjectName(int index) { return ObjectName(0, index); }
#endif

bool ObjectSetInteger(long chart_id, const string& name, ObjectIntegerId prop_id, long value) {
  return ObjectSetInteger(chart_id, name, prop_id, 0, value);
}

// OBJPROP_TIME writes into the anchor list, with the modifier choosing the anchor, and
// OBJPROP_TYPE cannot be changed. Every other property is stored under its (property, modifier)
// pair, so each modifier holds a separate value.
bool ObjectSetInteger(long chart_id, const string& name, ObjectIntegerId prop_id, int prop_modifier,
                      long value) {
  ChartObject* object = FindObject(chart_id, name);
  if (object == nullptr) return false;
  if (prop_id == OBJPROP_TYPE) {
    SetError(ERR_INVALID_PARAMETER);
    return false;
  }
  if (prop_id == OBJPROP_TIME) {
    if (prop_modifier < 0 || prop_modifier >= static_cast<int>(object->points.size())) {
      SetError(ERR_INVALID_PARAMETER);
      return false;
    }
    object->points[prop_modifier].first = value;
    return true;
  }
  object->integers[{prop_id, prop_modifier}] = value;
  return true;
}

bool ObjectSetDouble(long chart_id, const string& name, ObjectDoubleId prop_id, double value) {
  return ObjectSetDouble(chart_id, name, prop_id, 0, value);
}

// OBJPROP_PRICE is the price of the anchor chosen by the modifier, mirroring OBJPROP_TIME for
// integers.
bool ObjectSetDouble(long chart_id, const string& name, ObjectDoubleId prop_id, int prop_modifier,
                     double value) {
  ChartObject* object = FindObject(chart_id, name);
  if (object == nullptr) return false;
  if (prop_id == OBJPROP_PRICE) {
    if (prop_modifier < 0 || prop_modifier >= static_cast<int>(object->points.size())) {
      SetError(ERR_INVALID_PARAMETER);
      return false;
    }
    object->points[prop_modifier].second = value;
    return true;
  }
  object->doubles[{prop_id, prop_modifier}] = value;
  return true;
}

bool ObjectSetString(long chart_id, const string& name, ObjectStringId prop_id,
                     const string& value) {
  return ObjectSetString(chart_id, name, prop_id, 0, value);
}

bool ObjectSetString(long chart_id, const string& name, ObjectStringId prop_id, int prop_modifier,
                     const string& value) {
  ChartObject* object = FindObject(chart_id, name);
  if (object == nullptr) return false;
  if (prop_id == OBJPROP_NAME) {
    SetError(ERR_INVALID_PARAMETER);  // renaming is not modelled
    return false;
  }
  // Stored as UTF-8, the form ChartJson writes out.
  object->strings[{prop_id, prop_modifier}] = Utf8(value);
  return true;
}

// Reads 0 both for a missing object and for an unset property; the bool form tells them apart.
long ObjectGetInteger(long chart_id, const string& name, ObjectIntegerId prop_id,
                      int prop_modifier) {
  long value = 0;
  ObjectGetInteger(chart_id, name, prop_id, prop_modifier, value);
  return value;
}

// The type and the anchor times come from the object itself, so they need no earlier set call. Any
// other unset property reads as 0.
bool ObjectGetInteger(long chart_id, const string& name, ObjectIntegerId prop_id, int prop_modifier,
                      long& long_var) {
  ChartObject* object = FindObject(chart_id, name);
  if (object == nullptr) return false;
  if (prop_id == OBJPROP_TYPE) {
    long_var = object->type;
  } else if (prop_id == OBJPROP_TIME) {
    if (prop_modifier < 0 || prop_modifier >= static_cast<int>(object->points.size())) {
      SetError(ERR_INVALID_PARAMETER);
      return false;
    }
    long_var = static_cast<long>(object->points[prop_modifier].first);
  } else {
    long_var = static_cast<long>(object->Integer(prop_id, prop_modifier).value_or(0));
  }
  return true;
}

double ObjectGetDouble(long chart_id, const string& name, ObjectDoubleId prop_id,
                       int prop_modifier) {
  double value = 0;
  ObjectGetDouble(chart_id, name, prop_id, prop_modifier, value);
  return value;
}

// An unset double reads as 0.0, and an anchor price needs a valid modifier.
bool ObjectGetDouble(long chart_id, const string& name, ObjectDoubleId prop_id, int prop_modifier,
                     double& double_var) {
  ChartObject* object = FindObject(chart_id, name);
  if (object == nullptr) return false;
  if (prop_id == OBJPROP_PRICE) {
    if (prop_modifier < 0 || prop_modifier >= static_cast<int>(object->points.size())) {
      SetError(ERR_INVALID_PARAMETER);
      return false;
    }
    double_var = object->points[prop_modifier].second;
  } else {
    double_var = object->Double(prop_id, prop_modifier).value_or(0.0);
  }
  return true;
}

string ObjectGetString(long chart_id, const string& name, ObjectStringId prop_id,
                       int prop_modifier) {
  string value;
  ObjectGetString(chart_id, name, prop_id, prop_modifier, value);
  return value;
}

// OBJPROP_NAME returns the stored name; any other unset string reads as empty.
bool ObjectGetString(long chart_id, const string& name, ObjectStringId prop_id, int prop_modifier,
                     string& string_var) {
  ChartObject* object = FindObject(chart_id, name);
  if (object == nullptr) return false;
  std::string value =
      prop_id == OBJPROP_NAME ? object->name : object->String(prop_id, prop_modifier).value_or("");
  string_var = string(value.c_str());
  return true;
}

// Each lookup matches (property, modifier) exactly, so a value set with modifier 1 is not found
// with modifier 0. ChartJson calls these with a single argument and so relies on the default
// modifier.
std::optional<long long> ChartObject::Integer(int prop, int modifier) const {
  auto it = integers.find({prop, modifier});
  return it == integers.end() ? std::nullopt : std::optional<long long>(it->second);
}

std::optional<double> ChartObject::Double(int prop, int modifier) const {
  auto it = doubles.find({prop, modifier});
  return it == doubles.end() ? std::nullopt : std::optional<double>(it->second);
}

std::optional<std::string> ChartObject::String(int prop, int modifier) const {
  auto it = strings.find({prop, modifier});
  return it == strings.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// --- Events, global variables, terminal and program ----------------------------------------------

namespace {
// Shared by both timer setters. fail_next_timer makes exactly one call fail with
// ERR_CHART_CANNOT_CREATE_TIMER and then clears itself, and a period of zero or less is invalid. A
// successful call restarts the period from now, so the first event comes one full period later.
bool SetTimer(long long ms) {
  Terminal& t = Term();
  if (t.fail_next_timer) {
    t.fail_next_timer = false;
    SetError(ERR_CHART_CANNOT_CREATE_TIMER);
    return false;
  }
  if (ms <= 0) {
    SetError(ERR_INVALID_PARAMETER);
    return false;
  }
  t.timer_ms = ms;
  t.timer_start_ms = t.utc_ms;
  return true;
}
}  // namespace

// Multiplying as long long keeps a large number of seconds from overflowing int.
bool EventSetTimer(int seconds) { return SetTimer(1000LL * seconds); }
bool EventSetMillisecondTimer(int milliseconds) { return SetTimer(milliseconds); }
// A zero period stops RunTimer from firing.
void EventKillTimer() { Term().timer_ms = 0; }

// Stamps the variable with TimeCurrent, which stays fixed while quotes are frozen. An invalid name
// returns 0 and stores nothing.
datetime GlobalVariableSet(const string& name, double value) {
  if (!ValidGlobalName(name)) return 0;
  datetime now = TimeCurrent();
  Term().globals[Utf8(name)] = {value, now};
  return now;
}

double GlobalVariableGet(const string& name) {
  double value = 0;
  GlobalVariableGet(name, value);
  return value;
}

// A missing name sets ERR_GLOBALVARIABLE_NOT_FOUND and leaves double_var unchanged.
bool GlobalVariableGet(const string& name, double& double_var) {
  auto it = Term().globals.find(Utf8(name));
  if (it == Term().globals.end()) {
    SetError(ERR_GLOBALVARIABLE_NOT_FOUND);
    return false;
  }
  double_var = it->second.value;
  return true;
}

// Only checks whether the name exists; no error is set when it does not.
bool GlobalVariableCheck(const string& name) { return Term().globals.count(Utf8(name)) > 0; }

bool GlobalVariableDel(const string& name) {
  if (Term().globals.erase(Utf8(name)) > 0) return true;
  SetError(ERR_GLOBALVARIABLE_NOT_FOUND);
  return false;
}

datetime GlobalVariableTime(const string& name) {
  auto it = Term().globals.find(Utf8(name));
  if (it != Term().globals.end()) return it->second.time;
  SetError(ERR_GLOBALVARIABLE_NOT_FOUND);
  return 0;
}

// Deletes the variables whose names start with prefix_name (an empty prefix matches all). A
// non-zero limit_data keeps those stamped at or after it. Returns the number deleted.
int GlobalVariablesDeleteAll(const string& prefix_name, datetime limit_data) {
  std::string prefix = Utf8(prefix_name);
  int deleted = 0;
  for (auto it = Term().globals.begin(); it != Term().globals.end();) {
    bool match = it->first.compare(0, prefix.size(), prefix) == 0 &&
                 (limit_data == 0 || it->second.time < limit_data);
    if (match) {
      it = Term().globals.erase(it);
      ++deleted;
    } else {
      ++it;
    }
  }
  return deleted;
}

int GlobalVariablesTotal() { return static_cast<int>(Term().globals.size()); }

// index counts through the globals container in its iteration order; an index out of range sets
// ERR_INVALID_PARAMETER.
string GlobalVariableName(int index) {
  for (const auto& [name, variable] : Term().globals) {
    if (index-- == 0) return string(name.c_str());
  }
  SetError(ERR_INVALID_PARAMETER);
  return string();
}

// Only the server is configurable; name, company and currency are fixed test values.
string AccountInfoString(ENUM_ACCOUNT_INFO_STRING property_id) {
  switch (property_id) {
    case ACCOUNT_SERVER:
      return string(Term().account_server.c_str());
    case ACCOUNT_NAME:
      return string("Test Account");
    case ACCOUNT_COMPANY:
      return string("Test Broker");
    case ACCOUNT_CURRENCY:
      return string("USD");
  }
  SetError(ERR_INVALID_PARAMETER);
  return string();
}

// Only the connection state and DLL permission are modelled; any other property sets
// ERR_INVALID_PARAMETER and returns 0.
int TerminalInfoInteger(int property_id) {
  switch (property_id) {
    case TERMINAL_CONNECTED:
      return Term().connected ? 1 : 0;
    case TERMINAL_DLLS_ALLOWED:
      return Term().dlls_allowed ? 1 : 0;
  }
  SetError(ERR_INVALID_PARAMETER);
  return 0;
}

// program_type is part of the swapped program state, so an indicator made through iCustom reports
// PROGRAM_INDICATOR while its own code runs.
int MQLInfoInteger(int property_id) {
  switch (property_id) {
    case MQL_DLLS_ALLOWED:
      return Term().dlls_allowed ? 1 : 0;
    case MQL_TESTER:
      return Term().tester ? 1 : 0;
    case MQL_PROGRAM_TYPE:
      switch (Term().program_type) {
        case ProgramType::kScript:
          return PROGRAM_SCRIPT;
        case ProgramType::kIndicator:
          return PROGRAM_INDICATOR;
        case ProgramType::kExpert:
          return PROGRAM_EXPERT;
      }
  }
  SetError(ERR_INVALID_PARAMETER);
  return 0;
}

// The path is just the program name plus the compiled extension of the MQL version being built.
string MQLInfoString(int property_id) {
#ifdef __MQL5__
  const char* extension = ".ex5";
#else
  const char* extension = ".ex4";
#endif
  switch (property_id) {
    case MQL_PROGRAM_NAME:
      return string(Term().program_name.c_str());
    case MQL_PROGRAM_PATH:
      return string((Term().program_name + extension).c_str());
  }
  SetError(ERR_INVALID_PARAMETER);
  return string();
}

int GetLastError() { return Term().last_error; }
void ResetLastError() { Term().last_error = 0; }
// User errors start at 65536, so SetUserError(1) reads back as 65537.
void SetUserError(ushort user_error) { Term().last_error = 65536 + user_error; }
bool IsStopped() { return Term().stopped; }
int UninitializeReason() { return Term().uninit_reason; }
#ifdef __MQL4__
string AccountServer() { return AccountInfoString(ACCOUNT_SERVER); }
bool IsConnected() { return Term().connected; }
bool IsDllsAllowed() { return Term().dlls_allowed; }
#endif

// --- Custom indicators ---------------------------------------------------------------------------

bool SetIndexBuffer(int index, Array<double>& buffer, ENUM_INDEXBUFFER_TYPE /*data_type*/) {
  // Buffers are registered by address, so the array must outlive its registration. Indexes 0..511
  // are accepted, and static arrays are refused because SizeBuffers must resize each buffer to the
  // bar count.
  if (index < 0 || index >= 512 || buffer.IsStatic()) {
    SetError(ERR_INVALID_PARAMETER);
    return false;
  }
  Term().indicator_buffers[index] = &buffer;
#ifdef __MQL4__
  // MQL4 indicator buffers are series (index 0 is the newest bar), while MQL5 buffers start as
  // plain arrays.
  buffer.SetAsSeries(true);
#else
  buffer.SetAsSeries(false);
#endif
  return true;
}

bool IndicatorSetInteger(int prop_id, int prop_value) {
  return IndicatorSetInteger(prop_id, 0, prop_value);
}
bool IndicatorSetInteger(int prop_id, int prop_modifier, int prop_value) {
  // Stored without any checks, under the (property, modifier) pair. ChartJson reads the levels,
  // the range and the short name from these maps.
  Term().indicator_integers[{prop_id, prop_modifier}] = prop_value;
  return true;
}
bool IndicatorSetDouble(int prop_id, double prop_value) {
  return IndicatorSetDouble(prop_id, 0, prop_value);
}
bool IndicatorSetDouble(int prop_id, int prop_modifier, double prop_value) {
  Term().indicator_doubles[{prop_id, prop_modifier}] = prop_value;
  return true;
}
bool IndicatorSetString(int prop_id, const string& prop_value) {
  return IndicatorSetString(prop_id, 0, prop_value);
}
bool IndicatorSetString(int prop_id, int prop_modifier, const string& prop_value) {
  Term().indicator_strings[{prop_id, prop_modifier}] = Utf8(prop_value);
  return true;
}

#ifdef __MQL5__
bool PlotIndexSetInteger(int plot_index, int prop_id, int prop_value) {
  return PlotIndexSetInteger(plot_index, prop_id, 0, prop_value);
}
// Indexes 0..511. Only the draw type, style, width, first colour and show-data flag are kept;
// other properties are accepted and ignored.
bool PlotIndexSetInteger(int plot_index, int prop_id, int prop_modifier, int prop_value) {
  if (plot_index < 0 || plot_index >= 512) {
    SetError(ERR_INVALID_PARAMETER);
    return false;
  }
  Terminal::Plot& plot = Term().plots[plot_index];
  switch (prop_id) {
    case PLOT_DRAW_TYPE:
      plot.draw_type = prop_value;
      break;
    case PLOT_LINE_STYLE:
      plot.style = prop_value;
      break;
    case PLOT_LINE_WIDTH:
      plot.width = prop_value;
      break;
    case PLOT_LINE_COLOR:
      // The modifier picks a colour of a multi-coloured plot; the first is the line's.
      if (prop_modifier == 0) plot.line_color = static_cast<color>(prop_value);
      break;
    case PLOT_SHOW_DATA:
      plot.show_data = prop_value != 0;
      break;
    default:
      break;  // kept by the terminal, not drawn here
  }
  return true;
}
bool PlotIndexSetDouble(int plot_index, int prop_id, double prop_value) {
  // Only PLOT_EMPTY_VALUE is modelled; it marks the gaps that ChartJson writes as null.
  if (plot_index < 0 || plot_index >= 512 || prop_id != PLOT_EMPTY_VALUE) {
    SetError(ERR_INVALID_PARAMETER);
    return false;
  }
  Term().plots[plot_index].empty_value = prop_value;
  return true;
}
bool PlotIndexSetString(int plot_index, int prop_id, const string& prop_value) {
  if (plot_index < 0 || plot_index >= 512 || prop_id != PLOT_LABEL) {
    SetError(ERR_INVALID_PARAMETER);
    return false;
  }
  Term().plots[plot_index].label = Utf8(prop_value);
  return true;
}
#else
// Only checks that the count lies in 0..512; buffers themselves are registered by SetIndexBuffer.
bool IndicatorBuffers(int count) { return count >= 0 && count <= 512; }
// The draw type is always set; style, width and colour change only when a value is given.
void SetIndexStyle(int index, int type, int style, int width, color clr) {
  Terminal::Plot& plot = Term().plots[index];
  plot.draw_type = type;
  // EMPTY and clrNONE leave the property as it was.
  if (style != EMPTY) plot.style = style;
  if (width != EMPTY) plot.width = width;
  if (clr != clrNONE) plot.line_color = clr;
}
void SetIndexLabel(int index, const string& text) { Term().plots[index].label = Utf8(text); }
void SetIndexEmptyValue(int index, double value) { Term().plots[index].empty_value = value; }
// These MQL4 calls write into the same MQL5-style stores, so ChartJson reads indicators of both
// versions the same way.
void IndicatorShortName(const string& name) { IndicatorSetString(INDICATOR_SHORTNAME, name); }
void IndicatorDigits(int digits) { IndicatorSetInteger(INDICATOR_DIGITS, digits); }
void SetLevelValue(int level, double value) {
  IndicatorSetDouble(INDICATOR_LEVELVALUE, level, value);
}
#endif

// Only an indicator has a window; scripts and experts get -1.
int ChartWindowFind() {
#ifdef __MQL4__
  // The MQL4 reference: an indicator's window is not known yet while its init runs.
  if (Term().initialising) return -1;
#endif
  return Term().program_type == ProgramType::kIndicator ? Term().program_window : -1;
}

// Compares only against the running program's own short name. Any other name gives -1, and so does
// a program that never set INDICATOR_SHORTNAME.
int ChartWindowFind(long chart_id, const string& indicator_shortname) {
  if (!CurrentChart(chart_id)) return -1;
  auto it = Term().indicator_strings.find({INDICATOR_SHORTNAME, 0});
  if (it != Term().indicator_strings.end() && it->second == Utf8(indicator_shortname)) {
    return Term().program_window;
  }
  return -1;
}

// --- Indicators made by a program (iCustom)
// -------------------------------------------------------

namespace {

// Two iCustom calls refer to the same instance only when every input matches in kind and value,
// position by position; doubles are compared exactly.
bool SameInputs(const std::vector<InputValue>& a, const std::vector<InputValue>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].integer != b[i].integer || a[i].real != b[i].real ||
        !(a[i].text == b[i].text)) {
      return false;
    }
  }
  return true;
}

// Runs `call` as the made indicator: its own timer, buffers, plots and program type.
template <typename F>
auto AsIndicator(Terminal::CustomIndicator& indicator, F call) {
  return Term().RunAs(indicator.state, call);
}

// A handle is an index into custom_indicators. Released slots hold null, so their handles give
// null, and they are never handed out again because new indicators are only appended.
Terminal::CustomIndicator* CustomIndicatorOf(int handle) {
  Terminal& t = Term();
  if (handle < 0 || handle >= static_cast<int>(t.custom_indicators.size())) return nullptr;
  return t.custom_indicators[static_cast<std::size_t>(handle)].get();
}

}  // namespace

namespace internal {

// Makes or reuses an indicator for iCustom. Only the chart's own symbol and period are modelled.
// An unregistered name sets ERR_INVALID_PARAMETER and returns -1, and an indicator already made
// with equal inputs returns its existing handle.
int CreateCustomIndicator(const string& symbol, int period, const string& name,
                          std::vector<InputValue> inputs) {
  Terminal& t = Term();
  if (!(Utf8(symbol).empty() || Utf8(symbol) == t.symbol) ||
      !(period == PERIOD_CURRENT || period == t.period)) {
    throw HarnessError("iCustom: only the chart's own symbol and period are modelled");
  }
  const std::string key = Utf8(name);
  auto program = t.indicator_programs.find(key);
  if (program == t.indicator_programs.end()) {
    SetError(ERR_INVALID_PARAMETER);
    return -1;
  }
  for (std::size_t h = 0; h < t.custom_indicators.size(); ++h) {
    const auto& made = t.custom_indicators[h];
    if (made && made->name == key && SameInputs(made->inputs, inputs)) return static_cast<int>(h);
    if (made && made->name == key) {
      // A translated copy has one set of globals: a second one would share them.
      throw HarnessError("iCustom: a second copy of " + key + " with other inputs");
    }
  }
  auto made = std::make_unique<Terminal::CustomIndicator>();
  made->name = key;
  made->inputs = inputs;
  made->state.program_name = key;
  made->state.program_type = ProgramType::kIndicator;
  // Not on the chart: no window of its own.
  made->state.program_window = 0;
  // The inputs are set on the program before init runs, so init sees them.
  program->second.set_inputs(inputs);
  // initialising stays set while init runs, so MQL4's ChartWindowFind answers -1 inside it.
  t.initialising = true;
  const int result = AsIndicator(*made, [&] { return program->second.init(); });
  t.initialising = false;
  // A failed init stores nothing, so a later call with the same inputs runs init again.
  if (result != INIT_SUCCEEDED) return -1;
  t.custom_indicators.push_back(std::move(made));
  return static_cast<int>(t.custom_indicators.size() - 1);
}

// Gives no value for an unknown handle, before the first calculation (a negative bars_calculated),
// or for a buffer or shift out of range. The read runs in the indicator's state because
// BufferValue reads the active program's indicator_buffers.
std::optional<double> CustomIndicatorValue(int handle, int buffer, int shift) {
  Terminal::CustomIndicator* made = CustomIndicatorOf(handle);
  if (made == nullptr || made->bars_calculated < 0) return std::nullopt;
  return AsIndicator(*made, [&] { return Term().BufferValue(buffer, shift); });
}

#ifdef __MQL4__
// MQL4's iCustom passes the indicator's inputs followed by the mode (buffer) and the shift, so
// those last two are split off here. The indicator is calculated at most once per tick, since
// calculated_tick records the tick_count it last ran at. Any failure returns EMPTY_VALUE.
double CustomValue(const string& symbol, int timeframe, const string& name,
                   std::vector<InputValue> all) {
  const InputValue shift = all.back();
  all.pop_back();
  const InputValue mode = all.back();
  all.pop_back();
  const int handle = CreateCustomIndicator(symbol, timeframe, name, std::move(all));
  Terminal::CustomIndicator* made = CustomIndicatorOf(handle);
  if (made == nullptr) return EMPTY_VALUE;
  if (made->calculated_tick != Term().tick_count) Term().CalculateCustom(*made);
  return CustomIndicatorValue(handle, static_cast<int>(mode.integer),
                              static_cast<int>(shift.integer))
      .value_or(EMPTY_VALUE);
}
#endif

}  // namespace internal

#ifdef __MQL5__
// Copies count values starting start_pos bars back from the newest, stopping at the first missing
// one, so fewer than count may be returned. A static target must already be large enough, while a
// dynamic one is resized to exactly the number copied. For example, count 3 into a plain array
// puts the newest value at index 2.
int CopyBuffer(int indicator_handle, int buffer_num, int start_pos, int count,
               Array<double>& buffer) {
  Terminal::CustomIndicator* made = CustomIndicatorOf(indicator_handle);
  if (made == nullptr) {
    SetError(ERR_INDICATOR_WRONG_HANDLE);
    return -1;
  }
  if (made->bars_calculated < 0 || count <= 0) {
    SetError(ERR_INDICATOR_DATA_NOT_FOUND);
    return -1;
  }
  std::vector<double> values;  // newest first
  for (int k = 0; k < count; ++k) {
    auto v = internal::CustomIndicatorValue(indicator_handle, buffer_num, start_pos + k);
    if (!v) break;
    values.push_back(*v);
  }
  if (values.empty()) {
    SetError(ERR_INDICATOR_DATA_NOT_FOUND);
    return -1;
  }
  const int n = static_cast<int>(values.size());
  if (buffer.IsStatic() ? buffer.Size() < n : buffer.Resize(n, 0) != n) {
    SetError(ERR_INVALID_PARAMETER);
    return -1;
  }
  for (int k = 0; k < n; ++k) {
    // A series holds the newest at 0; a plain array at the end of what was copied.
    buffer[buffer.IsSeries() ? k : n - 1 - k] = values[static_cast<std::size_t>(k)];
  }
  return n;
}

// Stays negative until the indicator has been calculated; after that it is the value its calculate
// last returned.
int BarsCalculated(int indicator_handle) {
  Terminal::CustomIndicator* made = CustomIndicatorOf(indicator_handle);
  if (made == nullptr) {
    SetError(ERR_INDICATOR_WRONG_HANDLE);
    return -1;
  }
  return made->bars_calculated;
}

// Runs deinit with REASON_REMOVE in the indicator's state, then frees the slot; the handle stays
// invalid from then on.
bool IndicatorRelease(int indicator_handle) {
  Terminal& t = Term();
  Terminal::CustomIndicator* made = CustomIndicatorOf(indicator_handle);
  if (made == nullptr) return false;
  auto program = t.indicator_programs.find(made->name);
  AsIndicator(*made, [&] {
    program->second.deinit(REASON_REMOVE);
    return 0;
  });
  t.custom_indicators[static_cast<std::size_t>(indicator_handle)].reset();
  return true;
}
#endif

// --- DLL imports ---------------------------------------------------------------------------------

void* ImportFunction(const std::string& module, const std::string& name) {
  // Resolves an MQL #import by module and function name through Terminal::Import.
  return Term().Import(module, name);
}

namespace import {

TextInArg TextIn(const string& text) { return {text.u16()}; }

namespace {
constexpr char16_t kTextGuard = 0xFDD0;  // a noncharacter: no text holds it
constexpr std::size_t kTextGuardLength = 8;
}  // namespace

// Gives a DLL a writable copy of the string, as MQL passes "string &": the text, then a
// terminating zero, then eight guard units. capacity is the text's length, so the callee may write
// that many units plus the zero, and Finish checks the guards afterwards.
TextBufferArg TextBuffer(string& target) {
  TextBufferArg arg{target, target.u16(), target.u16().size()};
  arg.buffer.push_back(u'\0');
  arg.buffer.append(kTextGuardLength, kTextGuard);
  return arg;
}

// A changed guard means the callee wrote beyond the zero that follows the capacity units; for
// "abc", the guards sit at indexes 4..11. The result is the text up to the first zero, so the
// callee may shorten it.
void TextBufferArg::Finish() {
  for (std::size_t k = capacity + 1; k < buffer.size(); ++k) {
    if (buffer[k] != kTextGuard) BufferOverrun("a string &", capacity);
  }
  target = string(std::u16string(buffer.c_str()));
}

// Names the last recorded import call in the message, so RecordCall must run before the call whose
// buffer is being checked.
void BufferOverrun(const char* what, std::size_t size) {
  const ImportCall& call = Term().import_calls.back();
  throw HarnessError(call.function + " wrote past the end of " + what + " of " +
                     std::to_string(size) + " elements");
}

// Calls are kept in order; BufferOverrun reads the latest one.
void RecordCall(ImportCall call) { Term().import_calls.push_back(std::move(call)); }

namespace {
bool exiting = false;
}  // namespace

// Becomes true once the exit handler registered in Terminal::Import has run, so code running
// during process exit can tell that exit is under way.
bool ProcessExiting() { return exiting; }

// Uses steady_clock, which is real monotonic time and separate from the simulated terminal clock.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double SecondsSince(std::int64_t start_ns) { return (NowNs() - start_ns) / 1e9; }

}  // namespace import

// --- The terminal --------------------------------------------------------------------------------

ProgramRegistration::ProgramRegistration(const char* name, ProgramType type) {
  // Runs during static initialisation of the translated program. Reset keeps these two fields, so
  // the registration survives every reset.
  Terminal::Get().program_name = name;
  Terminal::Get().program_type = type;
}

// Owns one dlopen handle and the symbols already looked up in it. The handle is closed when the
// last shared owner releases it.
struct Terminal::Library {
  std::string path;
  void* handle = nullptr;
  std::map<std::string, void*> symbols;
  ~Library() {
    if (handle) dlclose(handle);
  }
};

Terminal::Terminal() = default;

Terminal& Terminal::Get() {
  // Never destroyed: the program's globals may call into it while the process exits.
  static Terminal* terminal = [] {
    // The first Get also runs Reset, so the clock, bars and chart properties are in place before
    // any other call.
    auto* t = new Terminal;
    t->Reset();
    return t;
  }();
  return *terminal;
}

// Rebuilds a fresh terminal but keeps the registered program name and type. The library path is
// read again from K5_MKVIEW_LIBRARY, so a test that wants a different copy sets library_path after
// Reset, as LibraryFolder::ResetTerminal does.
void Terminal::Reset() {
  std::string name = program_name;
  ProgramType type = program_type;
  UnloadLibrary();
  *this = Terminal();
  program_name = name;
  program_type = type;
  // A fixed starting instant keeps the times in test expectations the same on every run.
  SetUtc(DaysFromCivil(2024, 1, 17) * 86400 + 10 * 3600);
  tick_origin_ms = utc_ms - 3600 * 1000;
  const char* path = std::getenv("K5_MKVIEW_LIBRARY");
  library_path = path ? path : "";
  // The chart properties must be filled in before MakeBars runs, because it reads
  // CHART_VISIBLE_BARS to find the price range.
  chart_integers = {{CHART_SHIFT, 0},
                    {CHART_AUTOSCROLL, 1},
                    {CHART_WIDTH_IN_BARS, 100},
                    {CHART_VISIBLE_BARS, 100},
                    {CHART_FIRST_VISIBLE_BAR, 99},
                    {CHART_WIDTH_IN_PIXELS, 1000},
                    {CHART_HEIGHT_IN_PIXELS, 500}};
  chart_doubles = {{CHART_SHIFT_SIZE, 10.0}};
  // 120 bars around 1.10250, more than the 100 visible bars.
  MakeBars(120, 1.10250);
}

// Only the first freeze records the time; later calls keep it.
void Terminal::FreezeQuotes() {
  if (!quotes_frozen) last_quote_time = ServerTime();
  quotes_frozen = true;
}

// PERIOD_CURRENT resolves to the chart's own period, and a month counts as 30 days.
int Terminal::PeriodSecondsOf(ENUM_TIMEFRAMES timeframe) const {
  switch (timeframe == PERIOD_CURRENT ? period : timeframe) {
    case PERIOD_M1:
      return 60;
    case PERIOD_M5:
      return 300;
    case PERIOD_M15:
      return 900;
    case PERIOD_M30:
      return 1800;
    case PERIOD_H1:
      return 3600;
    case PERIOD_H4:
      return 14400;
    case PERIOD_D1:
      return 86400;
    case PERIOD_W1:
      return 604800;
    case PERIOD_MN1:
      return 2592000;
    default:
      return 0;
  }
}

// For example, digits 5 gives 1e-5 and digits 3 gives 0.001.
double Terminal::PointSize() const { return std::pow(10.0, -digits); }

// Builds count bars, oldest first, ending with the bar that contains the current server time. It
// then puts bid at the last close and ask 10 points above it, and sets the chart's price range to
// span the visible bars.
void Terminal::MakeBars(int count, double price) {
  long long seconds = PeriodSecondsOf(period);
  long long now = ServerTime();
  // The newest bar opens at the current time rounded down to a multiple of the period; for
  // example, 3750 seconds with a period of 300 gives 3600.
  long long last = now - now % seconds;
  double point = PointSize();
  // Rounding to whole points keeps every price a multiple of the point size.
  auto round = [&](double v) { return std::round(v / point) * point; };
  bars.clear();
  double previous = price;
  for (int i = 0; i < count; ++i) {
    // A gentle wave of 20 points around the price, the same every time.
    double close = round(price + 20 * point * std::sin(i * 0.7));
    Bar bar;
    bar.time = last - (count - 1 - i) * seconds;
    // Each bar opens at the previous close (the first one at price), and high and low sit 5 points
    // beyond the body. Bar 0 closes at price itself, since sin(0) is 0.
    bar.open = round(previous);
    bar.close = close;
    bar.high = round(std::max(bar.open, close) + 5 * point);
    bar.low = round(std::min(bar.open, close) - 5 * point);
    // Tick volumes rise by one per bar: 100, 101, and so on.
    bar.tick_volume = 100 + i;
    bars.push_back(bar);
    previous = close;
  }
  if (!bars.empty()) {
    bid = bars.back().close;
    ask = round(bid + 10 * point);
    // The visible bar count is capped at count, and the range covers only the newest visible bars.
    int visible = static_cast<int>(std::min<long long>(chart_integers[CHART_VISIBLE_BARS], count));
    double low = bars.back().low, high = bars.back().high;
    for (int i = count - visible; i < count; ++i) {
      low = std::min(low, bars[i].low);
      high = std::max(high, bars[i].high);
    }
    chart_doubles[CHART_PRICE_MIN] = low;
    chart_doubles[CHART_PRICE_MAX] = high;
  }
}

// Fills OnCalculate's arrays from bars, oldest first in storage.
Rates Terminal::ChartRates() const {
  Rates r;
  int n = static_cast<int>(bars.size());
  for (auto* a : {&r.open, &r.high, &r.low, &r.close}) a->Resize(n, 0);
  r.time.Resize(n, 0);
  r.tick_volume.Resize(n, 0);
  r.volume.Resize(n, 0);
  r.spread.Resize(n, 0);
  for (int i = 0; i < n; ++i) {
    r.time[i] = bars[i].time;
    r.open[i] = bars[i].open;
    r.high[i] = bars[i].high;
    r.low[i] = bars[i].low;
    r.close[i] = bars[i].close;
    r.tick_volume[i] = bars[i].tick_volume;
    r.volume[i] = bars[i].volume;
    r.spread[i] = bars[i].spread;
  }
#ifdef __MQL4__
  // MetaTrader 4 passes OnCalculate's arrays as series: index 0 is the newest bar.
  for (auto* a : {&r.open, &r.high, &r.low, &r.close}) a->SetAsSeries(true);
  r.time.SetAsSeries(true);
  r.tick_volume.SetAsSeries(true);
  r.volume.SetAsSeries(true);
  r.spread.SetAsSeries(true);
#endif
  return r;
}

// Resizes every registered buffer to the bar count. In MQL4, the cells added for new bars are
// filled with the plot's empty value, or with EMPTY_VALUE when none was set, while older cells
// keep what the indicator wrote.
void Terminal::SizeBuffers() {
  const int n = static_cast<int>(bars.size());
  for (auto& [index, buffer] : indicator_buffers) {
    const int old = buffer->Size();
    buffer->Resize(n, 0);
#ifdef __MQL4__
    auto plot = plots.find(index);
    const double empty =
        plot != plots.end() && plot->second.empty_value ? *plot->second.empty_value : EMPTY_VALUE;
    // data() is in storage order, oldest first: the cells from `old` on are the new bars.
    for (int k = old; k < n; ++k) buffer->data()[k] = empty;
#else
    (void)old;
#endif
  }
}

// shift counts back from the newest bar whichever way the buffer is indexed: a series reads index
// shift, and a plain array reads Size-1-shift. An unknown buffer or an out-of-range shift gives no
// value.
std::optional<double> Terminal::BufferValue(int index, int shift) const {
  auto it = indicator_buffers.find(index);
  if (it == indicator_buffers.end()) return std::nullopt;
  const Array<double>& buffer = *it->second;
  if (shift < 0 || shift >= buffer.Size()) return std::nullopt;
  return buffer[buffer.IsSeries() ? shift : buffer.Size() - 1 - shift];
}

// A lookup for tests that, unlike FindObject, sets no error.
const ChartObject* Terminal::Object(const std::string& name) const {
  auto it = objects.find(name);
  return it == objects.end() ? nullptr : &it->second;
}

// Writes the chart as JSON for viewing: the title, period, digits, bars as [time, open, high, low,
// close], each object with its anchors and display properties, and the pixel size. When the
// program has indicator buffers, an "indicator" section is added. Unset object properties are
// written as 0 or "".
std::string Terminal::ChartJson(const std::string& title) const {
  std::string out = "{\"title\": ";
  JsonString(out, title);
  out += ", \"period_seconds\": " + std::to_string(PeriodSecondsOf(period)) +
         ", \"digits\": " + std::to_string(digits) + ", \"bars\": [";
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    out += (i ? ", [" : "[") + std::to_string(static_cast<long long>(b.time)) + ", " +
           JsonNumber(b.open) + ", " + JsonNumber(b.high) + ", " + JsonNumber(b.low) + ", " +
           JsonNumber(b.close) + "]";
  }
  out += "], \"objects\": [";
  bool first = true;
  for (const auto& [name, o] : objects) {
    out += first ? "{" : ", {";
    first = false;
    out += "\"name\": ";
    JsonString(out, name);
    out += ", \"type\": ";
    JsonString(out, ObjectTypeName(o.type));
    out += ", \"times\": [";
    for (std::size_t k = 0; k < o.points.size(); ++k) {
      out += (k ? ", " : "") + std::to_string(o.points[k].first);
    }
    out += "], \"prices\": [";
    for (std::size_t k = 0; k < o.points.size(); ++k) {
      out += (k ? ", " : "") + JsonNumber(o.points[k].second);
    }
    // Properties are read with the default modifier, and colours are written as their integer
    // value.
    out += "], \"color\": " + std::to_string(o.Integer(OBJPROP_COLOR).value_or(0)) + ", \"text\": ";
    JsonString(out, o.String(OBJPROP_TEXT).value_or(""));
    out += ", \"corner\": " + std::to_string(o.Integer(OBJPROP_CORNER).value_or(0)) +
           ", \"xdistance\": " + std::to_string(o.Integer(OBJPROP_XDISTANCE).value_or(0)) +
           ", \"ydistance\": " + std::to_string(o.Integer(OBJPROP_YDISTANCE).value_or(0)) +
           ", \"xsize\": " + std::to_string(o.Integer(OBJPROP_XSIZE).value_or(0)) +
           ", \"ysize\": " + std::to_string(o.Integer(OBJPROP_YSIZE).value_or(0)) +
           ", \"bgcolor\": " + std::to_string(o.Integer(OBJPROP_BGCOLOR).value_or(0)) +
           ", \"window\": " + std::to_string(o.window) + "}";
  }
  out += "]";
  // A missing size property reads as 0.
  auto pixels = [&](int prop) {
    auto it = chart_integers.find(prop);
    return std::to_string(it == chart_integers.end() ? 0 : it->second);
  };
  out += ", \"width_px\": " + pixels(CHART_WIDTH_IN_PIXELS) +
         ", \"height_px\": " + pixels(CHART_HEIGHT_IN_PIXELS);
  if (!indicator_buffers.empty()) {
    // The indicator's window: its range, levels and a line per drawn plot, values oldest first
    // (null where the plot's empty value leaves a gap).
    auto number = [](const std::map<std::pair<int, int>, double>& values, int prop) {
      auto it = values.find({prop, 0});
      return it == values.end() ? std::string("null") : JsonNumber(it->second);
    };
    out += ", \"indicator\": {\"window\": " + std::to_string(program_window) + ", \"name\": ";
    auto name = indicator_strings.find({INDICATOR_SHORTNAME, 0});
    JsonString(out, name == indicator_strings.end() ? program_name : name->second);
    out += ", \"minimum\": " + number(indicator_doubles, INDICATOR_MINIMUM) +
           ", \"maximum\": " + number(indicator_doubles, INDICATOR_MAXIMUM) + ", \"levels\": [";
    // INDICATOR_LEVELS decides how many levels are written; a level's value and colour default to
    // 0 and clrSilver.
    auto levels = indicator_integers.find({INDICATOR_LEVELS, 0});
    const int level_count =
        levels == indicator_integers.end() ? 0 : static_cast<int>(levels->second);
    for (int k = 0; k < level_count; ++k) {
      auto value = indicator_doubles.find({INDICATOR_LEVELVALUE, k});
      auto colour = indicator_integers.find({INDICATOR_LEVELCOLOR, k});
      out += (k ? ", " : "") + std::string("{\"value\": ") +
             (value == indicator_doubles.end() ? "0" : JsonNumber(value->second)) +
             ", \"color\": " +
             std::to_string(colour == indicator_integers.end() ? clrSilver : colour->second) + "}";
    }
    out += "], \"plots\": [";
    bool first_plot = true;
    for (const auto& [index, buffer] : indicator_buffers) {
      auto plot = plots.find(index);
      const Plot p = plot == plots.end() ? Plot() : plot->second;
      // Buffers with no draw type, or with DRAW_NONE, are left out of the plots.
      if (!p.draw_type || *p.draw_type == DRAW_NONE) continue;
      out += first_plot ? "{" : ", {";
      first_plot = false;
      out += "\"label\": ";
      JsonString(out, p.label.value_or(""));
      out += ", \"color\": " + std::to_string(p.line_color.value_or(clrSilver)) +
             ", \"width\": " + std::to_string(p.width.value_or(1)) + ", \"values\": [";
      const double empty = p.empty_value.value_or(EMPTY_VALUE);
      const int n = static_cast<int>(bars.size());
      // Runs shift from n-1 down to 0, that is from oldest to newest. Reading through BufferValue
      // makes series and plain buffers come out in the same order.
      for (int shift = n - 1; shift >= 0; --shift) {
        std::optional<double> v = BufferValue(index, shift);
        out += (shift == n - 1 ? "" : ", ") +
               (!v || *v == empty ? std::string("null") : JsonNumber(*v));
      }
      out += "]}";
    }
    out += "]}";
  }
  out += "}";
  return out;
}

// Advances the simulated clock by ms, firing on_timer at each due time along the way and setting
// utc_ms to that time first. For example, a 1000 ms timer started at t with RunTimer(2500) fires
// at t+1000 and t+2000, leaves the clock at t+2500, and the next event falls due at t+3000.
// on_timer may stop or change the timer, because the loop re-reads it each time. Returns the
// number of events fired.
int Terminal::RunTimer(long long ms, const std::function<void()>& on_timer) {
  long long end = utc_ms + ms;
  int fired = 0;
  while (timer_ms > 0 && timer_start_ms + timer_ms <= end) {
    utc_ms = timer_start_ms + timer_ms;
    timer_start_ms = utc_ms;
    ++fired;
    on_timer();
  }
  utc_ms = end;
  return fired;
}

// Exchanges the fields that belong to a single program. A made indicator and the chart's own
// program thus keep separate timers, buffers, plots and indicator properties while sharing the
// chart, the clock and the objects.
void Terminal::SwapProgramState(ProgramState& other) {
  std::swap(program_name, other.program_name);
  std::swap(program_type, other.program_type);
  std::swap(timer_ms, other.timer_ms);
  std::swap(timer_start_ms, other.timer_start_ms);
  std::swap(program_window, other.program_window);
  std::swap(indicator_buffers, other.indicator_buffers);
  std::swap(plots, other.plots);
  std::swap(indicator_integers, other.indicator_integers);
  std::swap(indicator_doubles, other.indicator_doubles);
  std::swap(indicator_strings, other.indicator_strings);
}

// Runs the indicator's calculate over the full bar set in the indicator's own state. The buffers
// are sized first, then the rates are built, and the returned value is passed back as
// prev_calculated on the next run. An unregistered name does nothing.
void Terminal::CalculateCustom(CustomIndicator& indicator) {
  auto program = indicator_programs.find(indicator.name);
  if (program == indicator_programs.end()) return;
  const int total = static_cast<int>(bars.size());
  AsIndicator(indicator, [&] {
    SizeBuffers();
    const Rates rates = ChartRates();
    indicator.prev_calculated = program->second.calculate(total, indicator.prev_calculated, rates);
    return 0;
  });
  indicator.bars_calculated = indicator.prev_calculated;
  // Records the tick, so MQL4's iCustom does not calculate twice within one tick.
  indicator.calculated_tick = tick_count;
}

// In MQL5, every made indicator is recalculated before the program's tick handler runs, so
// CopyBuffer sees fresh values. In MQL4, indicators are calculated on demand in CustomValue
// instead.
void Terminal::Tick(const std::function<void()>& on_tick) {
  ++tick_count;
#ifdef __MQL5__
  for (auto& made : custom_indicators) {
    if (made) CalculateCustom(*made);
  }
#endif
  on_tick();
}

// Runs deinit with reason for each live made indicator, in its own state, and frees every slot.
// The slots stay in the vector, so old handles remain invalid.
void Terminal::ReleaseCustomIndicators(int reason) {
  for (auto& made : custom_indicators) {
    if (!made) continue;
    auto program = indicator_programs.find(made->name);
    if (program != indicator_programs.end()) {
      AsIndicator(*made, [&] {
        program->second.deinit(reason);
        return 0;
      });
    }
    made.reset();
  }
}

// Resolves a DLL function. Module names are compared in lower case and DLL permission is required,
// otherwise a CriticalError is thrown. In-process fakes are checked first, and only
// "k5-mkview.dll" is loaded from library_path. The library is reopened when the path has changed,
// and each symbol is cached after its first dlsym.
void* Terminal::Import(const std::string& module, const std::string& name) {
  // Registered at the first call, after the program's globals were made: so it runs before they
  // are destroyed at exit.
  static const bool registered = std::atexit([] { import::exiting = true; }) == 0;
  (void)registered;
  std::string key;
  // Lower-casing makes "K5-MKVIEW.DLL" and "k5-mkview.dll" the same module.
  for (char c : module) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!dlls_allowed) {
    throw CriticalError("DLL calls are not allowed: cannot call '" + name + "' in '" + module +
                        "'");
  }
  // A fake module replaces the real one completely: a function missing from the fake is an error
  // rather than a fall-through to the real library.
  auto fake = in_process_exports.find(key);
  if (fake != in_process_exports.end()) {
    auto it = fake->second.find(name);
    if (it == fake->second.end()) {
      throw HarnessError("'" + module + "' (in process) has no function '" + name + "'");
    }
    return it->second;
  }
  if (key != "k5-mkview.dll") throw HarnessError("no library is known for '" + module + "'");
  if (library_path.empty()) {
    throw HarnessError("no file for '" + module +
                       "': set Terminal::library_path or K5_MKVIEW_LIBRARY");
  }
  // Changing library_path, as LibraryFolder does for each test's own copy, unloads the old library
  // and its cached symbols before the new one is opened.
  if (!library_ || library_->path != library_path) {
    UnloadLibrary();
    auto library = std::make_shared<Library>();
    library->path = library_path;
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at
    // the first call. RTLD_LOCAL keeps the library's symbols out of later symbol lookups by other
    // libraries.
    library->handle = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library->handle == nullptr) {
      const char* why = dlerror();
      throw HarnessError("cannot load '" + module + "' from " + library_path + ": " +
                         (why ? why : "unknown error"));
    }
    library_ = std::move(library);
  }
  auto cached = library_->symbols.find(name);
  if (cached != library_->symbols.end()) return cached->second;
  void* symbol = dlsym(library_->handle, name.c_str());
  if (symbol == nullptr) {
    throw HarnessError("'" + module + "' (" + library_path + ") has no export named '" + name +
                       "'");
  }
  library_->symbols[name] = symbol;
  return symbol;
}

// Drops this terminal's reference; the handle is closed once no other owner holds it.
void Terminal::UnloadLibrary() { library_.reset(); }

}  // namespace mql
