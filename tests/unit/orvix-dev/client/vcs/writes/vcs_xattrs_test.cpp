// Extended attribute calls.

#include "orvix-dev/client/vcs/writes/xattrs.h"
#include "tests/unit/orvix-dev/client/vcs/vcs_fixture.h"

namespace orvix_dev::client::vcs::testing {
namespace {

using XattrsTest = VcsCallTest;

// Writes, reads and clears extended attributes of one path on a fake service, checking both the
// results and the recorded requests. In a write, the optional value decides the action: a present
// one is stored, even when empty, and an absent one removes the attribute. set_xattrs returns the
// names it removed, and get_xattrs returns the values as strings, so it fails on bytes that are
// not UTF-8.
TEST_F(XattrsTest, SetGetAndClear) {
  auto empty = get_xattrs(*client_, "a.txt");
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_TRUE(empty->empty());

  auto set = set_xattrs(*client_, "a.txt",
                        {XattrWrite{"color", vcs_proto::Bytes{'r', 'e', 'd'}, 0}, XattrWrite{"note", vcs_proto::Bytes{}, 0}});
  ASSERT_TRUE(set.has_value()) << set.error().display();
  // Both entries store a value, so the list of removed names is empty.
  EXPECT_TRUE(set->empty());
  const json entries = journal("SetXattrs")[0]["requests"][0]["entries"];
  EXPECT_EQ(entries[1]["value"], "");  // an empty value is sent, with length 0
  EXPECT_FALSE(entries[0].contains("unnamed_3"));

  auto values = get_xattrs(*client_, "a.txt");
  ASSERT_TRUE(values.has_value()) << values.error().display();
  EXPECT_EQ(*values, (std::unordered_map<std::string, std::string>{{"color", "red"}, {"note", ""}}));

  auto removed = set_xattrs(*client_, "a.txt", {XattrWrite{"color", std::nullopt, 0}});
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, std::vector<std::string>{"color"});
  EXPECT_FALSE(journal("SetXattrs")[1]["requests"][0]["entries"][0].contains("value"));

  // "note" is still there, so the first clear reports true; the second finds nothing left and
  // reports false.
  EXPECT_EQ(clear_xattrs(*client_, "a.txt"), true);
  EXPECT_EQ(clear_xattrs(*client_, "a.txt"), false);
}

TEST_F(XattrsTest, NonUtf8ValueIsAContractViolationNotRetried) {
  ASSERT_TRUE(
      set_xattrs(*client_, "a.txt",
                 {XattrWrite{"ok", vcs_proto::Bytes{'f', 'i', 'n', 'e'}, 0}, XattrWrite{"bad", vcs_proto::Bytes{0xff, 0xfe}, 0}})
          .has_value());
  auto values = get_xattrs(*client_, "a.txt");
  // One bad value fails the whole read; the valid "ok" is not returned on its own.
  EXPECT_EQ(code_of(values), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(message_of(values), "non-UTF-8 xattr value (server contract violated)");
  EXPECT_EQ(attempts("GetXattrs"), 1u);
}

TEST_F(XattrsTest, ClientWithoutRepoIdLeavesField1Out) {
  // Must come before new_client(), which builds the client with the fixture's current repo ID.
  repo_id_.clear();
  auto client = new_client();
  (void)set_xattrs(*client, "a.txt", {});
  // The result of the call is dropped, since only the recorded request matters here.
  const json request = journal("SetXattrs")[0]["requests"][0];
  EXPECT_FALSE(request.contains("repo_id"));
  EXPECT_FALSE(request.contains("entries"));
  EXPECT_EQ(request["path"], "a.txt");
}

}  // namespace
}  // namespace orvix_dev::client::vcs::testing
