/*
 * Checks how read_layout_document turns JSON text into a map from mount path to entry, or into an
 * error whose text carries a line and column. An entry holds one MountSpec, reached through
 * single(), or a list of them, reached through list(), and a spec's sub_paths hold entries again.
 * Most texts go through read_ok or read_err, which record a wrong outcome and still return a
 * value; checks that need only success or failure call the reader directly. Failures come in two
 * kinds: those of the JSON reader itself, and one fixed message for an entry that fits no form.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvixfs-core/layout/layout_document.h"

namespace orvixfs_core::layout {
namespace {

// The message without its position, which each expected error appends. It names the outer entry
// type whatever was wrong inside, so the cases can differ only in line and column.
constexpr const char* kNoMatch = "data did not match any variant of untagged enum MountEntry";

// A failed read is recorded with the text and the error, but does not stop the test: the caller
// gets an empty map. Callers that go on to look up a path should keep that in mind.
MountEntries read_ok(const std::string& text) {
  auto r = read_layout_document(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().display());
  return r ? *r : MountEntries{};
}

// An unexpected success is recorded and gives an empty string, so a comparison with an expected
// message fails as well.
std::string read_err(const std::string& text) {
  auto r = read_layout_document(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? "" : r.error().display();
}

TEST(LayoutDocument, EmptyObjectAndOneSingleEntry) {
  EXPECT_TRUE(read_ok(" {} \n").empty());
  auto doc = read_ok(R"({"/a": {"kind": "repo", "name": "r", "mode": "ro"}})");
  ASSERT_EQ(doc.size(), 1u);
  const MountSpec* spec = doc.at("/a").single();
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->name, "r");
  EXPECT_EQ(spec->mode, MountMode::Ro);
  EXPECT_FALSE(spec->at);
  EXPECT_FALSE(spec->branched_from);
  EXPECT_FALSE(spec->alias);
  EXPECT_TRUE(spec->sub_paths.empty());
}

// The untagged-entry failure is positioned just after the failing top-level value: at the
// column of its last byte (here the entry's closing brace), whatever the inner reason.
TEST(LayoutDocument, FailingEntryIsPositionedJustAfterItsValue) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const std::string m = kNoMatch;
  const Case cases[] = {
      {"missing mode", R"({"/a": {"kind": "repo", "name": "r"}})", m + " at line 1 column 36"},
      {"mode RO", R"({"/a": {"kind": "repo", "name": "r", "mode": "RO"}})", m + " at line 1 column 50"},
      {"extra key Mode", R"({"/a": {"kind": "repo", "name": "r", "mode": "ro", "Mode": "ro"}})", m + " at line 1 column 64"},
      {"subPaths null", R"({"/a": {"kind": "repo", "name": "r", "mode": "ro", "subPaths": null}})", m + " at line 1 column 68"},
      {"second line, scalar value", "{\"/ok\": [],\n  \"/b\": 12345 }", m + " at line 2 column 13"},
      {"string value at the end of a line", "{\"/b\": \"x\"\n}", m + " at line 1 column 10"},
      {"inner sub-path failure names the top-level value",
       "{\"/a\": {\"kind\": \"repo\", \"name\": \"r\", \"mode\": \"ro\",\n"
       "  \"subPaths\": {\"x\": {\"kind\": \"repo\"}}}}",
       m + " at line 2 column 38"},
      {"repeated key inside a record", R"({"/a": {"kind": "repo", "name": "r", "name": "s", "mode": "ro"}})",
       m + " at line 1 column 63"},
      {"repeated null optional key", R"({"/a": {"kind": "repo", "name": "r", "mode": "ro", "at": null, "at": null}})",
       m + " at line 1 column 74"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and `what` tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(read_err(c.text), c.error) << c.what;
}

TEST(LayoutDocument, ReaderFailures) {
  EXPECT_EQ(read_err("[]"), "invalid type: sequence, expected a map at line 1 column 2");
  EXPECT_EQ(read_err("null"), "invalid type: null, expected a map at line 1 column 4");
  // Only white space may follow the top-level object; the column is that of the first other
  // character, here the x.
  EXPECT_EQ(read_err("{} x"), "trailing characters at line 1 column 4");
  EXPECT_EQ(read_err("{}\n\n  }"), "trailing characters at line 3 column 3");
  // For text that breaks off, only the presence of a position is fixed, not the wording or the
  // column.
  EXPECT_NE(read_err(R"({"/a": )").find(" at line 1 column "), std::string::npos);
  EXPECT_FALSE(read_err("").empty());
  // A syntax error is the reader's own, not the entry message.
  EXPECT_EQ(read_err(R"({"/a": [1,]})").find(kNoMatch), std::string::npos);
}

TEST(LayoutDocument, ObjectAndArrayForms) {
  // The array form gives a record's fields by position: kind, name, mode, at, branchedFrom, alias,
  // subPaths. An array that starts with a kind is thus one record, while an array of records is a
  // list.
  auto doc = read_ok(R"({
    "/single": ["repo", "docs", "rw"],
    "/list": [["repo", "a", "ro"], {"kind": "repo", "name": "b", "mode": "rw", "alias": "bee"}],
    "/full": ["repo", "f", "rw", ["main"], [null, "k", ["bm", "d"]], null, {"x": ["repo", "g", "ro"]}],
    "/empty": []
  })");
  const MountSpec* single = doc.at("/single").single();
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->name, "docs");
  EXPECT_EQ(single->mode, MountMode::Rw);

  const auto* list = doc.at("/list").list();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ((*list)[1].alias, "bee");

  const MountSpec* full = doc.at("/full").single();
  ASSERT_NE(full, nullptr);
  // The one-element array ["main"] fills the first field and leaves the missing second one unset.
  EXPECT_EQ(full->at, (LayoutAtSpec{"main", std::nullopt}));
  EXPECT_EQ(full->branched_from, (LayoutBranchSpec{std::nullopt, "k", LayoutBranchAs{"bm", "d"}}));
  EXPECT_FALSE(full->alias);
  ASSERT_EQ(full->sub_paths.size(), 1u);
  EXPECT_EQ(full->sub_paths.at("x").single()->name, "g");

  // An empty array is an empty list, not a record that lacks its fields.
  const auto* empty = doc.at("/empty").list();
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->empty());
}

TEST(LayoutDocument, ArrayFormLengths) {
  const std::string sub = R"({"x": ["repo", "g", "ro"]})";
  // All seven positions filled is the longest form accepted. Below, two elements are too few
  // because mode is required, and eight are too many.
  EXPECT_TRUE(read_layout_document(R"({"/a": ["repo", "r", "rw", null, null, null, )" + sub + "]}"));
  EXPECT_FALSE(read_layout_document(R"({"/a": ["repo", "r"]})"));
  EXPECT_FALSE(read_layout_document(R"({"/a": ["repo", "r", "rw", null, null, null, {}, null]})"));
  // Surplus elements fail even when they are null: "at" takes at most two, and the branch array on
  // the next line at most three.
  EXPECT_FALSE(read_layout_document(R"({"/a": ["repo", "r", "rw", ["b", "c", null]]})"));
  EXPECT_FALSE(read_layout_document(R"({"/a": ["repo", "r", "rw", null, [null, null, null, null]]})"));
  // An array in the subPaths position must still be an object.
  EXPECT_FALSE(read_layout_document(R"({"/a": ["repo", "r", "rw", null, null, null, null]})"));
}

TEST(LayoutDocument, KindAndModeSpellings) {
  // `kind` and `mode` are raw JSON pasted into the record, so strings bring their own quotes. An
  // empty `read` means that the whole document must fail.
  struct Case {
    const char* kind;
    const char* mode;
    std::optional<MountMode> read;
  };
  // A value may be spelled as its name, as its index (kind 0 is repo; mode 0 is ro and 1 is rw),
  // or as an object with the name as sole key and null as value. Names are case-sensitive, and -0
  // and 1.0 do not count as indexes.
  const Case cases[] = {
      {"\"repo\"", "\"ro\"", MountMode::Ro},     {"0", "1", MountMode::Rw},
      {"{\"repo\": null}", "0", MountMode::Ro},  {"\"repo\"", "{\"rw\": null}", MountMode::Rw},
      {"\"repo\"", "2", std::nullopt},           {"\"repo\"", "\"RO\"", std::nullopt},
      {"\"repo\"", "-0", std::nullopt},          {"\"repo\"", "1.0", std::nullopt},
      {"\"repo\"", "{\"rw\": 1}", std::nullopt}, {"\"repo\"", "{\"rw\": null, \"ro\": null}", std::nullopt},
      {"\"repo\"", "true", std::nullopt},        {"1", "\"ro\"", std::nullopt},
      {"\"Repo\"", "\"ro\"", std::nullopt},      {"{\"repo\": {}}", "\"ro\"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"/a": {"kind": )") + c.kind + R"(, "name": "r", "mode": )" + c.mode + "}}";
    auto r = read_layout_document(text);
    // Stopping on a mismatch here is what makes *c.read valid below.
    ASSERT_EQ(r.has_value(), c.read.has_value()) << text;
    if (r) {
      EXPECT_EQ(r->at("/a").single()->mode, *c.read) << text;
    }
  }
}

TEST(LayoutDocument, NullsAndStrings) {
  auto doc = read_ok(
      R"({"/a": {"kind": "repo", "name": "r", "mode": "rw", "alias": null, "at": null, "branchedFrom": null},
          "/b": {"kind": "repo", "name": "", "mode": "rw", "at": {"bookmark": null, "changeId": "  bad "},
                 "branchedFrom": {"as": null}}})");
  const MountSpec* a = doc.at("/a").single();
  EXPECT_FALSE(a->alias);
  EXPECT_FALSE(a->at);
  EXPECT_FALSE(a->branched_from);
  const MountSpec* b = doc.at("/b").single();
  EXPECT_EQ(b->name, "");  // judged by compilation, not here
  EXPECT_EQ(b->at, (LayoutAtSpec{std::nullopt, "  bad "}));
  // An object whose only key is null still yields a spec, one with no field set, unlike a null
  // branchedFrom, which leaves the field absent.
  EXPECT_EQ(b->branched_from, LayoutBranchSpec{});

  // Strings are not converted from other types; required keys may not be null.
  EXPECT_FALSE(read_layout_document(R"({"/a": {"kind": "repo", "name": 5, "mode": "ro"}})"));
  EXPECT_FALSE(read_layout_document(R"({"/a": {"kind": "repo", "name": null, "mode": "ro"}})"));
  EXPECT_FALSE(read_layout_document(R"({"/a": {"kind": "repo", "name": "r", "mode": "ro", "alias": true}})"));
  EXPECT_FALSE(read_layout_document(R"({"/a": {"kind": "repo", "name": "r", "mode": "ro", "at": {"Bookmark": "x"}}})"));
}

// Paths behave differently from record fields: a repeated path replaces the earlier entry, while a
// repeated field name fails the record.
TEST(LayoutDocument, RepeatedKeysReplaceAtTheTopAndInSubPaths) {
  auto doc = read_ok(R"({"/a": ["repo", "first", "ro"], "/a": ["repo", "second", "rw"],
      "/b": {"kind": "repo", "name": "b", "mode": "ro",
             "subPaths": {"x": ["repo", "x1", "ro"], "x": ["repo", "x2", "rw"]}}})");
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.at("/a").single()->name, "second");
  const auto& sub = doc.at("/b").single()->sub_paths;
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub.at("x").single()->name, "x2");
  // A later failing duplicate still fails the document.
  EXPECT_FALSE(read_layout_document(R"({"/a": ["repo", "r", "ro"], "/a": ["repo"]})"));
}

// Upper case sorts before lower case ('B' is 0x42, 'a' is 0x61), and a key sorts before longer
// keys that begin with it.
TEST(LayoutDocument, KeysOrderByBytes) {
  auto doc = read_ok(R"({"/b": [], "/B": [], "/a": [], "/ab": []})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"/B", "/a", "/ab", "/b"}));
}

}  // namespace
}  // namespace orvixfs_core::layout
