// The harness's own rules where a mistake would make the program tests lie, checked through a
// small translated MQL program (testdata/runtime_probe.mq5) in each dialect: how `string &` and
// `double &a[]` cross into a DLL, arrays out of range, static arrays, StringSubstr's edges and
// ObjectCreate on a name that exists.

#include "mql_runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace program {
#include K5_MQL_PROGRAM
}

namespace {

using mql::Terminal;
using mql::operator""_mql;

// probe.dll, provided in process.
void FillText(char16_t* text, int count) {
  for (int i = 0; i < count; ++i) text[i] = u'x';
  text[count] = 0;
}
void FillValues(double* values, int count) {
  for (int i = 0; i < count; ++i) values[i] = 7.0;
}
int TextLength(const char16_t* text) {
  return static_cast<int>(std::char_traits<char16_t>::length(text));
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Terminal& t = Terminal::Get();
    t.Reset();
    t.echo = false;
    t.in_process_exports["probe.dll"] = {{"FillText", reinterpret_cast<void*>(&FillText)},
                                         {"FillValues", reinterpret_cast<void*>(&FillValues)},
                                         {"TextLength", reinterpret_cast<void*>(&TextLength)}};
  }
  Terminal& terminal() { return Terminal::Get(); }
};

// The library writes at most as many characters as the string held, plus a 0; the string is
// what precedes the first 0 afterwards.
struct BufferCase {
  const char* name;
  int capacity;  // StringInit(text, capacity, filler)
  mql::ushort filler;
  int count;         // characters the DLL writes before its 0
  const char* held;  // the string afterwards; nullptr: the DLL overran the buffer
};

TEST_F(RuntimeTest, StringReferenceIsABufferOfTheStringsOwnLength) {
  const BufferCase cases[] = {
      {"text shorter than the buffer ends at its 0", 5, '.', 2, "xx"},
      {"text filling the buffer", 5, '.', 5, "xxxxx"},
      {"nothing written", 5, '.', 0, ""},
      {"an empty string has no room", 0, '.', 0, ""},
      {"StringInit with character 0 leaves no room", 5, 0, 1, nullptr},
      {"one character more than the string held", 5, '.', 6, nullptr},
  };
  for (const BufferCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.held == nullptr) {
      try {
        program::FillBuffer(c.capacity, c.filler, c.count);
        ADD_FAILURE() << "no overrun reported";
      } catch (const mql::HarnessError& e) {
        EXPECT_STREQ(e.what(), ("FillText wrote past the end of a string & of " +
                                std::to_string(c.filler == 0 ? 0 : c.capacity) + " elements")
                                   .c_str());
      }
      continue;
    }
    EXPECT_EQ(mql::Utf8(program::FillBuffer(c.capacity, c.filler, c.count)), c.held);
    ASSERT_FALSE(terminal().import_calls.empty());
    EXPECT_EQ(terminal().import_calls.back().function, "FillText");
    EXPECT_EQ(terminal().import_calls.back().int_args, std::vector<long long>{c.count});
  }
}

TEST_F(RuntimeTest, StringArgumentIsTheTextWithAZero) {
  EXPECT_EQ(program::PassText(u"h\u00e9llo \u20ac"_mql), 7);
  EXPECT_EQ(terminal().import_calls.back().text_args,
            std::vector<std::string>{"h\xc3\xa9llo \xe2\x82\xac"});
  EXPECT_EQ(program::PassText(u""_mql), 0);
  EXPECT_EQ(terminal().import_calls.back().result, 0);
}

TEST_F(RuntimeTest, ArrayReferenceIsItsElementsAndNoMore) {
  EXPECT_EQ(program::FillArray(3, 3), 21.0);
  EXPECT_EQ(program::FillArray(3, 1), 7.0);
  EXPECT_EQ(program::FillArray(0, 0), 0.0);
  EXPECT_THROW(program::FillArray(3, 4), mql::HarnessError);
}

TEST_F(RuntimeTest, DllCallsNeedDllImportsAllowed) {
  terminal().dlls_allowed = false;
  EXPECT_THROW(program::PassText(u"x"_mql), mql::CriticalError);
  EXPECT_TRUE(terminal().import_calls.empty());
}

// MQL stops the program with "array out of range in '<file>' (<line>,<column>)".
TEST_F(RuntimeTest, IndexOutOfRangeIsTheTerminalsCriticalError) {
  struct Case {
    const char* name;
    std::function<double()> read;
    const char* where;  // file and line of the access in runtime_probe.mq5
  };
  const Case cases[] = {
      {"one past the end", [] { return program::ReadDynamic(3, 3); }, "'runtime_probe.mq5' (49,"},
      {"negative", [] { return program::ReadDynamic(3, -1); }, "'runtime_probe.mq5' (49,"},
      {"an empty array", [] { return program::ReadDynamic(0, 0); }, "'runtime_probe.mq5' (49,"},
      {"a static array", [] { return program::ReadStatic(3); }, "'runtime_probe.mq5' (55,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      ADD_FAILURE() << "no critical error";
    } catch (const mql::CriticalError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string("array out of range in ") + c.where, 0), 0u)
          << e.what();
    }
  }
  EXPECT_EQ(program::ReadStatic(2), 30);
  EXPECT_EQ(program::ReadDynamic(3, 2), 0.0);
}

TEST_F(RuntimeTest, StaticArraysKeepTheirSize) {
  struct Case {
    bool is_static;
    int new_size;
    int result;
    int size_after;
  };
  const Case cases[] = {
      {true, 2, 2, 4},  {true, 4, 4, 4},  {true, 5, -1, 4},   {true, 0, 0, 4},
      {false, 2, 2, 2}, {false, 9, 9, 9}, {false, -1, -1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.is_static ? "static, " : "dynamic, ") + std::to_string(c.new_size));
    int size_after = -7;
    int result = c.is_static ? program::ResizeStatic(c.new_size, size_after)
                             : program::ResizeDynamic(c.new_size, size_after);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(size_after, c.size_after);
  }
}

TEST_F(RuntimeTest, FunctionsMayBeCalledBeforeTheirDefinition) {
  EXPECT_EQ(program::CallsLater(), 60);  // Later() with its default 1, then Later(5)
}

TEST_F(RuntimeTest, StringSubstrAtItsEdges) {
  struct Case {
    const char* text;
    int start;
    int length;  // -2: left out
    const char* mql4;
    const char* mql5;
  };
  const Case cases[] = {
      {"abcdef", 2, 3, "cde", "cde"},
      {"abcdef", 2, -2, "cdef", "cdef"},
      {"abcdef", 2, 0, "cdef", ""},  // 0 is "to the end" only in MQL4
      {"abcdef", 2, -1, "cdef", "cdef"},
      {"abcdef", 4, 10, "ef", "ef"},
      {"abcdef", 0, 6, "abcdef", "abcdef"},
      {"abcdef", 5, 1, "f", "f"},
      {"abcdef", 6, 1, "", ""},
      {"abcdef", -1, 2, "", ""},
      {"", 0, -2, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.start) + " " +
                 std::to_string(c.length));
    mql::string text(c.text);
    mql::string got = c.length == -2 ? mql::StringSubstr(text, c.start)
                                     : mql::StringSubstr(text, c.start, c.length);
#ifdef __MQL5__
    EXPECT_EQ(mql::Utf8(got), c.mql5);
#else
    EXPECT_EQ(mql::Utf8(got), c.mql4);
#endif
  }
}

TEST_F(RuntimeTest, ObjectCreateOnAnExistingName) {
  using namespace mql;
  const string name("line");
  const datetime t1 = 1705485600, t2 = t1 + 3600, t3 = t1 + 7200;
  ASSERT_TRUE(ObjectCreate(0, name, OBJ_TREND, 0, t1, 1.1, t2, 1.2));
  ASSERT_TRUE(ObjectSetInteger(0, name, OBJPROP_COLOR, clrRed));
  ResetLastError();
  bool again = ObjectCreate(0, name, OBJ_RECTANGLE, 0, t2, 1.3, t3, 1.4);
  const ChartObject* line = terminal().Object("line");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->type, OBJ_TREND);
  EXPECT_EQ(line->Integer(OBJPROP_COLOR), clrRed);
  EXPECT_EQ(ObjectsTotal(ChartID(), -1, -1), 1);
  using Points = std::vector<std::pair<long long, double>>;
#ifdef __MQL5__
  // "If an object has already been created, an attempt is made to change its coordinates."
  EXPECT_TRUE(again);
  EXPECT_EQ(line->points, (Points{{t2, 1.3}, {t3, 1.4}}));
#else
  EXPECT_FALSE(again);
  EXPECT_EQ(GetLastError(), ERR_OBJECT_ALREADY_EXISTS);
  EXPECT_EQ(line->points, (Points{{t1, 1.1}, {t2, 1.2}}));
#endif
}

}  // namespace

namespace {

// Indicator buffers: the terminal sizes them to the bars, a new bar's cell at the end of storage,
// so a value stays with its bar whichever way the program indexes; MQL4 starts them as series and
// fills new cells with the empty value, MQL5 starts them plain and leaves new cells as they come.
TEST_F(RuntimeTest, IndicatorBuffersKeepEachValueWithItsBar) {
  using namespace mql;
#ifdef __MQL5__
  const bool series_at_binding = false;
  const double new_cell = 0.0;
#else
  const bool series_at_binding = true;
  const double new_cell = EMPTY_VALUE;
#endif
  struct Case {
    const char* name;
    int as_series;  // ArraySetAsSeries after binding: -1 none, else the flag
  };
  const Case cases[] = {{"as bound", -1}, {"as series", 1}, {"plain", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    terminal().Reset();
    terminal().MakeBars(3, 1.1);
    Array<double> buffer;
    ASSERT_TRUE(SetIndexBuffer(0, buffer));
    EXPECT_EQ(ArrayGetAsSeries(buffer), series_at_binding);
    if (c.as_series >= 0) ArraySetAsSeries(buffer, c.as_series == 1);
    const bool series = c.as_series < 0 ? series_at_binding : c.as_series == 1;
    terminal().SizeBuffers();
    ASSERT_EQ(ArraySize(buffer), 3);
    EXPECT_EQ(buffer[0], new_cell);
    buffer[series ? 0 : 2] = 42.0;  // the newest bar
    EXPECT_EQ(terminal().BufferValue(0, 0), 42.0);

    Bar next = terminal().bars.back();
    next.time += 3600;
    terminal().bars.push_back(next);
    terminal().SizeBuffers();
    ASSERT_EQ(ArraySize(buffer), 4);
    EXPECT_EQ(terminal().BufferValue(0, 1), 42.0);
    EXPECT_EQ(terminal().BufferValue(0, 0), new_cell);
    EXPECT_EQ(terminal().BufferValue(0, 4), std::nullopt);
    EXPECT_EQ(terminal().BufferValue(1, 0), std::nullopt);
  }
  Array<double> fixed{StaticSize(3)};
  EXPECT_FALSE(SetIndexBuffer(1, fixed));
}

TEST_F(RuntimeTest, ChartWindowFindIsTheIndicatorsOwnWindow) {
  using namespace mql;
  const ProgramType type = terminal().program_type;
  terminal().program_window = 1;
  EXPECT_EQ(ChartWindowFind(), -1);  // the probe is a script
  terminal().program_type = ProgramType::kIndicator;
  EXPECT_EQ(ChartWindowFind(), 1);
  EXPECT_EQ(ChartWindowFind(0, "k5 positioning"), -1);
  IndicatorSetString(INDICATOR_SHORTNAME, "k5 positioning");
  EXPECT_EQ(ChartWindowFind(0, "k5 positioning"), 1);
  EXPECT_EQ(ChartWindowFind(0, "other"), -1);
  terminal().program_type = type;
}

}  // namespace
