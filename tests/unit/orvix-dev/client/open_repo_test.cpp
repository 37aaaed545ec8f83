// The repository open call.

#include "orvix-dev/client/open_repo.h"
#include "orvix-dev/client/vcs/reads/reads.h"
#include "tests/unit/orvix-dev/client/vcs/vcs_fixture.h"

namespace orvix_dev::client::vcs::testing {
namespace {

using OpenRepoTest = VcsCallTest;

// Passing nullopt names no revision, and the reply is expected to be at head_. The returned client
// must already carry the repository id from the reply.
TEST_F(OpenRepoTest, OpensAtTheDefaultBookmarkAndScopesTheClient) {
  auto opened = open_repo(*sdk_, "acme", "widgets", std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->client->repo_id(), repo_id_);
  EXPECT_EQ(opened->reply.repo_id, repo_id_);
  EXPECT_EQ(opened->reply.repo_name, "widgets");
  ASSERT_TRUE(opened->reply.change.has_value());
  EXPECT_EQ(opened->reply.change->id, head_);

  const json request = journal("OpenRepo")[0]["requests"][0];
  EXPECT_EQ(request["org"], "acme");
  EXPECT_EQ(request["repo_name"], "widgets");
  // Both revision fields must be absent, not merely empty; an empty bookmark is a different
  // request, covered further down.
  EXPECT_FALSE(request.contains("bookmark"));
  EXPECT_FALSE(request.contains("change_id"));

  // Later calls through the returned client name the repository.
  ASSERT_TRUE(get_change(*opened->client, head_).has_value());
  EXPECT_EQ(journal("GetChange")[0]["requests"][0]["repo_id"], repo_id_);
}

TEST_F(OpenRepoTest, OpensAtABookmarkOrAChange) {
  auto at_bookmark = open_repo(*sdk_, "acme", "widgets", Rev::bookmark("main"));
  ASSERT_TRUE(at_bookmark.has_value()) << at_bookmark.error().display();
  EXPECT_EQ(journal("OpenRepo")[0]["requests"][0]["bookmark"], "main");

  auto at_change = open_repo(*sdk_, "acme", "widgets", Rev::change(head_));
  ASSERT_TRUE(at_change.has_value()) << at_change.error().display();
  EXPECT_EQ(at_change->reply.change->id, head_);
  // Index 1 because the bookmark call above already filled entry 0. The journal shows the change
  // id as reverse-hex text.
  const std::string text = journal("OpenRepo")[1]["requests"][0]["change_id"].get<std::string>();
  EXPECT_EQ(text, head_.to_reverse_hex());
}

TEST_F(OpenRepoTest, ConflictsReachTheCaller) {
  // Seeds a second repository whose c.txt has two adds and one remove. Opening it must still
  // succeed, with the conflict reported in the reply.
  seed("tangled",
       {{"files", {{"c.txt", "x"}}},
        {"conflicts", json::array({{{"path", "c.txt"}, {"adds", json::array({"l", "r"})}, {"removes", json::array({"b"})}}})}});
  auto opened = open_repo(*sdk_, "acme", "tangled", std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  ASSERT_EQ(opened->reply.conflicts.size(), 1u);
  EXPECT_EQ(opened->reply.conflicts[0].path, "c.txt");
  EXPECT_EQ(opened->reply.conflicts[0].adds.size(), 2u);
}

TEST_F(OpenRepoTest, UnknownBookmarkIsNotFound) {
  auto opened = open_repo(*sdk_, "acme", "widgets", Rev::bookmark("nope"));
  EXPECT_EQ(code_of(opened), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(message_of(opened), "bookmark 'nope' not found");
  // A single attempt shows that NOT_FOUND is not retried.
  EXPECT_EQ(attempts("OpenRepo"), 1u);
}

// An explicitly empty name still goes out as the bookmark choice and fails with NOT_FOUND; it must
// not collapse into "no revision", which would open the default bookmark.
TEST_F(OpenRepoTest, EmptyBookmarkNameIsSentWithLengthZero) {
  auto opened = open_repo(*sdk_, "acme", "widgets", Rev::bookmark(""));
  EXPECT_EQ(code_of(opened), grpc::StatusCode::NOT_FOUND);
  const json entries = journal("OpenRepo");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["requests"][0]["bookmark"], "");
  EXPECT_EQ(entries[0]["requests"][0]["revision"], "bookmark");
}

TEST_F(OpenRepoTest, RevisionsThatCannotBeSentAreRefusedBeforeSending) {
  auto root = open_repo(*sdk_, "acme", "widgets", Rev::empty_root());
  EXPECT_EQ(code_of(root), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(message_of(root), "EmptyRoot is a local bootstrap revision");
  EXPECT_EQ(code_of(open_repo(*sdk_, "acme", "widgets", Rev::bookmark("../other"))), grpc::StatusCode::INVALID_ARGUMENT);
  // Covers both calls above: neither the empty root nor the name "../other" may reach the server.
  EXPECT_EQ(attempts("OpenRepo"), 0u);
}

TEST_F(OpenRepoTest, RepliesBreakingTheContractAreInternalFaultsNotRetried) {
  const vcs_proto::ChangeId other(vcs_proto::ChangeId::Raw{4, 4});
  // Encoded field 1, the repo_id, put in front of the later replies so that they pass the empty-id
  // check and exercise the change check instead.
  const std::string named = pb::field_bytes(1, repo_id_);
  struct Case {
    std::string name;
    std::optional<Rev> revision;
    std::string reply;
    std::string message;  // empty: accepted
  };
  // The reply carrying the other change appears twice. It is refused when head_ was asked for by
  // id, but accepted for bookmark "main", since a bookmark gives the client no id to compare with.
  const Case cases[] = {
      {"empty repo_id", std::nullopt, pb::field_bytes(4, "widgets"),
       "OpenRepo returned an empty repo_id (unexpected server state)"},
      {"another change than asked for", Rev::change(head_), named + pb::field_bytes(2, pb::id_msg(1, raw(other))),
       "server returned another change than the one asked for (unexpected server state)"},
      {"the change asked for", Rev::change(head_), named + pb::field_bytes(2, pb::id_msg(1, raw(head_))), ""},
      {"a bookmark's change", Rev::bookmark("main"), named + pb::field_bytes(2, pb::id_msg(1, raw(other))), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the journal for each row keeps the attempt count below at 1 instead of adding up
    // over the loop.
    fake().control("clear_journal");
    // The reply is handcrafted protobuf bytes, base64-encoded so that they can travel inside JSON.
    fault("OpenRepo", json::array({{{"raw_base64", pb::base64(c.reply)}}}));
    auto opened = open_repo(*sdk_, "acme", "widgets", c.revision);
    if (c.message.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      EXPECT_EQ(opened->client->repo_id(), repo_id_);
    } else {
      EXPECT_EQ(code_of(opened), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(message_of(opened), c.message);
    }
    EXPECT_EQ(attempts("OpenRepo"), 1u);
  }
}

TEST_F(OpenRepoTest, EmptyOrganisationIsLeftOut) {
  (void)open_repo(*sdk_, "", "widgets", std::nullopt);
  // Only the recorded request matters here, so the call's result is discarded. Unlike an empty
  // bookmark name, an empty organisation is omitted from the request.
  const json request = journal("OpenRepo")[0]["requests"][0];
  EXPECT_FALSE(request.contains("org"));
  EXPECT_EQ(request["repo_name"], "widgets");
}

}  // namespace
}  // namespace orvix_dev::client::vcs::testing
