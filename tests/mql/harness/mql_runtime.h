#ifndef K5_MKVIEW_TESTS_MQL_HARNESS_MQL_RUNTIME_H_
#define K5_MKVIEW_TESTS_MQL_HARNESS_MQL_RUNTIME_H_

// The MQL runtime of the test harness: what the project's MQL programs call, with the signatures
// of the MQL4 or MQL5 reference, compiled once per dialect (-D__MQL4__ or -D__MQL5__). A function
// is declared only for the dialect whose reference has it, so that a program that calls an
// MQL5-only function in its MQL4 branch does not compile. mql_to_cpp.py translates a program into
// C++ that a test driver includes inside a namespace of its own:
//
//   #include "mql_runtime.h"
//   namespace program {
//   #include K5_MQL_PROGRAM
//   }
//
// mql::Terminal is the test's handle on everything the program sees and does: the simulated
// clock, the chart and its objects, timers, global variables, the logs and the DLL calls.

#if defined(__MQL4__) == defined(__MQL5__)
#error "compile the MQL runtime with exactly one of -D__MQL4__ and -D__MQL5__"
#endif

#include <algorithm>
#include <cfloat>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace mql {

// --- Failures ------------------------------------------------------------------------------------

// An MQL critical error: the terminal stops the program (array out of range, a DLL call while DLL
// imports are not allowed, ...). The message is the terminal's text.
class CriticalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The harness cannot do what the program asks: the library does not load, has no such export, a
// DLL wrote past the end of a buffer. Not an MQL behaviour: the test fails with the message.
class HarnessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- Types ---------------------------------------------------------------------------------------

// The same types as glibc's <sys/types.h> gives these names, so the two never clash.
using uchar = unsigned char;
using ushort = unsigned short;
using uint = unsigned int;
using ulong = unsigned long;
using color = uint;  // 0x00BBGGRR

class datetime;

// MQL's string: UTF-16 text. Built from UTF-8 (`const char*`) or UTF-16 literals; the translator
// writes MQL literals as u"..."_mql.
class string {
 public:
  string() = default;
  string(const char* utf8);      // NOLINT(google-explicit-constructor): MQL converts literals
  string(const char16_t* text);  // NOLINT(google-explicit-constructor)
  string(std::u16string text);   // NOLINT(google-explicit-constructor)
  // (string)x: a number as Print writes it.
  template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
  explicit string(T value);

  const std::u16string& u16() const { return text_; }
  std::u16string& u16() { return text_; }

  string& operator+=(const string& other) {
    text_ += other.text_;
    return *this;
  }
  template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
  string& operator+=(T value) {
    return *this += string(value);
  }

  friend bool operator==(const string& a, const string& b) { return a.text_ == b.text_; }
  friend auto operator<=>(const string& a, const string& b) { return a.text_ <=> b.text_; }

 private:
  std::u16string text_;
};

string operator+(const string& a, const string& b);
template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
string operator+(const string& a, T b) {
  return a + string(b);
}
template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
string operator+(T a, const string& b) {
  return string(a) + b;
}

// An MQL string literal (the translator writes "abc" as u"abc"_mql).
string operator""_mql(const char16_t* text, std::size_t length);

// The text as UTF-8, for the test.
std::string Utf8(const string& text);
std::string Utf8(const std::u16string& text);
std::string Utf8(std::u16string_view text);
// GoogleTest prints a string as its UTF-8 text in quotes.
void PrintTo(const string& text, std::ostream* out);

// Seconds since 1970-01-01 00:00 (UTC, or the server's or the computer's clock, as MQL uses it).
// A class rather than a number so that Print writes it as a date, as the terminal does; it
// converts to and from integers like MQL's datetime. (A ?: mixing a datetime with a number needs
// a cast in C++.)
class datetime {
 public:
  constexpr datetime() = default;
  constexpr datetime(long long seconds) : seconds_(seconds) {}  // NOLINT: MQL converts implicitly
  constexpr operator long long() const { return seconds_; }     // NOLINT

  datetime& operator+=(long long seconds) {
    seconds_ += seconds;
    return *this;
  }
  datetime& operator-=(long long seconds) {
    seconds_ -= seconds;
    return *this;
  }
  datetime& operator++() {
    ++seconds_;
    return *this;
  }
  datetime& operator--() {
    --seconds_;
    return *this;
  }

 private:
  long long seconds_ = 0;
};

// MQL's NULL: 0, a null pointer and the empty string (the translator writes NULL as mql::kNull).
struct Null {
  operator string() const { return string(); }  // NOLINT
  template <typename T,
            std::enable_if_t<std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_pointer_v<T>,
                             int> = 0>
  constexpr operator T() const {  // NOLINT
    return T();
  }
  constexpr operator datetime() const { return datetime(); }  // NOLINT
};
inline constexpr Null kNull{};

// --- Constants -----------------------------------------------------------------------------------

inline constexpr int EMPTY = -1;
inline constexpr double EMPTY_VALUE = DBL_MAX;
inline constexpr int WRONG_VALUE = -1;
inline constexpr int WHOLE_ARRAY = -1;
inline constexpr color clrNONE = 0xFFFFFFFF;
inline constexpr color CLR_NONE = clrNONE;

// Web colours, 0x00BBGGRR.
inline constexpr color clrBlack = 0x000000, clrWhite = 0xFFFFFF, clrGray = 0x808080,
                       clrSilver = 0xC0C0C0, clrGold = 0x00D7FF, clrSeaGreen = 0x578B2E,
                       clrIndianRed = 0x5C5CCD, clrDodgerBlue = 0xFF901E, clrOrange = 0x00A5FF,
                       clrRed = 0x0000FF, clrGreen = 0x008000, clrLime = 0x00FF00,
                       clrYellow = 0x00FFFF, clrDarkGray = 0xA9A9A9, clrLightGray = 0xD3D3D3,
                       clrMediumSeaGreen = 0x71B33C, clrTomato = 0x4763FF, clrSteelBlue = 0xB48246,
                       clrBlue = 0xFF0000, clrNavy = 0x800000, clrAqua = 0xFFFF00,
                       clrMagenta = 0xFF00FF, clrOrangeRed = 0x0045FF, clrDimGray = 0x696969,
                       clrMaroon = 0x000080, clrPurple = 0x800080, clrTeal = 0x808000,
                       clrCrimson = 0x3C14DC, clrForestGreen = 0x228B22, clrLimeGreen = 0x32CD32,
                       clrDarkOrange = 0x008CFF, clrWhiteSmoke = 0xF5F5F5, clrLightBlue = 0xE6D8AD,
                       clrFireBrick = 0x2222B2, clrGoldenrod = 0x20A5DA, clrDarkGreen = 0x006400,
                       clrLightCoral = 0x8080F0, clrLightGreen = 0x90EE90;

inline constexpr int INIT_SUCCEEDED = 0;
inline constexpr int INIT_FAILED = 1;
inline constexpr int INIT_PARAMETERS_INCORRECT = 32767;
inline constexpr int INIT_AGENT_NOT_SUITABLE = 32768;

inline constexpr int REASON_PROGRAM = 0, REASON_REMOVE = 1, REASON_RECOMPILE = 2,
                     REASON_CHARTCHANGE = 3, REASON_CHARTCLOSE = 4, REASON_PARAMETERS = 5,
                     REASON_ACCOUNT = 6, REASON_TEMPLATE = 7, REASON_INITFAILED = 8,
                     REASON_CLOSE = 9;

// Error codes the runtime sets (the numbers of the MQL5 reference).
inline constexpr int ERR_SUCCESS = 0;
inline constexpr int ERR_NO_ERROR = 0;
inline constexpr int ERR_INVALID_PARAMETER = 4003;
inline constexpr int ERR_CHART_WRONG_ID = 4101;
inline constexpr int ERR_CHART_WRONG_PROPERTY = 4109;
inline constexpr int ERR_CHART_CANNOT_CREATE_TIMER = 4108;
inline constexpr int ERR_OBJECT_ALREADY_EXISTS = 4200;
inline constexpr int ERR_OBJECT_DOES_NOT_EXIST = 4202;
inline constexpr int ERR_NO_SPECIFIED_SUBWINDOW = 4206;
inline constexpr int ERR_MARKET_UNKNOWN_SYMBOL = 4301;
inline constexpr int ERR_HISTORY_NOT_FOUND = 4401;
inline constexpr int ERR_GLOBALVARIABLE_NOT_FOUND = 4501;
inline constexpr int ERR_STRING_OUT_OF_BOUNDS = 5041;

#ifdef __MQL5__
enum ENUM_TIMEFRAMES {
  PERIOD_CURRENT = 0,
  PERIOD_M1 = 1,
  PERIOD_M5 = 5,
  PERIOD_M15 = 15,
  PERIOD_M30 = 30,
  PERIOD_H1 = 16385,
  PERIOD_H4 = 16388,
  PERIOD_D1 = 16408,
  PERIOD_W1 = 32769,
  PERIOD_MN1 = 49153
};
#else
enum ENUM_TIMEFRAMES {
  PERIOD_CURRENT = 0,
  PERIOD_M1 = 1,
  PERIOD_M5 = 5,
  PERIOD_M15 = 15,
  PERIOD_M30 = 30,
  PERIOD_H1 = 60,
  PERIOD_H4 = 240,
  PERIOD_D1 = 1440,
  PERIOD_W1 = 10080,
  PERIOD_MN1 = 43200
};
#endif

enum ENUM_OBJECT {
  OBJ_VLINE = 0,
  OBJ_HLINE = 1,
  OBJ_TREND = 2,
  OBJ_RECTANGLE = 16,
  OBJ_TRIANGLE = 17,
  OBJ_TEXT = 21,
  OBJ_ARROW = 22,
  OBJ_LABEL = 23,
  OBJ_BUTTON = 25,
  OBJ_EDIT = 27,
  OBJ_RECTANGLE_LABEL = 28
};

enum ENUM_OBJECT_PROPERTY_INTEGER {
  OBJPROP_COLOR = 6,
  OBJPROP_STYLE = 7,
  OBJPROP_WIDTH = 8,
  OBJPROP_BACK = 9,
  OBJPROP_RAY = 10,
  OBJPROP_SELECTED = 17,
  OBJPROP_TYPE = 18,
  OBJPROP_TIME = 19,
  OBJPROP_FONTSIZE = 100,
  OBJPROP_CORNER = 101,
  OBJPROP_XDISTANCE = 102,
  OBJPROP_YDISTANCE = 103,
  OBJPROP_HIDDEN = 208,
  OBJPROP_SELECTABLE = 1000,
  OBJPROP_RAY_RIGHT = 1004,
  OBJPROP_ANCHOR = 1011,
  OBJPROP_XSIZE = 1019,
  OBJPROP_YSIZE = 1020,
  OBJPROP_BGCOLOR = 1025,
  OBJPROP_ZORDER = 207,
#ifdef __MQL5__
  // Not in the MQL4 reference: MetaTrader 4 fills a rectangle drawn in the background.
  OBJPROP_FILL = 1026,
  OBJPROP_RAY_LEFT = 1003,
#endif
};
enum ENUM_OBJECT_PROPERTY_DOUBLE { OBJPROP_PRICE = 20, OBJPROP_ANGLE = 13 };
enum ENUM_OBJECT_PROPERTY_STRING {
  OBJPROP_NAME = 1037,
  OBJPROP_TEXT = 999,
  OBJPROP_TOOLTIP = 206,
  OBJPROP_FONT = 1001
};

enum ENUM_ANCHOR_POINT {
  ANCHOR_LEFT_UPPER = 0,
  ANCHOR_LEFT = 1,
  ANCHOR_LEFT_LOWER = 2,
  ANCHOR_LOWER = 3,
  ANCHOR_RIGHT_LOWER = 4,
  ANCHOR_RIGHT = 5,
  ANCHOR_RIGHT_UPPER = 6,
  ANCHOR_UPPER = 7,
  ANCHOR_CENTER = 8
};
enum ENUM_ARROW_ANCHOR { ANCHOR_TOP = 0, ANCHOR_BOTTOM = 1 };
enum ENUM_BASE_CORNER {
  CORNER_LEFT_UPPER = 0,
  CORNER_LEFT_LOWER = 1,
  CORNER_RIGHT_LOWER = 2,
  CORNER_RIGHT_UPPER = 3
};
enum ENUM_LINE_STYLE {
  STYLE_SOLID = 0,
  STYLE_DASH = 1,
  STYLE_DOT = 2,
  STYLE_DASHDOT = 3,
  STYLE_DASHDOTDOT = 4
};

enum ENUM_CHART_PROPERTY_INTEGER {
  CHART_AUTOSCROLL = 4,
  CHART_SHIFT = 2,
  CHART_WIDTH_IN_BARS = 100,
  CHART_VISIBLE_BARS = 101,
  CHART_FIRST_VISIBLE_BAR = 104,
  CHART_WIDTH_IN_PIXELS = 105,
  CHART_HEIGHT_IN_PIXELS = 106
};
enum ENUM_CHART_PROPERTY_DOUBLE {
  CHART_SHIFT_SIZE = 3,
  CHART_PRICE_MIN = 108,
  CHART_PRICE_MAX = 109
};

enum ENUM_CHART_EVENT {
  CHARTEVENT_KEYDOWN = 0,
  CHARTEVENT_OBJECT_CLICK = 1,
  CHARTEVENT_OBJECT_DRAG = 2,
  CHARTEVENT_OBJECT_ENDEDIT = 3,
  CHARTEVENT_CLICK = 4,
  CHARTEVENT_OBJECT_DELETE = 6,
  CHARTEVENT_OBJECT_CREATE = 7,
  CHARTEVENT_OBJECT_CHANGE = 8,
  CHARTEVENT_CHART_CHANGE = 9,
  CHARTEVENT_MOUSE_MOVE = 10,
  CHARTEVENT_CUSTOM = 1000
};

enum ENUM_SYMBOL_INFO_DOUBLE { SYMBOL_BID = 1, SYMBOL_ASK = 4, SYMBOL_POINT = 16 };
enum ENUM_SYMBOL_INFO_INTEGER { SYMBOL_DIGITS = 17, SYMBOL_SPREAD = 18 };
enum ENUM_ACCOUNT_INFO_STRING {
  ACCOUNT_NAME = 1,
  ACCOUNT_SERVER = 3,
  ACCOUNT_CURRENCY = 36,
  ACCOUNT_COMPANY = 2
};
enum ENUM_TERMINAL_INFO_INTEGER { TERMINAL_CONNECTED = 6, TERMINAL_DLLS_ALLOWED = 7 };
enum ENUM_MQL_INFO_INTEGER { MQL_PROGRAM_TYPE = 2, MQL_DLLS_ALLOWED = 3, MQL_TESTER = 6 };
enum ENUM_MQL_INFO_STRING { MQL_PROGRAM_NAME = 0, MQL_PROGRAM_PATH = 1 };
enum ENUM_PROGRAM_TYPE { PROGRAM_SCRIPT = 1, PROGRAM_EXPERT = 2, PROGRAM_INDICATOR = 3 };

inline constexpr int TIME_DATE = 1;
inline constexpr int TIME_MINUTES = 2;
inline constexpr int TIME_SECONDS = 4;

struct MqlDateTime {
  int year = 0;
  int mon = 0;
  int day = 0;
  int hour = 0;
  int min = 0;
  int sec = 0;
  int day_of_week = 0;  // 0 = Sunday
  int day_of_year = 0;  // 0 = 1 January
};

// --- Arrays --------------------------------------------------------------------------------------

// `T a[N]` (the translator writes `mql::Array<T> a{mql::StaticSize(N)}`): an array whose size
// is fixed; -1 takes the size of the initializer list.
struct StaticSize {
  explicit StaticSize(int n) : size(n) {}
  int size;
};

// An index into an Array, with where the access was written (the MQL file and line, through the
// translator's #line directives), for the critical error's text.
struct Index {
  Index(long long i,  // NOLINT(google-explicit-constructor)
        std::source_location where = std::source_location::current())
      : value(i), where(where) {}
  long long value;
  std::source_location where;
};

// Throws CriticalError "array out of range in '<file>' (<line>,<column>)".
[[noreturn]] void ArrayOutOfRange(const Index& index);

// MQL's arrays, dynamic (`T a[]`) or static (`T a[N]`). Out-of-range indexes raise the critical
// error instead of undefined behaviour. A series array (ArraySetAsSeries) counts from the end.
template <typename T>
class Array {
  struct BoolCell {
    bool value = false;
  };
  using Cell = std::conditional_t<std::is_same_v<T, bool>, BoolCell, T>;

 public:
  Array() = default;
  explicit Array(StaticSize size) : cells_(size.size > 0 ? size.size : 0), static_(true) {}
  Array(StaticSize size, std::initializer_list<T> values) : static_(true) {
    cells_.resize(size.size < 0 ? values.size() : static_cast<std::size_t>(size.size));
    std::size_t i = 0;
    for (const T& v : values) {
      if (i < cells_.size()) Ref(cells_[i++]) = v;
    }
  }

  T& operator[](Index i) { return Ref(cells_[Physical(i)]); }
  const T& operator[](Index i) const { return Ref(const_cast<Cell&>(cells_[Physical(i)])); }

  int Size() const { return static_cast<int>(cells_.size()); }
  bool IsStatic() const { return static_; }
  bool IsSeries() const { return series_; }
  // MQL's ArrayResize: a static array keeps its size (new_size if it fits, else -1).
  int Resize(int new_size, int reserve) {
    if (static_) return new_size <= Size() ? new_size : -1;
    if (new_size < 0) return -1;
    if (reserve > 0) cells_.reserve(static_cast<std::size_t>(new_size) + reserve);
    cells_.resize(static_cast<std::size_t>(new_size));
    return new_size;
  }
  void Free() {
    if (!static_) cells_.clear();
  }
  bool SetAsSeries(bool flag) const {
    if (static_) return false;
    series_ = flag;
    return true;
  }
  // The elements in storage order (index 0 first unless series), for DLL calls.
  T* data() { return cells_.empty() ? nullptr : &Ref(cells_[0]); }
  // The elements as the program indexes them.
  std::vector<T> Values() const {
    std::vector<T> out;
    for (int i = 0; i < Size(); ++i) out.push_back((*this)[i]);
    return out;
  }

 private:
  static T& Ref(Cell& c) {
    if constexpr (std::is_same_v<T, bool>) {
      return c.value;
    } else {
      return c;
    }
  }
  std::size_t Physical(const Index& i) const {
    if (i.value < 0 || i.value >= static_cast<long long>(cells_.size())) ArrayOutOfRange(i);
    auto k = static_cast<std::size_t>(i.value);
    return series_ ? cells_.size() - 1 - k : k;
  }

  std::vector<Cell> cells_;
  bool static_ = false;
  mutable bool series_ = false;  // MQL sets it on the const arrays of OnCalculate too
};

template <typename T>
int ArraySize(const Array<T>& array) {
  return array.Size();
}
template <typename T>
int ArrayResize(Array<T>& array, int new_size, int reserve_size = 0) {
  return array.Resize(new_size, reserve_size);
}
template <typename T>
void ArrayFree(Array<T>& array) {
  array.Free();
}
template <typename T, typename V>
int ArrayInitialize(Array<T>& array, V value) {
  for (int i = 0; i < array.Size(); ++i) array[i] = static_cast<T>(value);
  return array.Size();
}
template <typename T>
bool ArraySetAsSeries(const Array<T>& array, bool flag) {
  return array.SetAsSeries(flag);
}
template <typename T>
bool ArrayGetAsSeries(const Array<T>& array) {
  return array.IsSeries();
}
// Copies `count` elements (WHOLE_ARRAY or too many: the rest of `source`) from src_start to
// dst_start; a dynamic destination grows to hold them, a static one takes what fits. Returns the
// number copied.
template <typename T>
int ArrayCopy(Array<T>& destination, const Array<T>& source, int dst_start = 0, int src_start = 0,
              int count = WHOLE_ARRAY) {
  if (dst_start < 0 || src_start < 0 || src_start > source.Size()) return 0;
  int available = source.Size() - src_start;
  if (count < 0 || count > available) count = available;
  if (destination.IsStatic()) {
    count = std::min(count, std::max(0, destination.Size() - dst_start));
  } else if (destination.Size() < dst_start + count) {
    destination.Resize(dst_start + count, 0);
  }
  for (int i = 0; i < count; ++i) destination[dst_start + i] = source[src_start + i];
  return count;
}

// --- Strings -------------------------------------------------------------------------------------

int StringLen(const string& text);
#ifdef __MQL5__
// length -1 (or any negative): to the end; 0: "".
string StringSubstr(const string& text, int start_pos, int length = -1);
#else
// length 0 or less: to the end.
string StringSubstr(const string& text, int start_pos, int length = 0);
#endif
int StringFind(const string& text, const string& match, int start_pos = 0);
int StringReplace(string& text, const string& find, const string& replacement);
// character 0 leaves the string empty (MQL allocates the room but the length is 0).
bool StringInit(string& text, int new_len = 0, ushort character = 0);
ushort StringGetCharacter(const string& text, int pos);
bool StringSetCharacter(string& text, int pos, ushort character);
bool StringToUpper(string& text);
bool StringToLower(string& text);
#ifdef __MQL5__
int StringTrimLeft(string& text);  // returns the characters cut
int StringTrimRight(string& text);
#else
string StringTrimLeft(const string& text);  // returns the cut copy
string StringTrimRight(const string& text);
#endif
int StringSplit(const string& text, ushort separator, Array<string>& result);
string IntegerToString(long number, int str_len = 0, ushort fill_symbol = ' ');
string DoubleToString(double value, int digits = 8);
string TimeToString(datetime value, int mode = TIME_DATE | TIME_MINUTES);
long StringToInteger(const string& text);
double StringToDouble(const string& text);
datetime StringToTime(const string& text);

namespace internal {

// One argument of StringFormat or Print, as text or number.
struct FormatArg {
  enum Kind { kSigned, kUnsigned, kDouble, kText, kBool, kTime };
  Kind kind = kSigned;
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  std::string text;  // UTF-8
};

inline FormatArg MakeArg(FormatArg::Kind kind, long long i, unsigned long long u, double d,
                         std::string text) {
  FormatArg a;
  a.kind = kind;
  a.i = i;
  a.u = u;
  a.d = d;
  a.text = std::move(text);
  return a;
}
inline FormatArg Arg(const string& v) { return MakeArg(FormatArg::kText, 0, 0, 0, Utf8(v)); }
inline FormatArg Arg(const char* v) { return MakeArg(FormatArg::kText, 0, 0, 0, v ? v : ""); }
inline FormatArg Arg(const char16_t* v) { return Arg(string(v)); }
inline FormatArg Arg(datetime v) { return MakeArg(FormatArg::kTime, v, 0, 0, ""); }
inline FormatArg Arg(Null) { return Arg(string()); }
template <typename T>
FormatArg Arg(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return MakeArg(FormatArg::kBool, v ? 1 : 0, 0, 0, "");
  } else if constexpr (std::is_enum_v<T>) {
    return MakeArg(FormatArg::kSigned, static_cast<long long>(v), 0, 0, "");
  } else if constexpr (std::is_floating_point_v<T>) {
    return MakeArg(FormatArg::kDouble, 0, 0, static_cast<double>(v), "");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return MakeArg(FormatArg::kSigned, static_cast<long long>(v), 0, 0, "");
  } else if constexpr (std::is_integral_v<T>) {
    return MakeArg(FormatArg::kUnsigned, static_cast<long long>(v),
                   static_cast<unsigned long long>(v), 0, "");
  } else {
    static_assert(std::is_arithmetic_v<T>, "Print and StringFormat take simple types only");
  }
}

std::string PrintText(const std::vector<FormatArg>& args);
std::string Format(const string& format, const std::vector<FormatArg>& args);
std::string NumberText(double value);  // as Print writes a double
void Log(std::string text);
void LogAlert(std::string text);
void SetComment(std::string text);

}  // namespace internal

template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int>>
string::string(T value) : string(internal::PrintText({internal::Arg(value)}).c_str()) {}

// printf-like: %d %i %u %x %X %o %c %e %E %f %g %G %s %%, with flags, width and precision.
template <typename... A>
string StringFormat(const string& format, const A&... args) {
  return string(internal::Format(format, {internal::Arg(args)...}).c_str());
}

// --- Output --------------------------------------------------------------------------------------

// The arguments as the terminal writes them (doubles with up to 16 significant digits, bool as
// true/false, datetime as yyyy.mm.dd hh:mi:ss), one line in Terminal::prints, echoed to stdout.
template <typename... A>
void Print(const A&... args) {
  internal::Log(internal::PrintText({internal::Arg(args)...}));
}
template <typename... A>
void PrintFormat(const string& format, const A&... args) {
  internal::Log(internal::Format(format, {internal::Arg(args)...}));
}
template <typename... A>
void Alert(const A&... args) {
  internal::LogAlert(internal::PrintText({internal::Arg(args)...}));
}
// The other ways of telling the trader (Terminal::notifications, sounds, mails). As in the
// references: a push notification fails when notifications are off in the options or the text is
// over 255 characters; a mail fails when mail is not set up.
bool SendNotification(const string& text);
bool PlaySound(const string& filename);
bool SendMail(const string& subject, const string& some_text);

template <typename... A>
void Comment(const A&... args) {
  internal::SetComment(internal::PrintText({internal::Arg(args)...}));
}

// --- Math ----------------------------------------------------------------------------------------

template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
T MathAbs(T value) {
  return value < 0 ? static_cast<T>(-value) : value;
}
#ifdef __MQL5__
// MQL5: the result has the larger of the two types.
template <typename A, typename B>
std::common_type_t<A, B> MathMax(A a, B b) {
  using R = std::common_type_t<A, B>;
  return static_cast<R>(a) > static_cast<R>(b) ? static_cast<R>(a) : static_cast<R>(b);
}
template <typename A, typename B>
std::common_type_t<A, B> MathMin(A a, B b) {
  using R = std::common_type_t<A, B>;
  return static_cast<R>(a) < static_cast<R>(b) ? static_cast<R>(a) : static_cast<R>(b);
}
#else
double MathMax(double a, double b);
double MathMin(double a, double b);
#endif
double MathRound(double value);  // half away from zero
double MathFloor(double value);
double MathCeil(double value);
double MathPow(double base, double exponent);
double MathSqrt(double value);
double MathMod(double value, double value2);  // the remainder of value / value2, fmod
bool MathIsValidNumber(double value);
double NormalizeDouble(double value, int digits);

// --- Time ----------------------------------------------------------------------------------------

datetime TimeGMT();
datetime TimeLocal();
// The server time of the last quote: follows the clock while quotes flow, stays while frozen.
datetime TimeCurrent();
datetime TimeCurrent(MqlDateTime& dt_struct);
#ifdef __MQL5__
datetime TimeTradeServer();  // the server's time now
datetime TimeTradeServer(MqlDateTime& dt_struct);
ulong GetTickCount64();
#endif
int TimeGMTOffset();  // TimeGMT() - TimeLocal()
int TimeDaylightSavings();
uint GetTickCount();  // milliseconds of the simulated clock
// Advances the simulated clock (and waits for real up to Terminal::real_sleep_limit_ms, so that a
// polling loop does not spin); does nothing in an indicator, as in the terminal.
void Sleep(int milliseconds);
bool TimeToStruct(datetime value, MqlDateTime& dt_struct);
datetime StructToTime(const MqlDateTime& dt_struct);
#ifdef __MQL4__
int TimeDayOfWeek(datetime date);
int TimeDayOfYear(datetime date);
int TimeDay(datetime date);
int TimeMonth(datetime date);
int TimeYear(datetime date);
int TimeHour(datetime date);
int TimeMinute(datetime date);
int TimeSeconds(datetime date);
int DayOfWeek();
int Hour();
#endif

// --- Chart ---------------------------------------------------------------------------------------

#ifdef __MQL5__
using Timeframe = ENUM_TIMEFRAMES;
using ChartIntegerId = ENUM_CHART_PROPERTY_INTEGER;
using ChartDoubleId = ENUM_CHART_PROPERTY_DOUBLE;
using ObjectIntegerId = ENUM_OBJECT_PROPERTY_INTEGER;
using ObjectDoubleId = ENUM_OBJECT_PROPERTY_DOUBLE;
using ObjectStringId = ENUM_OBJECT_PROPERTY_STRING;
#else
// MQL4's signatures take these as int.
using Timeframe = int;
using ChartIntegerId = int;
using ChartDoubleId = int;
using ObjectIntegerId = int;
using ObjectDoubleId = int;
using ObjectStringId = int;
#endif

string Symbol();
#ifdef __MQL5__
ENUM_TIMEFRAMES Period();
int Digits();
double Point();
#else
int Period();
// MQL4 has both the predefined variables Digits, Point and Bars and functions of those names.
struct DigitsValue {
  operator int() const;  // NOLINT
  int operator()() const { return *this; }
};
struct PointValue {
  operator double() const;  // NOLINT
  double operator()() const { return *this; }
};
inline constexpr DigitsValue Digits{};
inline constexpr PointValue Point{};
#endif
int PeriodSeconds(Timeframe period = PERIOD_CURRENT);
// Asynchronous, as both references say: the request is queued (Terminal::symbol_period_requests)
// and the chart changes only after the handler returns (Terminal::ApplySymbolPeriod); false with
// ERR_MARKET_UNKNOWN_SYMBOL (4301) for a symbol the terminal does not know.
bool ChartSetSymbolPeriod(long chart_id, const string& symbol, Timeframe period);
long ChartID();

long ChartGetInteger(long chart_id, ChartIntegerId prop_id, int sub_window = 0);
bool ChartGetInteger(long chart_id, ChartIntegerId prop_id, int sub_window, long& long_var);
bool ChartSetInteger(long chart_id, ChartIntegerId prop_id, long value);
bool ChartSetInteger(long chart_id, ChartIntegerId prop_id, int sub_window, long value);
double ChartGetDouble(long chart_id, ChartDoubleId prop_id, int sub_window = 0);
bool ChartGetDouble(long chart_id, ChartDoubleId prop_id, int sub_window, double& double_var);
bool ChartSetDouble(long chart_id, ChartDoubleId prop_id, double value);
void ChartRedraw(long chart_id = 0);

// Bars of the chart's symbol and period (`symbol` "" or NULL: the chart's); 0 and an error
// otherwise. shift 0 is the newest bar.
datetime iTime(const string& symbol, Timeframe timeframe, int shift);
double iOpen(const string& symbol, Timeframe timeframe, int shift);
double iHigh(const string& symbol, Timeframe timeframe, int shift);
double iLow(const string& symbol, Timeframe timeframe, int shift);
double iClose(const string& symbol, Timeframe timeframe, int shift);
int iBars(const string& symbol, Timeframe timeframe);
#ifdef __MQL5__
int Bars(const string& symbol, ENUM_TIMEFRAMES timeframe);
#else
struct BarsValue {
  operator int() const;  // NOLINT
  int operator()(const string& symbol, int timeframe) const;
};
inline constexpr BarsValue Bars{};
#endif

double SymbolInfoDouble(const string& name, ENUM_SYMBOL_INFO_DOUBLE prop_id);
bool SymbolInfoDouble(const string& name, ENUM_SYMBOL_INFO_DOUBLE prop_id, double& double_var);
long SymbolInfoInteger(const string& name, ENUM_SYMBOL_INFO_INTEGER prop_id);
bool SymbolInfoInteger(const string& name, ENUM_SYMBOL_INFO_INTEGER prop_id, long& long_var);

// --- Objects -------------------------------------------------------------------------------------

namespace internal {
bool CreateObject(long chart_id, const string& name, ENUM_OBJECT type, int sub_window,
                  std::vector<std::pair<long long, double>> points);
template <typename... More>
void CollectPoints(std::vector<std::pair<long long, double>>& points, More... more) {
  static_assert(sizeof...(More) % 2 == 0, "ObjectCreate takes time and price pairs");
  long long values[] = {0, static_cast<long long>(more)...};
  double prices[] = {0, static_cast<double>(more)...};
  for (std::size_t k = 1; k + 1 <= sizeof...(More); k += 2) {
    points.emplace_back(values[k], prices[k + 1]);
  }
}
}  // namespace internal

// Creates an object (chart id 0 or ChartID(), window 0). On an existing name MQL5 moves its
// anchor points and returns true; MQL4 returns false with ERR_OBJECT_ALREADY_EXISTS.
template <typename... More>
bool ObjectCreate(long chart_id, const string& name, ENUM_OBJECT type, int sub_window,
                  datetime time1, double price1, More... more) {
  std::vector<std::pair<long long, double>> points{{time1, price1}};
  internal::CollectPoints(points, more...);
  return internal::CreateObject(chart_id, name, type, sub_window, std::move(points));
}
bool ObjectDelete(long chart_id, const string& name);
int ObjectFind(long chart_id, const string& name);  // window, or -1
int ObjectsDeleteAll(long chart_id, const string& prefix, int sub_window = -1,
                     int object_type = -1);
int ObjectsDeleteAll(long chart_id, int sub_window = -1, int object_type = -1);
int ObjectsTotal(long chart_id, int sub_window = -1, int type = -1);
string ObjectName(long chart_id, int pos, int sub_window = -1, int type = -1);
bool ObjectMove(long chart_id, const string& name, int point_index, datetime time, double price);
#ifdef __MQL4__
bool ObjectCreate(const string& name, ENUM_OBJECT type, int sub_window, datetime time1,
                  double price1, datetime time2 = 0, double price2 = 0, datetime time3 = 0,
                  double price3 = 0);
bool ObjectDelete(const string& name);
int ObjectFind(const string& name);
int ObjectsTotal(int type = EMPTY);
string ObjectName(int index);
#endif

bool ObjectSetInteger(long chart_id, const string& name, ObjectIntegerId prop_id, long value);
bool ObjectSetInteger(long chart_id, const string& name, ObjectIntegerId prop_id, int prop_modifier,
                      long value);
bool ObjectSetDouble(long chart_id, const string& name, ObjectDoubleId prop_id, double value);
bool ObjectSetDouble(long chart_id, const string& name, ObjectDoubleId prop_id, int prop_modifier,
                     double value);
bool ObjectSetString(long chart_id, const string& name, ObjectStringId prop_id,
                     const string& value);
bool ObjectSetString(long chart_id, const string& name, ObjectStringId prop_id, int prop_modifier,
                     const string& value);
long ObjectGetInteger(long chart_id, const string& name, ObjectIntegerId prop_id,
                      int prop_modifier = 0);
bool ObjectGetInteger(long chart_id, const string& name, ObjectIntegerId prop_id, int prop_modifier,
                      long& long_var);
double ObjectGetDouble(long chart_id, const string& name, ObjectDoubleId prop_id,
                       int prop_modifier = 0);
bool ObjectGetDouble(long chart_id, const string& name, ObjectDoubleId prop_id, int prop_modifier,
                     double& double_var);
string ObjectGetString(long chart_id, const string& name, ObjectStringId prop_id,
                       int prop_modifier = 0);
bool ObjectGetString(long chart_id, const string& name, ObjectStringId prop_id, int prop_modifier,
                     string& string_var);

// --- Events, -------------------------------------------------------------------------------------

bool EventSetTimer(int seconds);
bool EventSetMillisecondTimer(int milliseconds);
void EventKillTimer();

datetime GlobalVariableSet(const string& name, double value);  // 0 on failure
double GlobalVariableGet(const string& name);
bool GlobalVariableGet(const string& name, double& double_var);
bool GlobalVariableCheck(const string& name);
bool GlobalVariableDel(const string& name);
datetime GlobalVariableTime(const string& name);
int GlobalVariablesDeleteAll(const string& prefix_name = string(), datetime limit_data = 0);
int GlobalVariablesTotal();
string GlobalVariableName(int index);

string AccountInfoString(ENUM_ACCOUNT_INFO_STRING property_id);
int TerminalInfoInteger(int property_id);
int MQLInfoInteger(int property_id);
string MQLInfoString(int property_id);
int GetLastError();
void ResetLastError();
void SetUserError(ushort user_error);
bool IsStopped();
int UninitializeReason();
#ifdef __MQL4__
string AccountServer();
bool IsConnected();
bool IsDllsAllowed();
#endif

// The predefined variables (_Symbol, _Digits, _Point, _Period, _LastError, _UninitReason,
// _StopFlag) are macros the translated program defines for itself: names like _Period are the
// standard library's own, so they cannot be macros here.

// --- Custom indicators ---------------------------------------------------------------------------

enum ENUM_INDEXBUFFER_TYPE {
  INDICATOR_DATA = 0,
  INDICATOR_COLOR_INDEX = 1,
  INDICATOR_CALCULATIONS = 2
};
enum ENUM_CUSTOMIND_PROPERTY_INTEGER {
  INDICATOR_DIGITS = 0,
  INDICATOR_HEIGHT = 1,
  INDICATOR_LEVELS = 2,
  INDICATOR_LEVELCOLOR = 3,
  INDICATOR_LEVELSTYLE = 4,
  INDICATOR_LEVELWIDTH = 5
};
enum ENUM_CUSTOMIND_PROPERTY_DOUBLE {
  INDICATOR_MINIMUM = 0,
  INDICATOR_MAXIMUM = 1,
  INDICATOR_LEVELVALUE = 2
};
enum ENUM_CUSTOMIND_PROPERTY_STRING { INDICATOR_SHORTNAME = 0, INDICATOR_LEVELTEXT = 1 };
#ifdef __MQL5__
enum ENUM_DRAW_TYPE {
  DRAW_NONE = 0,
  DRAW_LINE = 1,
  DRAW_SECTION = 2,
  DRAW_HISTOGRAM = 3,
  DRAW_HISTOGRAM2 = 4,
  DRAW_ARROW = 5
};
enum ENUM_PLOT_PROPERTY_INTEGER {
  PLOT_ARROW = 0,
  PLOT_ARROW_SHIFT = 1,
  PLOT_DRAW_BEGIN = 2,
  PLOT_DRAW_TYPE = 3,
  PLOT_SHOW_DATA = 4,
  PLOT_SHIFT = 5,
  PLOT_LINE_STYLE = 6,
  PLOT_LINE_WIDTH = 7,
  PLOT_COLOR_INDEXES = 8,
  PLOT_LINE_COLOR = 9
};
enum ENUM_PLOT_PROPERTY_DOUBLE { PLOT_EMPTY_VALUE = 0 };
enum ENUM_PLOT_PROPERTY_STRING { PLOT_LABEL = 0 };
#else
// MQL4's drawing shapes for SetIndexStyle.
inline constexpr int DRAW_LINE = 0, DRAW_SECTION = 1, DRAW_HISTOGRAM = 2, DRAW_ARROW = 3,
                     DRAW_ZIGZAG = 4, DRAW_NONE = 12;
#endif

// Binds `buffer` as the indicator's buffer `index`. From then on the terminal sizes it to the
// chart's bars before each OnCalculate (Terminal::SizeBuffers), a new bar's cell added at the
// end; it starts indexed as a plain array in MQL5 and as a series (0 = newest) in MQL4.
// ArraySetAsSeries after binding sets the order in both. A new cell holds EMPTY_VALUE (the
// plot's empty value) in MQL4; MQL5 does not initialise it (here: 0).
bool SetIndexBuffer(int index, Array<double>& buffer,
                    ENUM_INDEXBUFFER_TYPE data_type = INDICATOR_DATA);
bool IndicatorSetInteger(int prop_id, int prop_value);
bool IndicatorSetInteger(int prop_id, int prop_modifier, int prop_value);
bool IndicatorSetDouble(int prop_id, double prop_value);
bool IndicatorSetDouble(int prop_id, int prop_modifier, double prop_value);
bool IndicatorSetString(int prop_id, const string& prop_value);
bool IndicatorSetString(int prop_id, int prop_modifier, const string& prop_value);
#ifdef __MQL5__
bool PlotIndexSetInteger(int plot_index, int prop_id, int prop_value);
bool PlotIndexSetInteger(int plot_index, int prop_id, int prop_modifier, int prop_value);
bool PlotIndexSetDouble(int plot_index, int prop_id, double prop_value);
bool PlotIndexSetString(int plot_index, int prop_id, const string& prop_value);
#else
bool IndicatorBuffers(int count);  // at most 512
void SetIndexStyle(int index, int type, int style = EMPTY, int width = EMPTY, color clr = clrNONE);
void SetIndexLabel(int index, const string& text);  // NULL: not in the data window
void SetIndexEmptyValue(int index, double value);
void IndicatorShortName(const string& name);
void IndicatorDigits(int digits);
void SetLevelValue(int level, double value);
#endif
// The window the calling indicator runs in (0 = the main window); -1 from a script or expert.
int ChartWindowFind();
// The window of the indicator whose short name is `indicator_shortname`, else -1.
int ChartWindowFind(long chart_id, const string& indicator_shortname);

// --- Indicators made by a program (iCustom)
// -------------------------------------------------------

// One of iCustom's input parameters, as the caller wrote it.
struct InputValue {
  enum Kind { kInteger, kReal, kText };
  Kind kind = kInteger;
  long long integer = 0;
  double real = 0;
  string text;
};
inline InputValue MakeInput(const string& v) { return {InputValue::kText, 0, 0, v}; }
inline InputValue MakeInput(const char16_t* v) { return MakeInput(string(v)); }
inline InputValue MakeInput(const char* v) { return MakeInput(string(v)); }
inline InputValue MakeInput(Null) { return MakeInput(string()); }
inline InputValue MakeInput(datetime v) { return {InputValue::kInteger, v, 0, {}}; }
template <typename T>
InputValue MakeInput(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return {InputValue::kReal, 0, static_cast<double>(v), {}};
  } else {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "an input is a number or a text");
    return {InputValue::kInteger, static_cast<long long>(v), 0, {}};
  }
}
// Sets an input of the indicator from iCustom's parameter, converted as MQL converts it; the
// translator writes one call per input, in the order of the program's inputs.
template <typename T>
void AssignInput(T& target, const InputValue& value) {
  if constexpr (std::is_same_v<T, string>) {
    if (value.kind != InputValue::kText) throw HarnessError("iCustom: a number for a text input");
    target = value.text;
  } else {
    if (value.kind == InputValue::kText) throw HarnessError("iCustom: a text for a number input");
    if constexpr (std::is_floating_point_v<T>) {
      target = value.kind == InputValue::kReal ? value.real : static_cast<T>(value.integer);
    } else {
      target = static_cast<T>(value.kind == InputValue::kReal ? static_cast<long long>(value.real)
                                                              : value.integer);
    }
  }
}

namespace internal {
// The indicator `name` made for the calling program with `inputs` (or the one already made with
// the same inputs): its handle, or -1 when it is not known or its OnInit failed.
int CreateCustomIndicator(const string& symbol, int period, const string& name,
                          std::vector<InputValue> inputs);
// Buffer `buffer` of the made indicator at `shift` (0 = the newest bar); nullopt before it has
// calculated or for no such cell.
std::optional<double> CustomIndicatorValue(int handle, int buffer, int shift);
}  // namespace internal

#ifdef __MQL5__
inline constexpr int INVALID_HANDLE = -1;
inline constexpr int ERR_INDICATOR_DATA_NOT_FOUND = 4806;
inline constexpr int ERR_INDICATOR_WRONG_HANDLE = 4807;
// Makes the indicator `name` (a program the test registered in Terminal::indicator_programs)
// with the inputs given, in order; the rest keep their defaults. The terminal calculates it on
// each tick (Terminal::Tick) before the expert's OnTick; it gets no timer events.
template <typename... A>
int iCustom(const string& symbol, ENUM_TIMEFRAMES period, const string& name, const A&... inputs) {
  return internal::CreateCustomIndicator(symbol, period, name, {MakeInput(inputs)...});
}
// Copies `count` values of buffer `buffer_num` from the bar `start_pos` back (0 = the newest):
// the oldest first unless `buffer` is a series. -1 before the indicator has calculated.
int CopyBuffer(int indicator_handle, int buffer_num, int start_pos, int count,
               Array<double>& buffer);
int BarsCalculated(int indicator_handle);
bool IndicatorRelease(int indicator_handle);
#else
namespace internal {
double CustomValue(const string& symbol, int timeframe, const string& name,
                   std::vector<InputValue> all);
}
// The indicator's inputs, then the buffer (mode) and the bar (shift). The terminal makes the
// indicator at the first call and calculates it when a call comes on a new tick; it gets no timer
// events. EMPTY_VALUE where it has no value.
template <typename... A>
double iCustom(const string& symbol, int timeframe, const string& name, const A&... args) {
  static_assert(sizeof...(A) >= 2, "iCustom ends with the buffer and the bar");
  return internal::CustomValue(symbol, timeframe, name, {MakeInput(args)...});
}
#endif

// --- DLL -----------------------------------------------------------------------------------------

// One call of an imported function, as the terminal made it.
struct ImportCall {
  std::string function;
  std::vector<long long> int_args;     // the integer arguments passed by value, in order
  long long result = 0;                // the integer result, 0 for void
  double seconds = 0;                  // how long the call took (real time)
  std::vector<std::string> text_args;  // the `string` arguments, in order (UTF-8)
};

// The address of the export `name` of `module` ("k5-mkview.dll"): looked up in the library
// whose path Terminal::library_path gives (dlopen, dlsym). Throws CriticalError while DLL imports
// are not allowed, HarnessError when the library does not load or has no such export.
void* ImportFunction(const std::string& module, const std::string& name);

namespace import {

// How each kind of MQL parameter crosses into the DLL (the translator's wrappers use these).
template <typename T>
struct ValueArg {
  using Native = std::conditional_t<std::is_same_v<T, datetime>, long long, T>;
  Native value;
  Native native() const { return value; }
  void Record(ImportCall& call) const {
    if constexpr (std::is_integral_v<Native>) call.int_args.push_back(value);
  }
  void Finish() {}
};
template <typename T>
ValueArg<T> Value(T value) {
  return {static_cast<typename ValueArg<T>::Native>(value)};
}

// `string`: the text with a terminating 0.
struct TextInArg {
  using Native = const char16_t*;
  std::u16string text;
  Native native() const { return text.c_str(); }
  void Record(ImportCall& call) const { call.text_args.push_back(Utf8(text)); }
  void Finish() {}
};
TextInArg TextIn(const string& text);

// `string &`: a buffer holding the string's characters and a terminating 0; the DLL may write
// that many characters and a 0. Afterwards the string is the characters up to the first 0.
// Writing past the 0 throws HarnessError.
struct TextBufferArg {
  using Native = char16_t*;
  string& target;
  std::u16string buffer;  // characters, 0, guard
  std::size_t capacity;
  Native native() { return buffer.data(); }
  void Record(ImportCall&) const {}
  void Finish();
};
TextBufferArg TextBuffer(string& target);

// `T &a[]`: the first element. Writing past the array's end throws HarnessError.
template <typename T>
struct ArrayPointerArg {
  using Native = T*;
  Array<T>& array;
  std::vector<T> buffer;  // the elements, then a guard
  Native native() { return buffer.data(); }
  void Record(ImportCall&) const {}
  void Finish();
};
// A value a DLL is unlikely to write past the end of an array.
template <typename T>
T Guard() {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(-1.234567e30);
  } else {
    return static_cast<T>(0x5A5A5A5A5A5A5A5ALL);
  }
}
template <typename T>
ArrayPointerArg<T> ArrayPointer(Array<T>& array) {
  ArrayPointerArg<T> arg{array, {}};
  arg.buffer.assign(array.data(), array.data() + array.Size());
  arg.buffer.resize(arg.buffer.size() + 4, Guard<T>());
  return arg;
}
[[noreturn]] void BufferOverrun(const char* what, std::size_t size);
template <typename T>
void ArrayPointerArg<T>::Finish() {
  std::size_t n = static_cast<std::size_t>(array.Size());
  for (std::size_t k = n; k < buffer.size(); ++k) {
    if (buffer[k] != Guard<T>()) BufferOverrun("an array", n);
  }
  for (std::size_t k = 0; k < n; ++k) array.data()[k] = buffer[k];
}

// `T &x`: the variable's address.
template <typename T>
struct PointerArg {
  using Native = T*;
  T& target;
  Native native() { return &target; }
  void Record(ImportCall&) const {}
  void Finish() {}
};
template <typename T>
PointerArg<T> Pointer(T& target) {
  return {target};
}

void RecordCall(ImportCall call);
// True once the process has begun to exit: the program's global objects are then destroyed after
// the test's library folder is gone, and their calls into the DLL are skipped.
bool ProcessExiting();
double SecondsSince(std::int64_t start_ns);
std::int64_t NowNs();

// Calls the export `function` of `module` (cdecl natively) with the arguments made by the helpers
// above, records the call in Terminal::import_calls and writes the results back.
template <typename R, typename... A>
R Call(const char* module, const char* function, A&&... args) {
  using NativeResult =
      std::conditional_t<std::is_same_v<R, string>, const char16_t*,
                         std::conditional_t<std::is_same_v<R, datetime>, long long, R>>;
  using Fn = NativeResult (*)(typename std::decay_t<A>::Native...);
  if (ProcessExiting()) {
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return R();
    }
  }
  auto fn = reinterpret_cast<Fn>(ImportFunction(module, function));
  ImportCall call;
  call.function = function;
  (args.Record(call), ...);
  std::int64_t start = NowNs();
  if constexpr (std::is_void_v<R>) {
    fn(args.native()...);
    call.seconds = SecondsSince(start);
    RecordCall(std::move(call));
    (args.Finish(), ...);
  } else {
    NativeResult result = fn(args.native()...);
    call.seconds = SecondsSince(start);
    if constexpr (std::is_integral_v<NativeResult>) call.result = result;
    RecordCall(std::move(call));
    (args.Finish(), ...);
    if constexpr (std::is_same_v<R, string>) {
      return result ? string(result) : string();
    } else {
      return static_cast<R>(result);
    }
  }
}

}  // namespace import

// --- The -----------------------------------------------------------------------------------------

enum class ProgramType { kScript, kIndicator, kExpert };

// The translated program names itself (its file's stem and kind) when the test starts.
struct ProgramRegistration {
  ProgramRegistration(const char* name, ProgramType type);
};

struct Bar {
  datetime time;  // the bar's opening time on the server's clock
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  long tick_volume = 0;
  long volume = 0;
  int spread = 0;
};

// What OnCalculate receives, indexed as this dialect passes it (MQL4: newest first).
struct Rates {
  Array<datetime> time;
  Array<double> open;
  Array<double> high;
  Array<double> low;
  Array<double> close;
  Array<long> tick_volume;
  Array<long> volume;
  Array<int> spread;
};

// A chart object as the program left it.
struct ChartObject {
  std::string name;
  ENUM_OBJECT type = OBJ_VLINE;
  int window = 0;
  std::vector<std::pair<long long, double>> points;  // anchor points: time, price
  // Every property the program set, by (property, modifier).
  std::map<std::pair<int, int>, long long> integers;
  std::map<std::pair<int, int>, double> doubles;
  std::map<std::pair<int, int>, std::string> strings;  // UTF-8

  // The property as set, or nullopt when the program never set it.
  std::optional<long long> Integer(int prop, int modifier = 0) const;
  std::optional<double> Double(int prop, int modifier = 0) const;
  std::optional<std::string> String(int prop, int modifier = 0) const;
};

struct GlobalVariable {
  double value = 0;
  datetime time;
};

// The terminal around the program. One per process (Get()); Reset() makes it new, except for the
// program's own name and kind. Everything is public for the test to set up and look at.
class Terminal {
 public:
  static Terminal& Get();

  // A terminal as after start: clock at 2024-01-17 10:00:00 UTC (a Wednesday), server at UTC+2,
  // local clock UTC, quotes flowing; chart EURUSD, 5 digits, H1, 120 bars around 1.10250;
  // connected to "TERVIK-k5 Practice-2", DLL imports allowed, no objects, globals, timer or logs;
  // library_path from the environment variable K5_MKVIEW_LIBRARY. Unloads the library.
  void Reset();

  // --- clock ---
  long long utc_ms = 0;                    // the simulated UTC, ms since 1970
  long long tick_origin_ms = 0;            // utc_ms when GetTickCount() was 0
  long long server_offset_seconds = 7200;  // server clock - UTC
  long long local_offset_seconds = 0;      // computer clock - UTC
  void SetUtc(datetime utc) { utc_ms = static_cast<long long>(utc) * 1000; }
  datetime Utc() const { return utc_ms / 1000; }
  datetime ServerTime() const { return Utc() + server_offset_seconds; }
  // Moves the clock on (timers do not fire; see RunTimer).
  void AdvanceMs(long long ms) { utc_ms += ms; }
  // From now on TimeCurrent() stays at the last quote's time (a weekend, a lost connection).
  void FreezeQuotes();
  void UnfreezeQuotes() { quotes_frozen = false; }
  bool quotes_frozen = false;
  datetime last_quote_time;  // server time, while frozen
  // How long Sleep really waits at most, so that a script's polling loop does not spin.
  int real_sleep_limit_ms = 20;
  // Called after each Sleep of the program (for instance to set `stopped`).
  std::function<void(int milliseconds)> on_sleep;

  // --- chart ---
  std::string symbol = "EURUSD";
  int digits = 5;
  ENUM_TIMEFRAMES period = PERIOD_H1;
  long chart_id = 131;
  int windows = 1;
  std::vector<Bar> bars;  // oldest first
  double bid = 0;
  double ask = 0;
  std::map<int, long long> chart_integers;
  std::map<int, double> chart_doubles;
  int redraw_count = 0;
  // Replaces the bars by `count` bars of the chart's period ending with the one open now (server
  // time), their closes around `price`; sets bid and ask from the last close.
  void MakeBars(int count, double price);
  int PeriodSecondsOf(ENUM_TIMEFRAMES timeframe) const;
  double PointSize() const;
  // The arrays OnCalculate gets for the bars.
  Rates ChartRates() const;

  // --- objects ---
  std::map<std::string, ChartObject> objects;  // by name (UTF-8)
  const ChartObject* Object(const std::string& name) const;
  // The chart and its objects as JSON for chart_png.py.
  std::string ChartJson(const std::string& title) const;

  // --- the indicator's window, buffers and plots ---
  int program_window = 0;  // where the terminal put the indicator (ChartWindowFind())
  std::map<int, Array<double>*> indicator_buffers;  // SetIndexBuffer, by index
  // A plot's properties as the program set them (PlotIndexSet* in MQL5, SetIndex* in MQL4; plot
  // i draws buffer i).
  struct Plot {
    std::optional<int> draw_type;  // the dialect's DRAW_* value
    std::optional<int> style;
    std::optional<int> width;
    std::optional<color> line_color;
    std::optional<std::string> label;  // UTF-8; "" hides it from the data window in MQL4
    std::optional<double> empty_value;
    std::optional<bool> show_data;
  };
  std::map<int, Plot> plots;
  // IndicatorSet*: by (property, modifier).
  std::map<std::pair<int, int>, long long> indicator_integers;
  std::map<std::pair<int, int>, double> indicator_doubles;
  std::map<std::pair<int, int>, std::string> indicator_strings;
  // Sizes the bound buffers to the bars, as the terminal does before OnCalculate.
  void SizeBuffers();
  // Buffer `index` at bar `shift` (0 = the newest), whatever the array's order; nullopt when the
  // buffer is not bound or has no such bar.
  std::optional<double> BufferValue(int index, int shift) const;

  // --- timer ---
  long long timer_ms = 0;        // the period EventSet*Timer set, 0 = none
  long long timer_start_ms = 0;  // utc_ms when it was set or last fired
  bool fail_next_timer = false;  // the next EventSet*Timer fails (ERR_CHART_CANNOT_CREATE_TIMER)
  // Advances the clock by `ms`, calling on_timer each time the timer's period has passed (the
  // period is read again after each call, as the program may change it). Returns the calls made.
  int RunTimer(long long ms, const std::function<void()>& on_timer);

  // --- global variables of the terminal (they outlive a program's reload) ---
  std::map<std::string, GlobalVariable> globals;

  // --- logs ---
  std::vector<std::string> prints;  // Print and PrintFormat, UTF-8
  std::vector<std::string> alerts;  // Alert
  std::string comment;              // the last Comment
  std::vector<std::string> notifications;  // SendNotification
  std::vector<std::string> sounds;         // PlaySound's file names
  std::vector<std::pair<std::string, std::string>> mails;  // SendMail: subject, text
  bool notifications_enabled = true;
  bool mail_enabled = true;

  // --- symbols, and ChartSetSymbolPeriod's queue ---
  std::set<std::string> known_symbols;  // empty: every symbol is known
  struct SymbolPeriodRequest {
    long chart_id;
    std::string symbol;
    int period;
  };
  std::vector<SymbolPeriodRequest> symbol_period_requests;
  // Carries out the queued requests for this chart (symbol and period change; the test reloads
  // the indicator as the terminal would) and empties the queue. Returns how many there were.
  int ApplySymbolPeriod();
  bool echo = true;                 // also write them to stdout

  // --- terminal and program ---
  bool dlls_allowed = true;
  bool connected = true;
  std::string account_server = "TERVIK-k5 Practice-2";
  bool stopped = false;  // IsStopped()
  int uninit_reason = 0;
  bool initialising = false;  // OnInit is running: MQL4's ChartWindowFind() gives -1 then
  bool tester = false;        // the program runs in the strategy tester (MQL_TESTER); the
                              // simulated clock is then the tester's
  int last_error = 0;
  std::string program_name;  // set by the translated program
  ProgramType program_type = ProgramType::kScript;

  // --- indicators a program makes (iCustom) ---
  // A translated indicator the program may make: the test binds it to one copy of the program.
  struct IndicatorProgram {
    std::function<void(const std::vector<InputValue>&)> set_inputs;
    std::function<int()> init;
    std::function<void(int reason)> deinit;
    std::function<int(int rates_total, int prev_calculated, const Rates& rates)> calculate;
  };
  std::map<std::string, IndicatorProgram> indicator_programs;  // by the name iCustom gives
  // What the terminal keeps of each program apart: the running one's is in the fields above.
  struct ProgramState {
    std::string program_name;
    ProgramType program_type = ProgramType::kIndicator;
    long long timer_ms = 0;
    long long timer_start_ms = 0;
    int program_window = 0;
    std::map<int, Array<double>*> indicator_buffers;
    std::map<int, Plot> plots;
    std::map<std::pair<int, int>, long long> indicator_integers;
    std::map<std::pair<int, int>, double> indicator_doubles;
    std::map<std::pair<int, int>, std::string> indicator_strings;
  };
  // Swaps the running program's state with `other`'s.
  void SwapProgramState(ProgramState& other);
  // Runs `call` as the program whose state `state` holds (its own timer, buffers, plots and
  // type), as when two copies of an indicator are loaded at once during a reload.
  template <typename F>
  auto RunAs(ProgramState& state, F call) {
    SwapProgramState(state);
    struct Back {
      Terminal& t;
      ProgramState& state;
      ~Back() { t.SwapProgramState(state); }
    } back{*this, state};
    return call();
  }
  // An indicator made by iCustom. The MQL5 reference (and MetaTrader 4 alike) gives such an
  // indicator no timer events: whatever timer its OnInit sets never fires, only ticks calculate it.
  struct CustomIndicator {
    std::string name;
    std::vector<InputValue> inputs;
    ProgramState state;
    int prev_calculated = 0;
    int bars_calculated = -1;  // -1 until its first OnCalculate
    long long calculated_tick = -1;
  };
  std::vector<std::unique_ptr<CustomIndicator>> custom_indicators;  // handle = index
  long long tick_count = 0;
  // A new quote: in MQL5 the made indicators are calculated first (in MQL4 iCustom calculates
  // on the first call of a tick), then `on_tick` (the expert's OnTick).
  void Tick(const std::function<void()>& on_tick);
  // Calculates a made indicator for the bars now (in its own state).
  void CalculateCustom(CustomIndicator& indicator);
  // Unloads every made indicator (OnDeinit with `reason`), as when the expert is removed.
  void ReleaseCustomIndicators(int reason);

  // --- DLL ---
  std::string library_path;  // the file behind "k5-mkview.dll"
  std::vector<ImportCall> import_calls;
  // Functions the test provides in place of a module's exports: module -> name -> address.
  std::map<std::string, std::map<std::string, void*>> in_process_exports;
  void* Import(const std::string& module, const std::string& name);
  void UnloadLibrary();

 private:
  Terminal();
  struct Library;
  std::shared_ptr<Library> library_;
};

}  // namespace mql

#endif  // K5_MKVIEW_TESTS_MQL_HARNESS_MQL_RUNTIME_H_
