// The reference listing pager.

#include "orvix-dev/client/vcs/refs/ref_pager.h"
#include "tests/unit/orvix-dev/client/vcs/vcs_fixture.h"

namespace orvix_dev::client::vcs::testing {
namespace {

using RefPagerTest = VcsCallTest;

// Encodes a ListRefs reply by hand: a field 1 message per name, with the name in its field 1, and
// the token in field 2. An empty token is left out, which marks the last page. The result is
// base64, as the raw_base64 fault step takes it.
std::string refs_page(const std::vector<std::string>& names, const std::string& token) {
  std::string reply;
  for (const auto& name : names) reply += pb::field_bytes(1, pb::field_bytes(1, name) + pb::field_varint(3, 1));
  if (!token.empty()) reply += pb::field_bytes(2, token);
  return pb::base64(reply);
}

TEST_F(RefPagerTest, PagesToTheEndFollowingTheTokens) {
  for (const char* name : {"b1", "b2", "b3", "b4"}) {
    fake().control("writer_move_bookmark", {{"repo", repo_id_}, {"name", name}, {"commit_oid", commit_.to_hex()}});
  }
  // Four bookmarks and main make five references, so pages of two take three requests: 2, 2 and 1.
  fake().control("set_options", {{"default_page_size", 2}});
  auto pager = new_paged_request(*client_, "refs/heads/");
  EXPECT_EQ(attempts("ListRefs"), 0u);  // nothing is sent when built
  auto refs = pager.collect();
  ASSERT_TRUE(refs.has_value()) << refs.error().display();
  std::vector<std::string> names;
  for (const auto& ref : *refs) names.push_back(ref.ref_name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"refs/heads/b1", "refs/heads/b2", "refs/heads/b3", "refs/heads/b4", "refs/heads/main"}));
  const json entries = journal("ListRefs");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["requests"][0]["prefix"], "refs/heads/");
  EXPECT_EQ(entries[0]["requests"][0]["page"], json::object());  // no size, empty token
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(entries[i]["requests"][0]["page"].contains("page_token"));
  }
  EXPECT_NE(entries[1]["requests"][0]["page"]["page_token"], entries[2]["requests"][0]["page"]["page_token"]);
}

TEST_F(RefPagerTest, EmptyPagesWithATokenAreFollowedAndPagesAreFetchedOnDemand) {
  // The first page has a token but no references. A pager that took an empty page for the end
  // would return nothing at all.
  fault("ListRefs", json::array({{{"raw_base64", refs_page({}, "t1")}},
                                 {{"raw_base64", refs_page({"refs/heads/a", "refs/heads/b"}, "t2")}},
                                 {{"raw_base64", refs_page({"refs/heads/c"}, "")}}}));
  auto pager = new_paged_request(*client_, "refs/heads/", 7);
  auto first = pager.next();
  // The outer optional is empty at the end of the listing; the inner expected holds a reference or
  // an error.
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->ref_name, "refs/heads/a");
  // One call to next fetched two pages, since it went on past the empty one.
  EXPECT_EQ(attempts("ListRefs"), 2u);
  EXPECT_EQ(pager.next().value()->ref_name, "refs/heads/b");
  EXPECT_EQ(attempts("ListRefs"), 2u);  // the last page is not asked for yet
  EXPECT_EQ(pager.next().value()->ref_name, "refs/heads/c");
  EXPECT_FALSE(pager.next().has_value());
  // Asked again, a finished pager stays finished and sends nothing: the journal below still has
  // three entries.
  EXPECT_FALSE(pager.next().has_value());
  const json entries = journal("ListRefs");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["requests"][0]["page"]["page_size"], 7);
  // The journal shows tokens as hex, so the expected value is converted as well.
  EXPECT_EQ(entries[1]["requests"][0]["page"]["page_token"], hex_of({'t', '1'}));
  EXPECT_EQ(entries[2]["requests"][0]["page"]["page_token"], hex_of({'t', '2'}));
}

TEST_F(RefPagerTest, ARepeatedTokenEndsTheListingWithAnError) {
  // The passing steps at the end would answer a third request, so a pager that followed the
  // repeated token would show up in the attempt count.
  fault("ListRefs", json::array({{{"raw_base64", refs_page({"refs/heads/a"}, "again")}},
                                 {{"raw_base64", refs_page({"refs/heads/b"}, "again")}},
                                 {{"pass", true}, {"times", 10}}}));
  auto pager = new_paged_request(*client_, "refs/heads/");
  EXPECT_EQ(pager.next().value()->ref_name, "refs/heads/a");
  // The page with the repeated token still delivers its reference; the error comes on the call
  // after it.
  EXPECT_EQ(pager.next().value()->ref_name, "refs/heads/b");
  auto error = pager.next();
  ASSERT_TRUE(error.has_value());
  ASSERT_FALSE(error->has_value());
  EXPECT_EQ(error->error().status()->code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(error->error().status()->message, "server returned a page token it returned before (unexpected server state)");
  // The error is reported once, and after it the pager is at its end.
  EXPECT_FALSE(pager.next().has_value());
  EXPECT_EQ(attempts("ListRefs"), 2u);
}

TEST_F(RefPagerTest, AFailedPageEndsTheStreamAfterItsItemsAndEachPageHasItsOwnRetries) {
  // Pages one and two each fail once and then succeed, and page three fails for good.
  fault("ListRefs", json::array({{{"status", "UNAVAILABLE"}},
                                 {{"raw_base64", refs_page({"refs/heads/a"}, "t1")}},
                                 {{"status", "UNAVAILABLE"}},
                                 {{"raw_base64", refs_page({"refs/heads/b"}, "t2")}},
                                 {{"status", "NOT_FOUND"}}}));
  auto pager = new_paged_request(*client_, "refs/heads/");
  EXPECT_EQ(pager.next().value()->ref_name, "refs/heads/a");
  EXPECT_EQ(pager.next().value()->ref_name, "refs/heads/b");
  auto failed = pager.next();
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().status()->code, grpc::StatusCode::NOT_FOUND);
  EXPECT_FALSE(pager.next().has_value());
  // Two attempts for each of the first two pages and one for the third, as NOT_FOUND is not
  // retried.
  EXPECT_EQ(attempts("ListRefs"), 5u);
}

}  // namespace
}  // namespace orvix_dev::client::vcs::testing
