#include "books/book_reply.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/failure.h"
#include "net/json_reader.h"
#include "rapidjson/document.h"
#include "rapidjson/memorystream.h"

namespace k5_mkview {
namespace {

const char* kFull = R"({"orderBook":{"instrument":"EUR_USD","time":"2019-12-23T15:00:00Z",
  "price":"1.10250","bucketWidth":"0.00050","extra":{"deep":[1,2,{"x":null}]},
  "buckets":[{"price":"1.09000","longCountPercent":"0.0123","shortCountPercent":"0.0456"},
             {"price":"1.09050","longCountPercent":"0.5","shortCountPercent":"0.25","more":true}]}})";

TEST(BookReplyTest, MapsTheWholeBook) {
  std::optional<BookEnvelope> envelope = ReadBookEnvelope(kFull, "orderBook");
  ASSERT_TRUE(envelope && envelope->book);
  const Book& book = *envelope->book;
  EXPECT_EQ(book.Text(book.instrument), "EUR_USD");
  EXPECT_EQ(book.Text(book.time), "2019-12-23T15:00:00Z");
  EXPECT_EQ(book.Text(book.price), "1.10250");
  EXPECT_EQ(book.Text(book.bucketWidth), "0.00050");
  ASSERT_TRUE(book.buckets);
  ASSERT_EQ(book.buckets->size(), 2u);
  const Bucket& second = (*book.buckets)[1];
  EXPECT_EQ(book.Text(second.price), "1.09050");
  EXPECT_EQ(book.Text(second.longCountPercent), "0.5");
  EXPECT_EQ(book.Text(second.shortCountPercent), "0.25");
}

TEST(BookReplyTest, TheOtherKindsMemberIsNotTheBook) {
  std::optional<BookEnvelope> envelope = ReadBookEnvelope(kFull, "positionBook");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->book, nullptr);
}

TEST(BookReplyTest, NamesMatchWithoutCaseNumbersKeepTheirText) {
  auto envelope = ReadBookEnvelope(
      R"({"ORDERBOOK":{"Price":1.10250,"BUCKETWIDTH":5e-4,"Time":"t","buckets":[{"PRICE":-0.0}]}})",
      "orderBook");
  ASSERT_TRUE(envelope && envelope->book);
  const Book& book = *envelope->book;
  EXPECT_EQ(book.Text(book.price), "1.10250");
  EXPECT_EQ(book.Text(book.bucketWidth), "5e-4");
  EXPECT_EQ(book.Text((*book.buckets)[0].price), "-0.0");
}

TEST(BookReplyTest, EscapesAreResolved) {
  auto envelope = ReadBookEnvelope(R"({"orderBook":{"instrument":"EUR\/USD \"x\" \u0041"}})",
                                   "orderBook");
  EXPECT_EQ(envelope->book->Text(envelope->book->instrument), "EUR/USD \"x\" A");
}

struct AbsentCase {
  const char* body;
  bool envelope;  // an envelope came back
  bool book;      // it holds a book
};

class BookReplyAbsentTest : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(BookReplyAbsentTest, NoValueMeansNoRecordWithoutFailure) {
  auto envelope = ReadBookEnvelope(GetParam().body, "orderBook");
  EXPECT_EQ(envelope.has_value(), GetParam().envelope) << GetParam().body;
  if (envelope) {
    EXPECT_EQ(envelope->book != nullptr, GetParam().book) << GetParam().body;
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, BookReplyAbsentTest,
                         ::testing::Values(AbsentCase{"", false, false},
                                           AbsentCase{" \r\n\t ", false, false},
                                           AbsentCase{"null", false, false},
                                           AbsentCase{" null ", false, false},
                                           AbsentCase{"{}", true, false},
                                           AbsentCase{R"({"orderBook":null})", true, false},
                                           AbsentCase{R"({"other":{"price":"1"}})", true, false},
                                           AbsentCase{R"({"orderBook":{}})", true, true}));

TEST(BookReplyTest, NullMembersAreAbsent) {
  auto envelope = ReadBookEnvelope(
      R"({"orderBook":{"price":"1","price":null,"buckets":null,"time":null}})", "orderBook");
  ASSERT_TRUE(envelope && envelope->book);
  EXPECT_FALSE(envelope->book->price.present());
  EXPECT_FALSE(envelope->book->buckets);
  EXPECT_FALSE(envelope->book->time.present());
}

class BookReplyBadTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BookReplyBadTest, Fails) {
  EXPECT_THROW(ReadBookEnvelope(GetParam(), "orderBook"), Failure) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BookReplyBadTest,
    ::testing::Values(R"({"orderBook": {"instrument": "EUR_USD", "price": )",  // cut off
                      "{", "nul", "{} {}", "\xEF\xBB\xBF{}", "???",
                      "[]", "\"text\"", "42", "true",                      // not an object
                      R"({"orderBook":[1,2]})", R"({"orderBook":"text"})",  // book not an object
                      R"({"orderBook":{"price":{"a":1}}})",                 // object for a text
                      R"({"orderBook":{"price":[]}})",                      // array for a text
                      R"({"orderBook":{"buckets":{}}})",                    // object for a list
                      R"({"orderBook":{"buckets":"x"}})",                   // text for a list
                      R"({"orderBook":{"buckets":[1]}})",                   // text for a bucket
                      R"({"orderBook":{"buckets":[[]]}})"));                // list for a bucket

TEST(BookReplyTest, DeepNestingFailsCleanly) {
  std::string deep = R"({"orderBook":{"skipped":)" + std::string(1'000'000, '[');
  EXPECT_THROW(ReadBookEnvelope(deep, "orderBook"), Failure);
  std::string deep_book = R"({"orderBook":)" + std::string(1'000'000, '[');
  EXPECT_THROW(ReadBookEnvelope(deep_book, "orderBook"), Failure);
}

TEST(BookReplyTest, NestingUpToTheLimitReadsOneLevelMoreFails) {
  // The reading is recursive: the mapper must stop it at its depth limit, not one level late.
  auto nested = [](int levels) {
    // Envelope and book are two levels; the skipped member nests the rest.
    return R"({"orderBook":{"skipped":)" + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}}";
  };
  EXPECT_NO_THROW(ReadBookEnvelope(nested(kMaxJsonDepth), "orderBook"));
  EXPECT_THROW(ReadBookEnvelope(nested(kMaxJsonDepth + 1), "orderBook"), Failure);
}

TEST(BookReplyTest, ManyShortBucketsBeyondTheSizeHintKeepTheirTexts) {
  // Far more buckets than the body's size suggests: the list grows while buckets are filled.
  std::string body = R"({"orderBook":{"buckets":[)";
  for (int i = 0; i < 3000; ++i) {
    body += std::string(i > 0 ? "," : "") + R"({"price":)" + std::to_string(i) + "}";
  }
  body += "]}}";
  auto envelope = ReadBookEnvelope(body, "orderBook");
  ASSERT_TRUE(envelope && envelope->book && envelope->book->buckets);
  const Book& book = *envelope->book;
  ASSERT_EQ(book.buckets->size(), 3000u);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(book.Text((*book.buckets)[i].price), std::to_string(i)) << i;
    ASSERT_FALSE((*book.buckets)[i].longCountPercent.present()) << i;
  }
}

// The buckets of a book as "price,long,short" each ("-" for absent), separated by spaces.
std::string BucketTexts(const Book& book) {
  std::string out;
  for (const Bucket& b : *book.buckets) {
    if (!out.empty()) out += ' ';
    std::string_view separator;
    for (TextRef ref : {b.price, b.longCountPercent, b.shortCountPercent}) {
      std::optional<std::string_view> text = book.Text(ref);
      out.append(separator).append(text ? *text : "-");
      separator = ",";
    }
  }
  return out;
}

struct ListCase {
  const char* list;      // the value of "buckets"
  const char* expected;  // BucketTexts of the result, or nullptr: the reply fails
};

class BucketListTest : public ::testing::TestWithParam<ListCase> {};

// Buckets written the service's way are read by a shortcut; every other form, and every fault,
// must come out as if the shortcut were not there, wherever in the list it appears.
TEST_P(BucketListTest, MapsEveryFormAlike) {
  std::string body = std::string(R"({"orderBook":{"buckets":)") + GetParam().list + "}}";
  if (GetParam().expected == nullptr) {
    EXPECT_THROW(ReadBookEnvelope(body, "orderBook"), Failure) << body;
    return;
  }
  auto envelope = ReadBookEnvelope(body, "orderBook");
  ASSERT_TRUE(envelope && envelope->book && envelope->book->buckets) << body;
  EXPECT_EQ(BucketTexts(*envelope->book), GetParam().expected) << body;
}

#define K5_PLAIN(p, l, s) \
  R"({"price":")" p R"(","longCountPercent":")" l R"(","shortCountPercent":")" s R"("})"

INSTANTIATE_TEST_SUITE_P(
    Lists, BucketListTest,
    ::testing::Values(
        ListCase{"[" K5_PLAIN("1", "2", "3") "," K5_PLAIN("4", "5", "6") "]", "1,2,3 4,5,6"},
        ListCase{"[" K5_PLAIN("1", "2", "3") "]", "1,2,3"},
        ListCase{"[]", ""},
        // Another form between plain buckets: spacing, case, order, numbers, escapes, others.
        ListCase{"[" K5_PLAIN("1", "2", "3") R"(,{ "price":"4"},)" K5_PLAIN("7", "8", "9") "]",
                 "1,2,3 4,-,- 7,8,9"},
        ListCase{"[" K5_PLAIN("1", "2", "3") R"(,{"PRICE":"4"},)" K5_PLAIN("7", "8", "9") "]",
                 "1,2,3 4,-,- 7,8,9"},
        ListCase{R"([{"shortCountPercent":"3","price":"1"},)" K5_PLAIN("7", "8", "9") "]",
                 "1,-,3 7,8,9"},
        ListCase{R"([{"price":1.5,"longCountPercent":"2"},)" K5_PLAIN("7", "8", "9") "]",
                 "1.5,2,- 7,8,9"},
        ListCase{R"([{"price":"1\u0030"},)" K5_PLAIN("7", "8", "9") "]", "10,-,- 7,8,9"},
        ListCase{R"([{"price":"1","price":"2"},)" K5_PLAIN("7", "8", "9") "]", "2,-,- 7,8,9"},
        ListCase{R"([{"price":"1","extra":"x"},{},null,)" K5_PLAIN("7", "8", "9") "]",
                 "1,-,- -,-,- -,-,- 7,8,9"},
        ListCase{R"([{"price":"1","prices":"x"},)" K5_PLAIN("7", "8", "9") "]", "1,-,- 7,8,9"},
        // Faults right after plain buckets stay faults.
        ListCase{"[" K5_PLAIN("1", "2", "3") ",]", nullptr},
        ListCase{"[" K5_PLAIN("1", "2", "3") "," K5_PLAIN("4", "5", "6") ",]", nullptr},
        ListCase{"[" K5_PLAIN("1", "2", "3") "," K5_PLAIN("4", "5", "6"), nullptr},
        ListCase{"[" K5_PLAIN("1", "2", "3") R"(,{"price":"4)", nullptr},
        ListCase{"[" K5_PLAIN("1", "2", "3") R"(,{"price":")", nullptr},
        ListCase{"[" K5_PLAIN("1", "2", "3") R"(,{"price":"4"})", nullptr},
        ListCase{"[" K5_PLAIN("1", R"(2\x)", "3") "," K5_PLAIN("4", "5", "6") "]", nullptr},
        ListCase{"[" K5_PLAIN("1", "2\x01", "3") "," K5_PLAIN("4", "5", "6") "]", nullptr}));

#undef K5_PLAIN

// The reader's own verdict on a malformed document, as the mapping must report it: RapidJSON's
// DOM reading of the same bytes. Empty when the document is well-formed.
std::string DomError(const std::string& body) {
  rapidjson::Document doc;
  rapidjson::MemoryStream stream(body.data(), body.size());
  doc.ParseStream<rapidjson::kParseNumbersAsStringsFlag>(stream);
  if (!doc.HasParseError()) return "";
  return std::string("JSON reply is not valid: ") +
         rapidjson::GetParseError_En(doc.GetParseError()) + " (at offset " +
         std::to_string(doc.GetErrorOffset()) + ")";
}

// The message the mapping fails with, or "" when it maps.
std::string MappingError(const std::string& body) {
  try {
    ReadBookEnvelope(body, "orderBook");
  } catch (const Failure& e) {
    return e.message();
  }
  return "";
}

struct SpelledCase {
  std::string list;      // the value of "buckets"
  std::string expected;  // BucketTexts of the result; "" when the reply fails
};

std::ostream& operator<<(std::ostream& out, const SpelledCase& c) { return out << c.list; }

class SpelledBucketListTest : public ::testing::TestWithParam<SpelledCase> {};

// Buckets with white space between their tokens are read by the shortcut too; whatever it does
// not take must come out as the reader alone makes it, faults with the reader's own message.
TEST_P(SpelledBucketListTest, MapsAsTheReaderDoes) {
  std::string body = R"({"orderBook":{"buckets":)" + GetParam().list + "}}";
  if (GetParam().expected.empty()) {
    std::string dom_error = DomError(body);
    ASSERT_FALSE(dom_error.empty()) << body;
    EXPECT_EQ(MappingError(body), dom_error) << body;
    return;
  }
  auto envelope = ReadBookEnvelope(body, "orderBook");
  ASSERT_TRUE(envelope && envelope->book && envelope->book->buckets) << body;
  EXPECT_EQ(BucketTexts(*envelope->book), GetParam().expected) << body;
}

// The tokens of `,{"price":"4",...}`, the second of three buckets, members in the given order.
std::vector<std::string> MiddleBucket(bool short_before_long) {
  std::vector<std::string> tokens = {",", "{", R"("price")", ":", R"("4")", ","};
  std::vector<std::string> long_member = {R"("longCountPercent")", ":", R"("5")"};
  std::vector<std::string> short_member = {R"("shortCountPercent")", ":", R"("6")"};
  const auto& a = short_before_long ? short_member : long_member;
  const auto& b = short_before_long ? long_member : short_member;
  tokens.insert(tokens.end(), a.begin(), a.end());
  tokens.push_back(",");
  tokens.insert(tokens.end(), b.begin(), b.end());
  tokens.insert(tokens.end(), {"}", ","});
  return tokens;
}

// White space of each kind in each place of a bucket: between any two of its tokens, before it
// and after it; in the middle of the list, right after its "[" and right before its "]".
std::vector<SpelledCase> SpaceInEveryPlace() {
  const std::string first = R"({"price":"1","longCountPercent":"2","shortCountPercent":"3"})";
  const std::string last = R"({"price":"7","longCountPercent":"8","shortCountPercent":"9"})";
  const char* spaces[] = {" ", "\n", "\r\n", "\t", "\n        ", "  \n\t\r  ",
                          "\n                    "};  // the last longer than 16 bytes
  std::vector<SpelledCase> cases;
  for (const char* space : spaces) {
    for (bool short_before_long : {false, true}) {
      std::vector<std::string> tokens = MiddleBucket(short_before_long);
      for (std::size_t gap = 1; gap < tokens.size(); ++gap) {
        std::string list = "[" + first;
        for (std::size_t i = 0; i < tokens.size(); ++i) list += (i == gap ? space : "") + tokens[i];
        cases.push_back({list + last + "]", "1,2,3 4,5,6 7,8,9"});
      }
    }
    cases.push_back({std::string("[") + space + first + "," + last + "]", "1,2,3 7,8,9"});
    cases.push_back({"[" + first + "," + last + space + "]", "1,2,3 7,8,9"});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryPlace, SpelledBucketListTest,
                         ::testing::ValuesIn(SpaceInEveryPlace()));

// One bucket pretty-printed as the service's sample is, `indent` spaces before each member.
std::string Pretty(const char* price, const char* long_percent, const char* short_percent,
                   int indent = 8, const char* line_break = "\n") {
  std::string member = line_break + std::string(indent, ' ');
  std::string close = line_break + std::string(indent > 2 ? indent - 2 : 0, ' ');
  return "{" + member + R"("price": ")" + price + "\"," + member + R"("shortCountPercent": ")" +
         short_percent + "\"," + member + R"("longCountPercent": ")" + long_percent + "\"" +
         close + "}";
}

std::string Spaced(const char* price, const char* long_percent, const char* short_percent) {
  return std::string(R"({"price": ")") + price + R"(", "longCountPercent": ")" + long_percent +
         R"(", "shortCountPercent": ")" + short_percent + "\"}";
}

std::string Compact(const char* price, const char* long_percent, const char* short_percent) {
  return std::string(R"({"price":")") + price + R"(","longCountPercent":")" + long_percent +
         R"(","shortCountPercent":")" + short_percent + "\"}";
}

// Spellings that change from one bucket to the next: the white space a bucket was last read
// with must not be taken for the next one's (one space more or less, another line break).
INSTANTIATE_TEST_SUITE_P(
    Mixed, SpelledBucketListTest,
    ::testing::Values(
        SpelledCase{"[" + Compact("1", "2", "3") + ", " + Spaced("4", "5", "6") + ",\n      " +
                        Pretty("7", "8", "9") + "," + Compact("10", "11", "12") + ",\n      " +
                        Pretty("13", "14", "15") + ", " + Spaced("16", "17", "18") + "]",
                    "1,2,3 4,5,6 7,8,9 10,11,12 13,14,15 16,17,18"},
        SpelledCase{"[\n      " + Pretty("1", "2", "3") + ",\n      " + Pretty("4", "5", "6", 7) +
                        ",\n      " + Pretty("7", "8", "9", 9) + ",\n      " +
                        Pretty("10", "11", "12", 8, "\r\n") + ",\n\t" +
                        Pretty("13", "14", "15", 16) + ",\n      " + Pretty("16", "17", "18") +
                        "\n    ]",
                    "1,2,3 4,5,6 7,8,9 10,11,12 13,14,15 16,17,18"},
        // Another form between spelled buckets: letter case, numbers, other members, escapes.
        SpelledCase{"[" + Pretty("1", "2", "3") + ",\n      {\n        \"PRICE\": \"4\"\n      }," +
                        Pretty("7", "8", "9") + ", {\"price\": 1.5 , \"extra\": [ ]}, " +
                        Spaced("10", "11", "12") + ", {\"price\": \"1\\u0033\"}, null , " +
                        Spaced("16", "17", "18") + " ]",
                    "1,2,3 4,-,- 7,8,9 1.5,-,- 10,11,12 13,-,- -,-,- 16,17,18"},
        SpelledCase{R"([{"price": "1", "price": "2"}, )" + Spaced("4", "5", "6") + "]",
                    "2,-,- 4,5,6"}));

// Faults among spelled buckets are the reader's, at the same place.
INSTANTIATE_TEST_SUITE_P(
    Faults, SpelledBucketListTest,
    ::testing::Values(
        SpelledCase{"[\n      " + Pretty("1", "2", "3") + "\n      " + Pretty("4", "5", "6") + "]",
                    ""},  // no "," between buckets
        SpelledCase{"[" + Pretty("1", "2", "3") + ",\n      " + Pretty("4", "5", "6") + ",\n    ]",
                    ""},
        SpelledCase{"[" + Spaced("1", "2", "3") + " , " + Spaced("4", "5", "6"), ""},
        SpelledCase{"[" + Spaced("1", "2", "3") + ", " + R"({"price": "4",)" + "\n", ""},
        SpelledCase{"[" + Spaced("1", "2", "3") + ",\f" + Spaced("4", "5", "6") + "]", ""},
        SpelledCase{
            "[" + Spaced("1", "2", "3") + ", {\"price\":\v\"4\"}, " + Spaced("7", "8", "9") + "]",
            ""},
        SpelledCase{
            "[" + Spaced("1", "2", "3") + ", {\"price\" \"4\"}, " + Spaced("7", "8", "9") + "]",
            ""},
        SpelledCase{"[" + Spaced("1", "2", "3") +
                        ", {\"price\": \"4\" \"longCountPercent\": \"5\"}, " +
                        Spaced("7", "8", "9") + "]",
                    ""},
        SpelledCase{"[" + Spaced("1", "2", "3") + ", " + Spaced("4", "5\x01", "6") + ", " +
                        Spaced("7", "8", "9") + "]",
                    ""},
        SpelledCase{"[" + Pretty("1", "2", "3") + ",\n      " + std::string("\0", 1) +
                        Pretty("4", "5", "6") + "]",
                    ""},
        SpelledCase{"[" + Spaced("1", "2", "3") + " ;" + Spaced("4", "5", "6") + "]", ""}));

// A pretty-printed list whose third bucket has another byte for one byte of a line break or
// indentation that the buckets before it had whole: before a member, before the "}", before the
// bucket. The byte is ";" or 0xA0, which differs from a space in its top bit only. (A fourth
// bucket follows: the last one is always the reader's.)
std::vector<SpelledCase> BrokenRuns() {
  const std::string between = ",\n      ";
  const std::string head = "[" + Pretty("1", "2", "3") + between + Pretty("4", "5", "6");
  const std::string tail = between + Pretty("10", "11", "12") + "]";
  const std::string member_run = "\n        ", close_run = "\n      ";
  std::vector<SpelledCase> cases;
  for (char other : {';', '\xa0'}) {
    for (std::size_t i = 0; i < between.size(); ++i) {
      std::string broken = between;
      broken[i] = other;
      cases.push_back({head + broken + Pretty("7", "8", "9") + tail, ""});
    }
    for (const std::string& run : {member_run, close_run}) {
      for (std::size_t i = 0; i < run.size(); ++i) {
        std::string third = Pretty("7", "8", "9");
        std::size_t at = run == member_run ? third.find(run) : third.rfind(run);
        third[at + i] = other;
        cases.push_back({head + between + third + tail, ""});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(BrokenRuns, SpelledBucketListTest, ::testing::ValuesIn(BrokenRuns()));

TEST(BookReplyTest, WrongKindAmongSpelledBucketsIsReportedWhereItIs) {
  // The reader stops at the object where a text is expected: after the buckets the shortcut
  // took, its offset is the same as without them.
  std::string body = R"({"orderBook":{"buckets":[)" + Pretty("1", "2", "3") + ",\n      " +
                     Spaced("4", "5", "6") + ", " + R"({"price": {}}]}})";
  EXPECT_EQ(MappingError(body),
            "JSON reply: an object where the text 'price' is expected (at offset " +
                std::to_string(body.rfind('{') + 1) + ")");
}

TEST(BookReplyTest, WrongKindMessageNamesTheMember) {
  try {
    ReadBookEnvelope(R"({"orderBook":{"time":{}}})", "orderBook");
    FAIL();
  } catch (const Failure& e) {
    EXPECT_NE(e.message().find("'time'"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace k5_mkview
