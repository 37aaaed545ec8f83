/*
 * Checks how tree_entry_from_proto turns a wire TreeEntry into a typed item or an error, and how
 * EntryKind maps to codes and texts. The helper entry() builds a filled-in message and the tests
 * vary its kind, mode, name or object id. Accepted rows pin the kind, class, id alternative, name
 * and size, while rejected rows pin both error texts and, where an entry has two problems, which
 * one is reported. The tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "vcs-proto/replies/tree_item.h"

namespace vcs_proto {
namespace {

// Raw kind numbers as they arrive in a message. The rejected cases also use 0 and 9, which both
// end up reported as Unspecified.
constexpr std::int32_t kBlob = 1, kTree = 2, kCommit = 3, kSymlink = 4;

// Fills the target oid, size and symlink target whatever the kind, so a row that is rejected for
// its kind, mode or name cannot be failing for a missing oid. The 0xAB first byte lets the
// accepted cases see that the oid bytes came through.
TreeEntry entry(std::int32_t kind, std::uint32_t mode, std::string name = "f") {
  TreeEntry e;
  e.name = std::move(name);
  e.kind = kind;
  e.mode = mode;
  OidBytes oid{};
  oid[0] = 0xAB;
  e.target_oid = oid;
  e.size_bytes = 42;
  e.symlink_target = "ignored";
  return e;
}

TEST(TreeEntryFromProto, AcceptedPairs) {
  struct Case {
    std::int32_t kind;
    std::uint32_t mode;
    EntryKind expected;
    TreeItemClass item_class;
    std::size_t oid_index;  // 0 tree, 1 blob, 2 commit
  };
  // Each kind appears with two spellings of its mode: the numeric value and the octal digits read
  // as a decimal number. For a regular file, octal 100644 is 32768 + 420 = 33188, and the plain
  // decimal 100644 must give the same result.
  const Case cases[] = {
      {kBlob, 33188, EntryKind::file(FileMode::Regular), TreeItemClass::File, 1},
      {kBlob, 100644, EntryKind::file(FileMode::Regular), TreeItemClass::File, 1},
      {kBlob, 33261, EntryKind::file(FileMode::Executable), TreeItemClass::File, 1},
      {kBlob, 100755, EntryKind::file(FileMode::Executable), TreeItemClass::File, 1},
      {kTree, 16384, EntryKind::tree(), TreeItemClass::Tree, 0},
      {kTree, 40000, EntryKind::tree(), TreeItemClass::Tree, 0},
      {kSymlink, 40960, EntryKind::symlink(), TreeItemClass::Symlink, 1},
      {kSymlink, 120000, EntryKind::symlink(), TreeItemClass::Symlink, 1},
      // A Git submodule is listed, not rejected.
      {kCommit, 160000, EntryKind::git_submodule(), TreeItemClass::GitSubmodule, 2},
      {kCommit, 57344, EntryKind::git_submodule(), TreeItemClass::GitSubmodule, 2},
  };
  for (const auto& c : cases) {
    auto item = tree_entry_from_proto(entry(c.kind, c.mode, "name"));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on an
    // item that holds a value.
    ASSERT_TRUE(item.has_value()) << c.kind << " " << c.mode << ": " << item.error().display();
    EXPECT_EQ(item->kind, c.expected) << c.mode;
    EXPECT_EQ(item->item_class, c.item_class) << c.mode;
    EXPECT_EQ(item->oid.index(), c.oid_index) << c.mode;
    // The oid is a variant with a separate type per object class; the generic lambda reads the
    // first byte whichever alternative is active.
    std::visit([](const auto& oid) { EXPECT_EQ(oid.value()[0], 0xAB); }, item->oid);
    EXPECT_EQ(item->name, "name");
    EXPECT_EQ(item->size, 42u);
  }
}

TEST(TreeEntryFromProto, RejectedEntries) {
  TreeEntry no_oid = entry(kBlob, 100644);
  no_oid.target_oid.reset();
  // Both the kind and the oid are bad here, which pins that the missing oid is reported before the
  // kind is looked at.
  TreeEntry no_oid_bad_kind = entry(9, 1);
  no_oid_bad_kind.target_oid.reset();
  struct Case {
    const char* what;
    TreeEntry e;
    std::string display;
    std::string debug;
  };
  // Commit entries with a mode other than the submodule one report the kind, even for 33152, which
  // on a blob reports the mode. The NUL row passes an explicit length of 3, since a plain literal
  // would end at the NUL and test the valid name "a".
  const Case cases[] = {
      {"missing target oid", no_oid, "tree entry is missing target_oid", "MissingTargetOid"},
      {"missing target oid comes first", no_oid_bad_kind, "tree entry is missing target_oid", "MissingTargetOid"},
      {"kind outside 0..4", entry(9, 100644), "unsupported tree entry kind: Unspecified", "UnsupportedKind(Unspecified)"},
      {"kind 0", entry(0, 100644), "unsupported tree entry kind: Unspecified", "UnsupportedKind(Unspecified)"},
      {"commit that is no submodule", entry(kCommit, 100644), "unsupported tree entry kind: Commit", "UnsupportedKind(Commit)"},
      {"commit with an unknown mode", entry(kCommit, 33152), "unsupported tree entry kind: Commit", "UnsupportedKind(Commit)"},
      {"mode 0o100600", entry(kBlob, 33152), "unsupported Git tree entry mode: 33152", "UnsupportedMode(33152)"},
      {"mode 0", entry(kBlob, 0), "unsupported Git tree entry mode: 0", "UnsupportedMode(0)"},
      {"tree with a file mode", entry(kTree, 33188), "tree entry kind Tree does not match Git mode File(Regular)",
       "ModeKindMismatch { kind: Tree, mode: File(Regular) }"},
      {"blob with the submodule mode", entry(kBlob, 160000), "tree entry kind Blob does not match Git mode GitSubmodule",
       "ModeKindMismatch { kind: Blob, mode: GitSubmodule }"},
      {"symlink with a tree mode", entry(kSymlink, 40000), "tree entry kind Symlink does not match Git mode Tree",
       "ModeKindMismatch { kind: Symlink, mode: Tree }"},
      {"blob with a symlink mode", entry(kBlob, 120000), "tree entry kind Blob does not match Git mode Symlink",
       "ModeKindMismatch { kind: Blob, mode: Symlink }"},
      {"empty name", entry(kBlob, 100644, ""), "invalid tree entry name: \"\"", "InvalidName(\"\")"},
      {"dot", entry(kTree, 40000, "."), "invalid tree entry name: \".\"", "InvalidName(\".\")"},
      {"dot dot", entry(kTree, 40000, ".."), "invalid tree entry name: \"..\"", "InvalidName(\"..\")"},
      {"slash", entry(kBlob, 100644, "a/b"), "invalid tree entry name: \"a/b\"", "InvalidName(\"a/b\")"},
      {"NUL", entry(kBlob, 100644, std::string("a\0b", 3)), "invalid tree entry name: \"a\\0b\"", "InvalidName(\"a\\0b\")"},
      {"control bytes escaped as in debug texts", entry(kBlob, 100644, "a/\tb\n\x01"),
       "invalid tree entry name: \"a/\\tb\\n\\u{1}\"", "InvalidName(\"a/\\tb\\n\\u{1}\")"},
      {"submodule with a bad name", entry(kCommit, 160000, "../x"), "invalid tree entry name: \"../x\"", "InvalidName(\"../x\")"},
  };
  for (const auto& c : cases) {
    auto item = tree_entry_from_proto(c.e);
    ASSERT_FALSE(item.has_value()) << c.what;
    EXPECT_EQ(item.error().display(), c.display) << c.what;
    EXPECT_EQ(item.error().debug(), c.debug) << c.what;
  }
}

TEST(TreeEntryFromProto, UnusualButValidNames) {
  // Only the exact names "." and ".." are refused, so "..." and ".x" pass; blanks, a leading dash
  // and non-ASCII UTF-8 bytes pass as well.
  for (const char* name : {"...", ".x", "a b", "\xC3\xA9", "-"}) {
    EXPECT_TRUE(tree_entry_from_proto(entry(kBlob, 100644, name)).has_value()) << name;
  }
}

TEST(EntryKind, OneByteCodesAndTexts) {
  const EntryKind all[] = {EntryKind::file(FileMode::Regular), EntryKind::file(FileMode::Executable), EntryKind::tree(),
                           EntryKind::symlink(), EntryKind::git_submodule()};
  const char* texts[] = {"File(Regular)", "File(Executable)", "Tree", "Symlink", "GitSubmodule"};
  // The array order is the code order, 0 to 4, so inserting or reordering an entry in one array
  // without the other breaks the match. Code 5 is the first one with no kind.
  for (std::uint8_t code = 0; code < 5; ++code) {
    EXPECT_EQ(all[code].code(), code);
    EXPECT_EQ(EntryKind::from_code(code), all[code]);
    EXPECT_EQ(all[code].text(), texts[code]);
  }
  EXPECT_FALSE(EntryKind::from_code(5).has_value());
}

}  // namespace
}  // namespace vcs_proto
