/*
 * Pins down, byte for byte, the text that a set of conflicting sides and bases is turned into. One
 * table passes whole terms to conflict_text and compares the full output, so merging, marker
 * wording and line endings are checked together. A second table passes terms to
 * conflict_marker_length alone, which isolates the rule that keeps markers longer than marker-like
 * lines in the content. Both tables are plain data, so a new rule needs only a new row.
 */
#include "orvixfs-core/orvix_ll/conflict_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvixfs_core::orvix_ll {
namespace {

// Every row has one more side than bases, since the output alternates them: side 1, base 1, side
// 2, and so on. An empty view stands for an absent side.
struct Case {
  const char* what;
  // The views point into string literals, which outlive the table; a view of a temporary string
  // would dangle.
  std::vector<std::string_view> sides;
  std::vector<std::string_view> bases;
  std::string expected;
};

// Markers end in CRLF only if the first line break of every term is CRLF; one LF term turns them
// all to LF. When a term lacks its final line break, each term gains one: "c\n" becomes "c\n\n"
// and "d" becomes "d\n", while the end marker goes without.
TEST(ConflictTextTest, Golden) {
  const std::vector<Case> cases = {
      {"two sides change one line",
       {"a\nB1\nc\n", "a\nB2\nc\n"},
       {"a\nb\nc\n"},
       "a\n"
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1\n"
       "B1\n"
       "------- base #1\n"
       "b\n"
       "+++++++ side #2\n"
       "B2\n"
       ">>>>>>> conflict 1 of 1 ends\n"
       "c\n"},
      {"a change on one side only resolves to it", {"a\nb\nc\n", "a\nB\nc\nd\n"}, {"a\nb\nc\n"}, "a\nB\nc\nd\n"},
      {"both sides make the same change", {"x\n", "x\n"}, {"b\n"}, "x\n"},
      {"two conflicts with resolved text between",
       {"1\nmid\n3\n", "one\nmid\nthree\n"},
       {"a\nmid\nc\n"},
       "<<<<<<< conflict 1 of 2\n+++++++ side #1\n1\n------- base #1\na\n+++++++ side #2\none\n"
       ">>>>>>> conflict 1 of 2 ends\n"
       "mid\n"
       "<<<<<<< conflict 2 of 2\n+++++++ side #1\n3\n------- base #1\nc\n+++++++ side #2\nthree\n"
       ">>>>>>> conflict 2 of 2 ends\n"},
      {"an absent side is empty between its markers",
       {"", "new\n"},
       {"old\n"},
       "<<<<<<< conflict 1 of 1\n+++++++ side #1\n------- base #1\nold\n+++++++ side #2\nnew\n"
       ">>>>>>> conflict 1 of 1 ends\n"},
      {"side 2 lacks the final line break: every term gains one, the end marker none",
       {"a\nc\n", "a\nd"},
       {"a\nb\n"},
       "a\n"
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1\n"
       "c\n\n"
       "------- base #1\n"
       "b\n\n"
       "+++++++ side #2 (no terminating newline)\n"
       "d\n"
       ">>>>>>> conflict 1 of 1 ends"},
      {"CRLF in every term: markers end in CRLF",
       {"a\r\nx\r\n", "a\r\ny\r\n"},
       {"a\r\nb\r\n"},
       "a\r\n<<<<<<< conflict 1 of 1\r\n+++++++ side #1\r\nx\r\n------- base #1\r\nb\r\n+++++++ side #2\r\ny\r\n"
       ">>>>>>> conflict 1 of 1 ends\r\n"},
      {"one term whose first line break is LF only: markers end in LF",
       {"a\r\nx\r\n", "a\ny\n"},
       {"a\r\nb\r\n"},
       "<<<<<<< conflict 1 of 1\n+++++++ side #1\na\r\nx\r\n------- base #1\na\r\nb\r\n+++++++ side #2\na\ny\n"
       ">>>>>>> conflict 1 of 1 ends\n"},
      {"only the first line break of each term counts",
       {"a\r\nx\n", "a\r\ny\n"},
       {"a\r\nb\n"},
       "a\r\n<<<<<<< conflict 1 of 1\r\n+++++++ side #1\r\nx\n------- base #1\r\nb\n+++++++ side #2\r\ny\n"
       ">>>>>>> conflict 1 of 1 ends\r\n"},
      {"a line like a marker lengthens the markers to 11",
       {"<<<<<<< mine\n", "theirs\n"},
       {"base\n"},
       "<<<<<<<<<<< conflict 1 of 1\n+++++++++++ side #1\n<<<<<<< mine\n----------- base #1\nbase\n"
       "+++++++++++ side #2\ntheirs\n>>>>>>>>>>> conflict 1 of 1 ends\n"},
      {"three sides and two bases, in order",
       {"s1\n", "s2\n", "s3\n"},
       {"b1\n", "b2\n"},
       "<<<<<<< conflict 1 of 1\n+++++++ side #1\ns1\n------- base #1\nb1\n+++++++ side #2\ns2\n"
       "------- base #2\nb2\n+++++++ side #3\ns3\n>>>>>>> conflict 1 of 1 ends\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflict_text(c.sides, c.bases), c.expected) << c.what;
  }
}

// A run counts if it starts the line and is followed by whitespace or the end. The length is the
// run plus 4, but at least 7: four '-' give 8, eight backslashes give 12, and "|||" gives 3 + 4 =
// 7.
TEST(ConflictTextTest, MarkerLength) {
  struct LengthCase {
    const char* what;
    std::string_view line;
    std::size_t expected;
  };
  const LengthCase cases[] = {
      {"no marker-like line", "text\n", 7},
      {"seven '<' then a space", "<<<<<<< x\n", 11},
      {"a run to the end of the line", "=======\n", 11},
      {"a run to the end of the text", "|||", 7},
      {"a run of four '-' then a tab", "----\tx\n", 8},
      {"a run followed by another character", "<<<<<<<<<<x\n", 7},
      {"a run before a carriage return", "\\\\\\\\\\\\\\\\\r\n", 12},
      {"a run of '%' then a form feed", "%%%%%%%%%%\f\n", 14},
      {"not at the start of the line", " <<<<<<<<<<\n", 7},
      {"a character that makes no marker", "##########\n", 7},
  };
  for (const auto& c : cases) {
    // The first term has no marker-like line, so any length above 7 comes from the second, which
    // also shows that later terms are scanned.
    const std::string_view terms[] = {"plain\n", c.line};
    EXPECT_EQ(conflict_marker_length(terms), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll
