/*
 * Follows a mount layout from JSON text to its compiled form. read_layout_document parses the text
 * and Layout::compile turns it into a list of mounts and selectors, or stops with an error whose
 * exact wording is compared. The remaining tests take the steps on their own: Layout::from_json,
 * which reports both JSON and layout errors, then parse_revision_spec and
 * validate_repo_mount_spec, which check revisions and trim names.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvixfs-core/layout/layout.h"

namespace orvixfs_core::layout {
namespace {

const std::string kChange(32, 'z');  // 16 zero bytes
// A second valid ID is needed because kChange parses to the same value as a default-built Change,
// so it could not show that the letters are really read.
const std::string kOtherChange = "kzkzkzkzkzkzkzkzkzkzkzkzkzkzkzkz";

// Expects text that is readable as a layout document; only the compile step may fail. Tests of
// broken JSON go through Layout::from_json instead.
std::expected<CompiledLayout, LayoutError> compile(const std::string& text) {
  auto doc = read_layout_document(text);
  EXPECT_TRUE(doc.has_value()) << text;
  // The test has already failed at this point. The error is just a value to return so that *doc is
  // not read.
  if (!doc) return std::unexpected(LayoutError::RootEndpoint{});
  return Layout{std::move(*doc)}.compile();
}

// Returns an empty string when compiling succeeds, after marking the test as failed, so the
// caller's comparison fails too and names the row.
std::string compile_error(const std::string& text) {
  auto r = compile(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? "" : r.error().display();
}

// Builds one repository entry. `extra` is placed straight after the mode, so it must bring its own
// leading comma, as in `, "alias": "x"`. Nothing is escaped: a quote in a name would break the
// JSON.
std::string spec(const std::string& name, const std::string& mode = "rw", const std::string& extra = "") {
  return R"({"kind": "repo", "name": ")" + name + R"(", "mode": ")" + mode + "\"" + extra + "}";
}

TEST(LayoutCompile, ErrorsInTraversalOrder) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // Several rows contain two faults, and the expected text fixes which check comes first. Giving
  // both a bookmark and a change ID is reported before the malformed ID, combining a branch with
  // "at" before the read-only mode, and a blank as.bookmark before the missing parent. The empty
  // name has two messages: a single entry takes its mount path from the key, while a list
  // element's name or alias becomes a path component and is checked as one.
  const Case cases[] = {
      {"relative top-level key", R"({"a/b": )" + spec("r") + "}", "top-level path 'a/b' must be absolute"},
      {"empty top-level key", R"({"": )" + spec("r") + "}", "top-level path '' must be absolute"},
      {"root key, empty list", R"({"/": []})", "layout path '/' cannot be a mount endpoint"},
      {"slashes only", R"({"///": )" + spec("r") + "}", "layout path '/' cannot be a mount endpoint"},
      {"dot-dot component", R"({"/a/../b": )" + spec("r") + "}", "path '/a/../b' contains invalid component '..'"},
      {"alias on a single entry", R"({"/r": )" + spec("r", "rw", R"(, "alias": "x")") + "}",
       "'alias' is only valid on array elements; '/r' already names its mount"},
      {"empty name, single entry", R"({"/r": )" + spec("") + "}", "repository name must not be empty"},
      {"empty name in a list", R"({"/r": [)" + spec("") + "]}",
       "expanded child name '' for repository '' is not a valid path component"},
      {"slash in a list element's name", R"({"/r": [)" + spec("a/b") + "]}",
       "expanded child name 'a/b' for repository 'a/b' is not a valid path component"},
      {"dot alias", R"({"/r": [)" + spec("a", "rw", R"(, "alias": ".")") + "]}",
       "expanded child name '.' for repository 'a' is not a valid path component"},
      {"duplicate name across keys: the later key", R"({"/b": )" + spec("r") + R"(, "/a": )" + spec("r") + "}",
       "repository 'r' is declared more than once"},
      {"duplicate name nested", R"({"/a": )" + spec("r", "rw", R"(, "subPaths": {"x": )" + spec("r") + "}") + "}",
       "repository 'r' is declared more than once"},
      {"at with both, change ID malformed",
       R"({"/a": )" + spec("r", "ro", R"(, "at": {"bookmark": "b", "changeId": "nope"})") + "}",
       "invalid revision for repository 'r': bookmark and change_id are mutually exclusive"},
      {"at empty object", R"({"/a": )" + spec("r", "ro", R"(, "at": {})") + "}",
       "invalid revision for repository 'r': at requires a bookmark or change_id"},
      {"at blank bookmark", R"({"/a": )" + spec("r", "ro", R"(, "at": {"bookmark": " \t "})") + "}",
       "invalid revision for repository 'r': at.bookmark must be a non-empty bookmark name"},
      {"at bad change ID length", R"({"/a": )" + spec("r", "ro", R"(, "at": {"changeId": "kkk"})") + "}",
       "invalid revision for repository 'r': invalid reverse-hex change ID 'kkk': expected 16 bytes, got 1"},
      {"at bad change ID character",
       R"({"/a": )" + spec("r", "ro", R"(, "at": {"changeId": ")" + std::string(31, 'k') + "a\"}") + "}",
       "invalid revision for repository 'r': invalid reverse-hex change ID '" + std::string(31, 'k') +
           "a': invalid character: a"},
      {"branch read-only", R"({"/a": )" + spec("r", "ro", R"(, "branchedFrom": {"bookmark": "main"})") + "}",
       "invalid revision for repository 'r': branched_from requires mode=\"rw\" (cannot create a revision when mounting "
       "read-only)"},
      {"branch with at, read-only too",
       R"({"/a": )" + spec("r", "ro", R"(, "at": {"bookmark": "b"}, "branchedFrom": {"bookmark": "main"})") + "}",
       "invalid revision for repository 'r': branched_from cannot be combined with at"},
      {"branch without parent", R"({"/a": )" + spec("r", "rw", R"(, "branchedFrom": {})") + "}",
       "invalid revision for repository 'r': branched_from requires a parent bookmark or change_id"},
      {"branch blank as.bookmark before missing parent",
       R"({"/a": )" + spec("r", "rw", R"(, "branchedFrom": {"as": {"bookmark": " "}})") + "}",
       "invalid revision for repository 'r': as.bookmark must be a non-empty bookmark name"},
      {"branch blank parent bookmark", R"({"/a": )" + spec("r", "rw", R"(, "branchedFrom": {"bookmark": ""})") + "}",
       "invalid revision for repository 'r': branched_from.bookmark must be a non-empty bookmark name"},
      {"branch parent both given",
       R"({"/a": )" + spec("r", "rw", R"(, "branchedFrom": {"bookmark": "b", "changeId": "x"})") + "}",
       "invalid revision for repository 'r': bookmark and change_id are mutually exclusive"},
      {"absolute sub-path", R"({"/a": )" + spec("r", "rw", R"(, "subPaths": {"/x": )" + spec("s") + "}") + "}",
       "subPath '/x' must be a non-empty relative path"},
      {"empty sub-path", R"({"/a": )" + spec("r", "rw", R"(, "subPaths": {"": )" + spec("s") + "}") + "}",
       "subPath '' must be a non-empty relative path"},
      {"dot sub-path", R"({"/a": )" + spec("r", "rw", R"(, "subPaths": {"x/./y": )" + spec("s") + "}") + "}",
       "path 'x/./y' contains invalid component '.'"},
      {"alias on nested single entry names the sub-path key",
       R"({"/a": )" + spec("r", "rw", R"(, "subPaths": {"x//": )" + spec("s", "rw", R"(, "alias": "z")") + "}") + "}",
       "'alias' is only valid on array elements; 'x//' already names its mount"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile_error(c.text), c.error) << c.what;
}

TEST(LayoutCompile, MountsSelectorsAndPlans) {
  // Mixes both notations. The array form gives kind, name, mode, at and branchedFrom by position,
  // so the null for "nested" skips "at" and the object after it describes the branch.
  auto compiled = compile(R"({
    "//w//x/": {"kind": "repo", "name": "top", "mode": "ro", "at": {"bookmark": "  main "},
                "subPaths": {"n/": ["repo", "nested", "rw", null, {"changeId": ")" +
                          kChange + R"(",
                                                                 "as": {"bookmark": " b ", "describe": "  "}}]}},
    "/list": [{"kind": "repo", "name": "a/b", "mode": "rw", "alias": "ab"}, ["repo", "c", "ro"]]
  })");
  ASSERT_TRUE(compiled.has_value()) << compiled.error().display();
  // Top-level keys in byte order: "//w//x/" sorts before "/list".
  EXPECT_EQ(compiled->selectors, (std::vector<std::string>{"top", "nested", "a/b", "c"}));
  // A mount comes directly before those in its subPaths, and the mounts of a list keep the order
  // of the list.
  ASSERT_EQ(compiled->mounts.size(), 4u);
  const auto& top = compiled->mounts[0];
  // Empty parts of a key are dropped, so "//w//x/" has just two components.
  EXPECT_EQ(top.components, (std::vector<std::string>{"w", "x"}));
  // The surrounding spaces of "  main " are gone: names are trimmed on compiling.
  EXPECT_EQ(top.plan, (MountPlan{MountPlan::At{RevisionSpec{RevisionSpec::Bookmark{"main"}}}}));
  EXPECT_EQ(top.mode, MountMode::Ro);
  const auto& nested = compiled->mounts[1];
  // A sub-path continues the path of the mount it is nested in: w, x and then n.
  EXPECT_EQ(nested.components, (std::vector<std::string>{"w", "x", "n"}));
  // An index into compiled->selectors, where position 1 holds "nested".
  EXPECT_EQ(nested.selector, 1u);
  // The branch name " b " is trimmed, while a description of spaces only becomes no description
  // instead of an error.
  EXPECT_EQ(
      nested.plan,
      (MountPlan{MountPlan::Branched{BranchSpec{RevisionSpec{RevisionSpec::Change{vcs_proto::ChangeId{}}}, "b", std::nullopt}}}));
  // The alias "ab" replaces the name in the path, which makes the name "a/b" usable in a list; the
  // selector above still has the real name.
  EXPECT_EQ(compiled->mounts[2].components, (std::vector<std::string>{"list", "ab"}));
  EXPECT_EQ(compiled->mounts[3].components, (std::vector<std::string>{"list", "c"}));
  // An entry with neither "at" nor a branch gets the default plan, whatever its mode.
  EXPECT_EQ(compiled->mounts[3].plan, MountPlan{});
}

TEST(LayoutFromJson, ArmsAndTheDocumentAsWritten) {
  // Text that is not JSON fills the json() side of the error.
  auto bad_json = Layout::from_json("{");
  ASSERT_FALSE(bad_json);
  EXPECT_NE(bad_json.error().json(), nullptr);

  // Well-formed JSON with a relative key fills the layout() side, which shows that from_json
  // applies the layout checks as well.
  auto bad_layout = Layout::from_json(R"({"a": ["repo", "r", "ro"]})");
  ASSERT_FALSE(bad_layout);
  ASSERT_NE(bad_layout.error().layout(), nullptr);
  EXPECT_EQ(bad_layout.error().display(), "top-level path 'a' must be absolute");

  auto ok = Layout::from_json(R"({"/a": ["repo", "r", "ro", {"bookmark": " main "}]})");
  ASSERT_TRUE(ok);
  // The stored document keeps the spaces; only the compiled result has the trimmed name. The
  // comparison with `copy` below relies on compile() not writing back.
  EXPECT_EQ(ok->entries.at("/a").single()->at->bookmark, " main ");
  // Compilation is repeatable and leaves the document unchanged.
  const Layout copy = *ok;
  EXPECT_TRUE(ok->compile());
  EXPECT_TRUE(ok->compile());
  EXPECT_EQ(*ok, copy);
}

TEST(ParseRevisionSpec, Table) {
  using O = std::optional<std::string>;
  // Giving neither value is a success without a revision. Whether one is required is left to the
  // caller.
  EXPECT_EQ(parse_revision_spec(O{}, O{}).value(), std::nullopt);
  // The bookmark is passed on untrimmed here; validate_repo_mount_spec does the trimming.
  EXPECT_EQ(parse_revision_spec(O{" b "}, O{}).value(), (RevisionSpec{RevisionSpec::Bookmark{" b "}}));
  EXPECT_EQ(parse_revision_spec(O{}, O{kChange}).value(), (RevisionSpec{RevisionSpec::Change{}}));
  auto other = parse_revision_spec(O{}, O{kOtherChange});
  ASSERT_TRUE(other);
  // Turning the ID back into letters must reproduce the input.
  EXPECT_EQ(std::get<RevisionSpec::Change>((*other)->value).id.to_reverse_hex(), kOtherChange);

  struct Bad {
    O bookmark, change;
    const char* text;
  };
  // An empty string counts as given, so two of them are a conflict and not a missing revision. The
  // byte count in the message is half the number of letters, rounded down: 33 letters are reported
  // as 16 bytes and still rejected.
  const Bad bad[] = {
      {O{"b"}, O{"garbage"}, "bookmark and change_id are mutually exclusive"},
      {O{""}, O{""}, "bookmark and change_id are mutually exclusive"},
      {O{}, O{""}, "invalid reverse-hex change ID '': expected 16 bytes, got 0"},
      {O{}, O{" " + kChange.substr(1)}, "invalid reverse-hex change ID ' zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz': invalid character:  "},
      {O{}, O{kChange + "z"}, "invalid reverse-hex change ID 'zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz': expected 16 bytes, got 16"},
  };
  for (const auto& c : bad) {
    auto r = parse_revision_spec(c.bookmark, c.change);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(ValidateRepoMountSpec, OrderAndTrimming) {
  // Ends in U+3000, a wide space outside ASCII, so trimming has to know Unicode white space and
  // not just the ASCII kind.
  const RevisionSpec bm{RevisionSpec::Bookmark{" main\u3000"}};
  // Carries two faults, a missing parent and a blank name, so that the rows using it show which
  // one is reported.
  const BranchSpec no_parent{std::nullopt, " ", std::nullopt};
  struct Bad {
    const char* what;
    MountMode mode;
    // Keeps "not given" apart from "given without a revision": an empty "at" object is an error, a
    // missing one is not.
    AtState at;
    std::optional<BranchSpec> branch;
    const char* text;
  };
  // The three rows with no_parent fix the order of the checks: first the clash with "at", then the
  // read-only mode, then the blank as.bookmark. The missing parent is reported only when none of
  // these applies, as the row with an empty BranchSpec shows.
  const Bad bad[] = {
      {"at without revision", MountMode::Rw, AtGivenWithoutRevision{}, std::nullopt, "at requires a bookmark or change_id"},
      {"at blank", MountMode::Ro, RevisionSpec{RevisionSpec::Bookmark{"\u00a0 "}}, std::nullopt,
       "at.bookmark must be a non-empty bookmark name"},
      {"branch and at-without-revision", MountMode::Rw, AtGivenWithoutRevision{}, no_parent,
       "branched_from cannot be combined with at"},
      {"branch read-only before blank as.bookmark", MountMode::Ro, AtNotGiven{}, no_parent,
       "branched_from requires mode=\"rw\" (cannot create a revision when mounting read-only)"},
      {"blank as.bookmark before the missing parent", MountMode::Rw, AtNotGiven{}, no_parent,
       "as.bookmark must be a non-empty bookmark name"},
      {"missing parent", MountMode::Rw, AtNotGiven{}, BranchSpec{}, "branched_from requires a parent bookmark or change_id"},
      {"blank parent", MountMode::Rw, AtNotGiven{}, BranchSpec{RevisionSpec{RevisionSpec::Bookmark{"\n"}}, {}, {}},
       "branched_from.bookmark must be a non-empty bookmark name"},
  };
  for (const auto& c : bad) {
    auto r = validate_repo_mount_spec("r", c.mode, c.at, c.branch);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.text) << c.what;
  }

  auto at = validate_repo_mount_spec("r", MountMode::Ro, bm, std::nullopt);
  ASSERT_TRUE(at);
  // The last member is the read-only flag, which follows from MountMode::Ro.
  EXPECT_EQ(*at, (RepoMountSpec{"r", std::nullopt, RevisionSpec{RevisionSpec::Bookmark{"main"}}, true}));

  // The parent and the new name are trimmed, and the description, a lone tab, is dropped.
  auto branched = validate_repo_mount_spec("r", MountMode::Rw, AtNotGiven{}, BranchSpec{bm, " feature ", "\t"});
  ASSERT_TRUE(branched);
  EXPECT_EQ(*branched, (RepoMountSpec{"r", BranchSpec{RevisionSpec{RevisionSpec::Bookmark{"main"}}, "feature", std::nullopt},
                                      std::nullopt, false}));

  auto plain = validate_repo_mount_spec("r", MountMode::Rw, AtNotGiven{}, std::nullopt);
  ASSERT_TRUE(plain);
  // Without a revision or a branch, the mode alone decides whether the mount is writable.
  EXPECT_FALSE(plain->read_only);
}

}  // namespace
}  // namespace orvixfs_core::layout
