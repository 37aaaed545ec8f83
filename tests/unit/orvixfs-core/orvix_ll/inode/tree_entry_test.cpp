/*
 * Checks how stored tree modes map to an entry kind with its permission bits, and that a symlink's
 * backing carries the Git blob ID of its target.
 */
#include "orvixfs-core/orvix_ll/inode/tree_entry.h"

#include <gtest/gtest.h>

namespace orvixfs_core::orvix_ll {
namespace {

TEST(StoredModeTest, GitModesInBothSpellings) {
  using vcs_proto::EntryKind;
  using vcs_proto::FileMode;
  struct Case {
    std::uint32_t mode;
    EntryKind kind;
    std::uint16_t bits;
  };
  // Each mode appears as an octal literal and as a decimal number with the same digits: 0100644 is
  // 33188, while 100644 is a different value that must give the same kind.
  const Case cases[] = {
      {0100644, EntryKind::file(FileMode::Regular), 0644},
      {100644, EntryKind::file(FileMode::Regular), 0644},
      {0100755, EntryKind::file(FileMode::Executable), 0755},
      {100755, EntryKind::file(FileMode::Executable), 0755},
      {040000, EntryKind::tree(), 0755},
      {40000, EntryKind::tree(), 0755},
      {0120000, EntryKind::symlink(), 0777},
      {120000, EntryKind::symlink(), 0777},
      {0160000, EntryKind::git_submodule(), 0755},
      {160000, EntryKind::git_submodule(), 0755},
  };
  for (const auto& c : cases) {
    auto kind = stored_entry_kind(c.mode);
    ASSERT_TRUE(kind) << c.mode;
    EXPECT_EQ(*kind, c.kind) << c.mode;
    EXPECT_EQ(permission_bits(*kind), c.bits) << c.mode;
  }
  auto bad = stored_entry_kind(100600);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "unsupported Git mode value 100600");
}

TEST(SymlinkBackingTest, GitBlobIdOfTheTarget) {
  // The Git blob ID of empty content.
  const auto empty = std::get<BlobObject>(std::get<backing::Tracked>(symlink_backing("")).object).oid;
  EXPECT_EQ(empty.to_hex(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  // Git hashes the header "blob 6", a zero byte and then the six bytes of the target, so the
  // newline counts.
  const auto hello = std::get<BlobObject>(std::get<backing::Tracked>(symlink_backing("hello\n")).object).oid;
  EXPECT_EQ(hello.to_hex(), "ce013625030ba8dba906f756967f9e9ca394464a");
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll
