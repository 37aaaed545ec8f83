/*
 * Pins the exact text of the debug helpers for strings, records, tuples, containers, optionals,
 * floats and durations. Sample formats itself through DebugStruct, and the vector case shows that
 * debug_form uses that member for elements.
 */
#include "platform/debug_form.h"

#include <gtest/gtest.h>

namespace orvix::platform {
namespace {

struct Sample {
  std::string name;
  std::optional<uint64_t> size;
  std::string debug_form() const { return DebugStruct("Sample").value("name", name).value("size", size).finish(); }
};

TEST(DebugFormTest, QuotedStringEscapes) {
  struct Case {
    const char* what;
    std::string input;
    std::string expected;
  };
  // Malformed input is replaced byte by byte: the remnant E2 86 gives two U+FFFD. The nul row
  // passes a length because a plain literal would end at the nul. The literals around the invalid
  // byte are split because a following b would be read as another hex digit.
  const Case cases[] = {
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"newline, return, tab", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"nul", std::string("a\0b", 3), "\"a\\0b\""},
      {"other control characters", "\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
      {"single quote stays", "it's", "\"it's\""},
      {"multi-byte UTF-8 stays", "\xC3\xA9\xE2\x86\x92", "\"\xC3\xA9\xE2\x86\x92\""},
      {"invalid UTF-8 becomes U+FFFD",
       "a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"truncated sequence", "\xE2\x86", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.input), c.expected) << c.what;
}

TEST(DebugFormTest, RecordForms) {
  EXPECT_EQ((Sample{"a", 5}.debug_form()), "Sample { name: \"a\", size: Some(5) }");
  EXPECT_EQ((Sample{"", std::nullopt}.debug_form()), "Sample { name: \"\", size: None }");
  EXPECT_EQ(DebugStruct("Unit").finish(), "Unit");
  // The parts arrive already formatted: 503 stays bare, and in the next case the caller supplies
  // the quotes around x.
  EXPECT_EQ(debug_tuple("ServerError", {"503"}), "ServerError(503)");
  EXPECT_EQ((debug_tuple("Pair", {"1", "\"x\""})), "Pair(1, \"x\")");
  EXPECT_EQ(debug_form(std::vector<int>{}), "[]");
  EXPECT_EQ((debug_form(std::vector<std::string>{"a", "b"})), "[\"a\", \"b\"]");
  EXPECT_EQ((debug_form(std::vector<Sample>{{"x", 1}})), "[Sample { name: \"x\", size: Some(1) }]");
  EXPECT_EQ(debug_form(std::optional<std::string>("q")), "Some(\"q\")");
  EXPECT_EQ(debug_form(true), "true");
  EXPECT_EQ(debug_form(-7), "-7");
  // A single quote is escaped in a character but not in a string.
  EXPECT_EQ(debug_form('\''), "'\\''");
}

TEST(DebugFormTest, Floats) {
  // Whole values keep ".0" so they differ from integers, and negative zero keeps its sign.
  EXPECT_EQ(debug_form(1.0), "1.0");
  EXPECT_EQ(debug_form(0.1), "0.1");
  EXPECT_EQ(debug_form(-0.0), "-0.0");
  EXPECT_EQ(debug_form(1e20), "1e20");
  EXPECT_EQ(debug_form(1.5e-7), "1.5e-7");
  EXPECT_EQ(debug_form(1.0 / 0.0), "inf");
}

TEST(DebugFormTest, Durations) {
  using namespace std::chrono;
  // The unit is the largest one that gives at least 1, with the rest as a decimal fraction: 1600
  // ms is shown in seconds, but 100 ms is not. Zero falls back to ns.
  EXPECT_EQ(debug_duration(milliseconds(100)), "100ms");
  EXPECT_EQ(debug_duration(milliseconds(1600)), "1.6s");
  EXPECT_EQ(debug_duration(seconds(10)), "10s");
  EXPECT_EQ(debug_duration(nanoseconds(123456789)), "123.456789ms");
  EXPECT_EQ(debug_duration(microseconds(5)), "5\xC2\xB5s");
  EXPECT_EQ(debug_duration(nanoseconds(999)), "999ns");
  EXPECT_EQ(debug_duration(nanoseconds(0)), "0ns");
}

}  // namespace
}  // namespace orvix::platform
