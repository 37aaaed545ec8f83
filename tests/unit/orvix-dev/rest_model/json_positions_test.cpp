/*
 * Checks the offsets and the line and column numbers that the JSON reader reports, which error
 * messages rely on to point at the right place. End offsets are exclusive byte positions counted
 * from the start of the text, for nested values too.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvix-dev/rest_model/json_reader.h"

namespace orvix_dev::rest_model {
namespace {

// The end offset of every kind of value, including a number that ends the text (the reader
// looks one byte past a number everywhere else).
TEST(JsonPositions, EveryValueKnowsWhereItEnds) {
  struct Case {
    std::string text;
    std::size_t end;
  };
  // Leading space counts towards the offset but trailing space does not: "  7" ends at 3 and
  // "-3.5e2 " at 6.
  const Case cases[] = {
      {"12", 2},        {"-3.5e2 ", 6}, {"\"x\\\"y\"  ", 6}, {"true", 4},      {"null\n", 4},
      {"[1, [2]] ", 8}, {"{} ", 2},     {"  7", 3},          {"{\"a\":1}", 7},
  };
  for (const auto& c : cases) {
    auto node = read_json_positioned(c.text);
    ASSERT_TRUE(node) << c.text;
    EXPECT_EQ(node->end, c.end) << c.text;
  }
  auto doc = read_json_positioned("{\"a\": 10, \"b\": [1,\n 22], \"c\": \"s\"}");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->items[0].end, 8u);
  // The array opens at 15 and its bracket closes at 22, so it ends at 23, one past its last
  // element.
  EXPECT_EQ(doc->items[1].end, 23u);
  EXPECT_EQ(doc->items[1].items[1].end, 22u);
  EXPECT_EQ(doc->items[2].end, 33u);
}

TEST(JsonPositions, LinesColumnsAndTrailingText) {
  const std::string text = "ab\ncd\n";
  EXPECT_EQ(position_after(text, 0).line, 1u);
  EXPECT_EQ(position_after(text, 0).column, 0u);
  EXPECT_EQ(position_after(text, 2).column, 2u);
  EXPECT_EQ(position_after(text, 5).line, 2u);
  EXPECT_EQ(position_after(text, 5).column, 2u);
  // An offset beyond the text is treated as its end, after the second newline.
  EXPECT_EQ(position_after(text, 99).line, 3u);

  EXPECT_TRUE(expect_only_space_after("{} \t\r\n", 2));
  auto trailing = expect_only_space_after("{}\n  x", 2);
  ASSERT_FALSE(trailing);
  // The column includes the offending character: two spaces, then "x" as the third.
  EXPECT_EQ(trailing.error().display(), "trailing characters at line 2 column 3");

  // Nesting is cut off at the 128th bracket, well before the input ends.
  auto deep = read_json_positioned(std::string(200, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().error.display(), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace orvix_dev::rest_model
