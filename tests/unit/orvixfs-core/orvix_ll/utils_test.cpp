/*
 * Checks the core's small helpers: the text form of open flags, temporary paths and scratch
 * directories, path splitting, mode decoding, blob IDs for symbolic links and mount matching.
 * Where many inputs matter, a table of cases runs through one loop that prints the failing input.
 * The temporary path tests depend on TMPDIR, which belongs to the whole process, so a guard sets
 * it for one scope and puts the old value back. For that reason they must not share a process with
 * threads that read the environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "orvixfs-core/orvix_ll/inode/open_flags.h"
#include "orvixfs-core/orvix_ll/sync/realtime_watcher.h"
#include "orvixfs-core/orvix_ll/utils.h"

namespace orvixfs_core::orvix_ll {
namespace {

TEST(OpenFlagsTest, DebugTexts) {
  struct Case {
    std::uint32_t bits;
    const char* text;
  };
  // Names come out in a fixed order that is not the order of the bits: 0x241 is 0x200, 0x40 and
  // 0x1, yet WRONLY leads and TRUNC stands before CREAT. Bits without a name are gathered at the
  // end as one hex number.
  const Case cases[] = {
      {0x241, "OpenFlags(WRONLY | TRUNC | CREAT)"},
      {0x101000, "OpenFlags(SYNC)"},  // SYNC consumes the DSYNC bit
      {0x1000, "OpenFlags(DSYNC)"},
      {0x4, "OpenFlags(0x4)"},
      {0, "OpenFlags()"},  // RDONLY has no bits
      {0x2 | 0x400 | 0x8000000, "OpenFlags(RDWR | APPEND | 0x8000000)"},
      {0xf0800, "OpenFlags(NONBLOCK | NOFOLLOW | CLOEXEC | DIRECTORY | NOATIME)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenFlags(c.bits).debug_form(), c.text) << std::hex << c.bits;
  }
}

// Holds TMPDIR at a given value for one scope; a null value unsets it. Guards restore in reverse
// order of creation, so nested ones unwind correctly.
class TmpdirGuard {
 public:
  explicit TmpdirGuard(const char* value) {
    if (const char* old = std::getenv("TMPDIR")) {
      // Copied into a string, because the pointer from getenv may go stale once setenv or unsetenv
      // runs below.
      saved_ = old;
    }
    if (value != nullptr) {
      ::setenv("TMPDIR", value, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~TmpdirGuard() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was not set at all, which the destructor must tell apart from a variable set
  // to empty text.
  std::optional<std::string> saved_;
};

TEST(UniqueTempPathTest, CountsUpUnderTmpAndIsUnpredictable) {
  TmpdirGuard tmpdir(nullptr);
  const auto first = unique_temp_path("orvixfs-wal");
  const auto second = unique_temp_path("orvixfs-wal");
  EXPECT_EQ(first.parent_path(), "/tmp");
  const std::string prefix = "orvixfs-wal-" + std::to_string(::getpid()) + "-";
  const std::string a = first.filename().string();
  const std::string b = second.filename().string();
  ASSERT_TRUE(a.starts_with(prefix));
  ASSERT_TRUE(b.starts_with(prefix));
  // Reads the digits between the prefix and the next dash: with the prefix "orvixfs-wal-77-", the
  // name "orvixfs-wal-77-5-ab" gives 5.
  const auto counter = [&](const std::string& name) {
    return std::stoull(name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size()));
  };
  // Holds only while nothing else in the process asks for a path between the two calls.
  EXPECT_EQ(counter(b), counter(a) + 1);
  EXPECT_GE(a.size(), prefix.size() + 2 + 16);  // a random part follows the counter
  // Compares just the part after the last dash. Whole names would differ by their counters alone
  // and prove nothing about the random part.
  EXPECT_NE(a.substr(a.rfind('-')), b.substr(b.rfind('-')));
}

TEST(UniqueTempPathTest, RelativeTmpdirIsIgnored) {
  TmpdirGuard tmpdir("relative/dir");
  EXPECT_EQ(unique_temp_path("x").parent_path(), "/tmp");
}

TEST(ScratchDirTest, PrivateAndNeverThroughAnExistingEntry) {
  // Only the file name of the unique path is used, so the directory sits where the standard
  // library places temporary files, whatever fallback the helper has.
  const auto base = std::filesystem::temp_directory_path() / unique_temp_path("orvix-scratch-test").filename();
  ASSERT_TRUE(create_private_dir(base));
  TmpdirGuard tmpdir(base.c_str());
  auto made = make_scratch_dir("orvixfs-ephemeral");
  ASSERT_TRUE(made) << made.error().display();
  struct stat st {};
  // lstat does not follow links, so a link to a directory would fail the next check.
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A planted link (or anything else) at the path is refused, not followed.
  const auto target = base / "target";
  const auto link = base / "link";
  ASSERT_TRUE(create_private_dir(target));
  std::filesystem::create_directory_symlink(target, link);
  auto refused = create_private_dir(link);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("system error: "), std::string::npos);
  // A real directory that already exists is refused as well, so success means that this call
  // created the entry.
  EXPECT_FALSE(create_private_dir(target));
  // Removes the link itself without following it.
  std::filesystem::remove_all(base);
}

TEST(PathTextTest, SplitParentName) {
  using Split = std::pair<std::string_view, std::string_view>;
  // The cut is at the last slash, which belongs to neither part. Without a slash the parent is
  // empty; a trailing slash leaves the name empty and is not trimmed first.
  EXPECT_EQ(split_parent_name("a/b/c"), (Split{"a/b", "c"}));
  EXPECT_EQ(split_parent_name("c"), (Split{"", "c"}));
  EXPECT_EQ(split_parent_name("a/"), (Split{"a", ""}));
}

TEST(PathTextTest, StripLayoutPrefixByWholeComponents) {
  // No expected value means the path lies outside the base, while an empty string means it is the
  // base itself.
  struct Case {
    std::optional<std::string_view> base;
    std::optional<std::string_view> path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/x", "/x//y", "y"},
      {"/x", "/z", std::nullopt},
      {std::nullopt, "/", ""},
      {std::nullopt, std::nullopt, ""},
      {"/x", "/x", ""},
      {"/x", "/xy", std::nullopt},  // "/x" is no prefix of "/xy"
      {"/x", "/xy/z", std::nullopt},
      {"/", "/a/b", "a/b"},
      {"/x/", "/x/y", "y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_layout_prefix(c.base, c.path), c.expected) << c.base.value_or("(none)") << " " << c.path.value_or("(none)");
  }
}

TEST(PathTextTest, DirEntriesUnder) {
  // "dd/g" shares the leading text "d" but lies in another directory, and "d/e/f" is one level too
  // deep for "d".
  const std::map<std::string, int> overlay = {{"a", 1}, {"d/b", 2}, {"d/c", 3}, {"d/e/f", 4}, {"dd/g", 5}};
  using Entries = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(dir_entries_under(overlay, "d"), (Entries{{"b", 2}, {"c", 3}}));
  EXPECT_EQ(dir_entries_under(overlay, ""), (Entries{{"a", 1}}));
  EXPECT_EQ(dir_entries_under(overlay, "d/e"), (Entries{{"f", 4}}));
}

TEST(StoredModeTest, GitModesInBothSpellings) {
  using vcs_proto::EntryKind;
  using vcs_proto::FileMode;
  struct Case {
    std::uint32_t mode;
    EntryKind kind;
    std::uint16_t bits;
  };
  // Each mode appears as an octal number and as the decimal number with the same digits: 0100644
  // is 33188, and 100644 is accepted for the same kind.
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
    // The bits follow from the kind, not from the stored mode: a tree's 040000 has no permission
    // bits and still gives 0755.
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
  // Git hashes a "blob 6" header and a zero byte before the six bytes, so the target counts
  // exactly as given, newline included.
  const auto hello = std::get<BlobObject>(std::get<backing::Tracked>(symlink_backing("hello\n")).object).oid;
  EXPECT_EQ(hello.to_hex(), "ce013625030ba8dba906f756967f9e9ca394464a");
}

TEST(MountMatchesTest, ByteForByte) {
  auto mount = std::make_shared<MountRecord>();
  mount->org = "acme";
  mount->repo = "widgets";
  EXPECT_TRUE(mount_matches(mount, "acme", "widgets"));
  EXPECT_FALSE(mount_matches(mount, "acme", "Widgets"));
  EXPECT_FALSE(mount_matches(nullptr, "acme", "widgets"));
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll
