// Scaffolding directories of a layout against the fake service: which of them take entries, and
// what the others list and answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/orvixfs-core/fs_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

struct ScaffoldingCase {
  std::string name;
  std::string layout;
  std::string dir;      // the scaffolding directory under test
  std::string outside;  // an existing directory of the same mount, for the rename's source
  bool writable;
  std::vector<std::string> layout_children;
};

class ScaffoldingTest : public FsTest, public ::testing::WithParamInterface<ScaffoldingCase> {};

std::vector<std::string> names_of(const std::vector<orvix_fs::DirListEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Outer holds committed entries at n/y (where the nested mount's scaffolding lies) and n/c.txt.
TEST_P(ScaffoldingTest, TakesEntriesOnlyDirectlyBelowAReadWriteMount) {
  const ScaffoldingCase& c = GetParam();
  seed("outer", {{"n", {{"y", {{"old.txt", "committed"}}}, {"c.txt", "c"}}}, {"top.txt", "t"}});
  seed("inner", {{"i.txt", "i"}});
  auto ll = must_build(c.layout);
  ASSERT_NE(ll, nullptr);
  OrvixFs fs(ll);
  ASSERT_TRUE(fs.stat(c.dir));
  const auto dir_ino = fs.stat(c.dir)->addr;

  const std::vector<std::pair<std::string, std::function<std::expected<void, FsError>()>>> entries{
      {"write", [&] { return fs.write_file(c.dir + "/w.txt", bytes("w")); }},
      {"mkdir", [&] { return fs.mkdir(c.dir + "/made", false); }},
      {"mkdir -p", [&] { return fs.mkdir(c.dir + "/deep/er", true); }},
      {"symlink", [&] { return fs.symlink(bytes("w.txt"), c.dir + "/link"); }},
      {"rename", [&] { return fs.rename(c.outside, c.dir + "/moved"); }},
  };
  for (const auto& [what, call] : entries) {
    auto made = call();
    if (c.writable) {
      EXPECT_TRUE(made) << what << ": " << made.error().display();
      continue;
    }
    ASSERT_FALSE(made) << what;
    EXPECT_EQ(made.error().display(), "inode " + std::to_string(dir_ino) + " is not a repo child") << what;
  }

  auto listed = fs.read_dir_entries(c.dir);
  ASSERT_TRUE(listed) << listed.error().display();
  if (c.writable) {
    for (const char* made : {"w.txt", "made", "deep", "link", "moved"}) {
      EXPECT_TRUE(fs.stat(c.dir + "/" + made)) << made;
    }
    EXPECT_EQ(text(*fs.read_file(c.dir + "/w.txt")), "w");
    return;
  }
  // Only the layout's children: nothing of the repository around it, nothing refused above.
  EXPECT_EQ(names_of(*listed), c.layout_children);
  EXPECT_FALSE(fs.stat(c.dir + "/old.txt"));
  EXPECT_FALSE(fs.stat(c.dir + "/w.txt"));
  EXPECT_EQ(requests("ApplyOps").size(), 0u) << "nothing refused reaches the service";
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ScaffoldingTest,
    ::testing::Values(
        // /o/n is scaffolding directly below the read-write mount /o: it shows and takes o's entries.
        ScaffoldingCase{"DirectlyBelowAReadWriteMount",
                        R"({"/o": )" + repo_spec("outer", "rw") + R"(, "/o/n/y/x": )" + repo_spec("inner", "rw") + "}",
                        "/o/n",
                        "/o/top.txt",
                        true,
                        {}},
        ScaffoldingCase{"BelowAnotherScaffoldingDirectory",
                        R"({"/o": )" + repo_spec("outer", "rw") + R"(, "/o/n/y/x": )" + repo_spec("inner", "rw") + "}",
                        "/o/n/y",
                        "/o/top.txt",
                        false,
                        {"x"}},
        ScaffoldingCase{"DirectlyBelowAReadOnlyMount",
                        R"({"/o": )" + repo_spec("outer", "ro") + R"(, "/o/n/y/x": )" + repo_spec("inner", "rw") + "}",
                        "/o/n",
                        "/o/top.txt",
                        false,
                        {"y"}},
        ScaffoldingCase{
            "DirectlyBelowTheRoot", R"({"/s/x": )" + repo_spec("inner", "rw") + "}", "/s", "/s/x/i.txt", false, {"x"}}),
    [](const ::testing::TestParamInfo<ScaffoldingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
