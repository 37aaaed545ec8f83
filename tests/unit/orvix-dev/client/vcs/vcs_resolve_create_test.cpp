// Revision and reference resolution, change creation and bookmark creation.

#include "orvix-dev/client/vcs/writes/create.h"
#include "orvix-dev/client/vcs/refs/resolve.h"
#include "tests/unit/orvix-dev/client/vcs/vcs_fixture.h"

namespace orvix_dev::client::vcs::testing {
namespace {

using ResolveTest = VcsCallTest;

// A ResolveRefResponse holding one RefInfo with the parts given.
std::string ref_reply(std::optional<vcs_proto::OidBytes> target, std::int32_t kind, std::optional<vcs_proto::ChangeId> change) {
  // Field numbers inside the RefInfo are 1 for the name, 2 for the target, 3 for the kind and 6
  // for the change id. The whole is then wrapped as field 1 of the response.
  std::string info = pb::field_bytes(1, "refs/heads/main");
  if (target) info += pb::id_msg(2, raw(*target));
  // Zero is left out, as proto3 does with default values, so the "kind 0" case sends a reply
  // without the field.
  if (kind != 0) info += pb::field_varint(3, static_cast<std::uint64_t>(kind));
  if (change) info += pb::id_msg(6, raw(*change));
  return pb::field_bytes(1, info);
}

// A bookmark costs one ResolveRef, a change one GetChange, and the empty root no call at all. The
// zero counts matter as much as the results: they show that no kind falls back on another's RPC.
TEST_F(ResolveTest, EachRevisionKindResolvesWithItsOneCall) {
  auto bookmark = resolve_rev(*client_, Rev::bookmark("main"));
  ASSERT_TRUE(bookmark.has_value()) << bookmark.error().display();
  EXPECT_EQ(*bookmark, (ResolvedRev{head_, commit_}));
  // The caller gives the short name; the request carries it with the refs/heads/ prefix.
  EXPECT_EQ(journal("ResolveRef")[0]["requests"][0]["ref_name"], "refs/heads/main");
  EXPECT_EQ(attempts("GetChange"), 0u);

  // The journal accumulates over the test, so it is cleared before each resolution to let the
  // counts speak for that one alone.
  fake().control("clear_journal");
  auto change = resolve_rev(*client_, Rev::change(head_));
  ASSERT_TRUE(change.has_value()) << change.error().display();
  EXPECT_EQ(*change, (ResolvedRev{head_, commit_}));
  EXPECT_EQ(attempts("GetChange"), 1u);
  EXPECT_EQ(attempts("ResolveRef"), 0u);

  fake().control("clear_journal");
  auto root = resolve_rev(*client_, Rev::empty_root());
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, (ResolvedRev{vcs_proto::ChangeId{}, ZERO_COMMIT_OID}));
  // Looks at the whole journal, not at one RPC, so a request of any kind would be noticed.
  EXPECT_TRUE(fake().control("journal")["entries"].empty());
}

// All cases but one have a single defect. "no change id and another kind" has two, and its answer
// names the missing change, which fixes that check ahead of the kind check.
TEST_F(ResolveTest, UnusableBookmarkRefsAreRefusedInCheckOrder) {
  const vcs_proto::OidBytes target = commit_.value();
  struct Case {
    std::string name;
    std::string reply;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"no change id", ref_reply(target, 1, std::nullopt), grpc::StatusCode::INTERNAL,
       "bookmark 'main' has no active change (unexpected server state)"},
      {"no change id and another kind", ref_reply(target, 2, std::nullopt), grpc::StatusCode::INTERNAL,
       "bookmark 'main' has no active change (unexpected server state)"},
      {"kind 0", ref_reply(target, 0, head_), grpc::StatusCode::FAILED_PRECONDITION, "ref does not point to a commit"},
      {"kind 2", ref_reply(target, 2, head_), grpc::StatusCode::FAILED_PRECONDITION, "ref does not point to a commit"},
      {"no target", ref_reply(std::nullopt, 1, head_), grpc::StatusCode::INTERNAL,
       "commit ref has no target OID (unexpected server state)"},
      {"empty reply", "", grpc::StatusCode::INTERNAL, "server returned empty ref"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().control("clear_journal");
    fault("ResolveRef", json::array({{{"raw_base64", pb::base64(c.reply)}}}));
    auto resolved = resolve_rev(*client_, Rev::bookmark("main"));
    EXPECT_EQ(code_of(resolved), c.code);
    EXPECT_EQ(message_of(resolved), c.message);
    // An INTERNAL status sent by the service would be retried. Here the reply arrived and decoded,
    // and the refusal comes from its content, so INTERNAL ends the call after one attempt.
    EXPECT_EQ(attempts("ResolveRef"), 1u);
  }
}

// The reply can name the commit in two places: field 7 holds a commit with its own id in field 1,
// and field 2 holds an id directly. The nested one wins, the direct one is the fallback, and with
// neither the resolution fails.
TEST_F(ResolveTest, ChangeResolutionPrefersTheCurrentCommitsOid) {
  // Two different values, so the result shows which of the two fields was read: `a` sits in the
  // nested commit, `b` in field 2.
  const vcs_proto::OidBytes a{1}, b{2};
  const std::string with_both =
      pb::field_bytes(1, pb::id_msg(1, raw(head_)) + pb::id_msg(2, raw(b)) + pb::field_bytes(7, pb::id_msg(1, raw(a))));
  // The commit is present but empty, which is not the same as an absent field 7; the fallback has
  // to look at the id inside it.
  const std::string commit_without_oid =
      pb::field_bytes(1, pb::id_msg(1, raw(head_)) + pb::id_msg(2, raw(b)) + pb::field_bytes(7, ""));
  const std::string neither = pb::field_bytes(1, pb::id_msg(1, raw(head_)));
  // The replies are used up in order, one per resolution, so the three calls below must stay in
  // this order.
  fault("GetChange", json::array({{{"raw_base64", pb::base64(with_both)}},
                                  {{"raw_base64", pb::base64(commit_without_oid)}},
                                  {{"raw_base64", pb::base64(neither)}}}));
  auto both = resolve_rev(*client_, Rev::change(head_));
  ASSERT_TRUE(both.has_value()) << both.error().display();
  EXPECT_EQ(both->commit_oid, vcs_proto::CommitOid(a));
  auto fallback = resolve_rev(*client_, Rev::change(head_));
  ASSERT_TRUE(fallback.has_value()) << fallback.error().display();
  EXPECT_EQ(fallback->commit_oid, vcs_proto::CommitOid(b));
  auto failed = resolve_rev(*client_, Rev::change(head_));
  EXPECT_EQ(code_of(failed), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(message_of(failed), "change has no current commit (unexpected server state)");
}

// Each name is tried through the three functions that accept a bookmark name. With the prefix
// added, "../tags/v1" would read refs/heads/../tags/v1 and point outside the branch names, so the
// check has to come before a request is built.
TEST_F(ResolveTest, BookmarkNamesThatAreNoRefNamesAreRefusedBeforeSending) {
  for (const std::string& name : std::vector<std::string>{"", "../tags/v1", "-x", "/abs", "a@{1}", "x.lock", "a\nb"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(code_of(resolve_rev(*client_, Rev::bookmark(name))), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(code_of(create_from_rev(*client_, Rev::bookmark(name), std::nullopt)), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(code_of(create_bookmark(*client_, name, commit_)), grpc::StatusCode::INVALID_ARGUMENT);
  }
  // resolve_ref takes a full reference name and applies the check itself, without help from the
  // bookmark functions.
  EXPECT_EQ(code_of(resolve_ref(*client_, "refs/heads/../../x")), grpc::StatusCode::INVALID_ARGUMENT);
  // The journal is not cleared in the loop, so this one check covers all the names and all the
  // functions above.
  EXPECT_TRUE(fake().control("journal")["entries"].empty());
}

using CreateTest = VcsCallTest;

// Whatever the revision, the request must carry the commit as parent, not the change id. The three
// parts also vary the message: empty, absent and filled.
TEST_F(CreateTest, ChangesAreCreatedOnTheRevisionsCommit) {
  auto on_root = create_from_rev(*client_, Rev::empty_root(), std::string());
  ASSERT_TRUE(on_root.has_value()) << on_root.error().display();
  json request = journal("CreateChange")[0]["requests"][0];
  // The empty root goes out as an explicit parent of 40 zero digits, not as an empty parent list.
  EXPECT_EQ(request["parent_oids"], json::array({{{"value", std::string(40, '0')}}}));
  EXPECT_EQ(request["message"], "");  // present although empty
  // The counts are unsigned, so the sum is zero only if both are.
  EXPECT_EQ(attempts("GetChange") + attempts("ResolveRef"), 0u);

  fake().control("clear_journal");
  auto on_bookmark = create_from_rev(*client_, Rev::bookmark("main"), std::nullopt);
  ASSERT_TRUE(on_bookmark.has_value()) << on_bookmark.error().display();
  request = journal("CreateChange")[0]["requests"][0];
  EXPECT_EQ(request["parent_oids"][0]["value"], commit_.to_hex());
  // std::nullopt leaves the field out, whereas the empty string in the first part was sent as a
  // present, empty message.
  EXPECT_FALSE(request.contains("message"));

  fake().control("clear_journal");
  auto on_change = create_from_rev(*client_, Rev::change(head_), std::string("next"));
  ASSERT_TRUE(on_change.has_value()) << on_change.error().display();
  EXPECT_NE(on_change->id, head_);
  EXPECT_EQ(journal("CreateChange")[0]["requests"][0]["parent_oids"][0]["value"], commit_.to_hex());
}

// Creating a change needs only the target commit, while resolve_rev also has to return a change
// id. The same reply, with no field 6, is therefore enough for the first and an error for the
// second.
TEST_F(CreateTest, ChangeOnABookmarkWithoutChangeIdIsAccepted) {
  const std::string reply =
      pb::field_bytes(1, pb::field_bytes(1, "refs/heads/main") + pb::id_msg(2, raw(commit_.value())) + pb::field_varint(3, 1));
  // Two copies of the reply, one for each of the calls below.
  fault("ResolveRef", json::array({{{"raw_base64", pb::base64(reply)}}, {{"raw_base64", pb::base64(reply)}}}));
  EXPECT_TRUE(create_from_rev(*client_, Rev::bookmark("main"), std::nullopt).has_value());
  EXPECT_EQ(code_of(resolve_rev(*client_, Rev::bookmark("main"))), grpc::StatusCode::INTERNAL);
}

// Zero bytes are a valid protobuf message with no fields, so decoding succeeds and the absent
// change is found afterwards. Only a reply that cannot be decoded is retried.
TEST_F(CreateTest, CreateChangeReplyWithoutChangeIsNotRetried) {
  fault("CreateChange", json::array({{{"raw_base64", ""}}}));
  auto created = create_from_commit(*client_, commit_, std::nullopt);
  EXPECT_EQ(message_of(created), "server returned empty change");
  EXPECT_EQ(attempts("CreateChange"), 1u);
}

// Follows one name through four answers: created, confirmed at the same commit, refused at another
// commit, and refused because the confirming lookup failed. The steps build on each other, since
// the bookmark made first is the one the later calls collide with.
TEST_F(CreateTest, CreateBookmarkOnAnExistingName) {
  // A new name: the reply's bookmark.
  auto created = create_bookmark(*client_, "topic", commit_);
  ASSERT_TRUE(created.has_value()) << created.error().display();
  // Two layers: the outer value says that the call succeeded, the inner one that a bookmark came
  // back.
  ASSERT_TRUE(created->has_value());
  EXPECT_EQ((*created)->bookmark_name, "topic");
  EXPECT_EQ((*created)->commit_oid, commit_);

  // The same name at the same commit: confirmed through ResolveRef.
  const auto state = fake().control("repo_state", {{"repo", repo_id_}});
  auto again = create_bookmark(*client_, "topic", commit_);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->bookmark_name, "topic");
  EXPECT_EQ((*again)->commit_oid, commit_);
  // `state` was read before the second call, so an equal sequence number shows the bookmark
  // reported as it stood, not updated again.
  EXPECT_EQ((*again)->update_seq, state["bookmarks"]["topic"]["update_seq"].get<std::uint64_t>());

  // The same name at another commit: the service's AlreadyExists, unchanged.
  auto other = create_from_commit(*client_, commit_, std::string("other"));
  ASSERT_TRUE(other.has_value());
  // The new change supplies a commit other than commit_, which turns the confirmation into a
  // refusal.
  auto elsewhere = create_bookmark(*client_, "topic", *other->current_commit_oid);
  EXPECT_EQ(code_of(elsewhere), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(message_of(elsewhere), "bookmark 'topic' already exists");

  // A failing lookup (even a transient one) also leaves AlreadyExists.
  fault("ResolveRef", json::array({{{"status", "UNAVAILABLE"}, {"times", 1000}}}));
  auto unconfirmed = create_bookmark(*client_, "topic", commit_);
  // The lookup's UNAVAILABLE stays hidden: the caller gets the answer of the call it made.
  EXPECT_EQ(code_of(unconfirmed), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(message_of(unconfirmed), "bookmark 'topic' already exists");
}

// The answer arrives after 1100 ms, when the 1 s budget is already gone. The confirming lookup is
// still made once, but its UNAVAILABLE is not retried, so the original error comes back.
TEST_F(CreateTest, AlreadyExistsCheckRunsOnceWhenTheBudgetIsSpent) {
  // The fixture's budget is 1 s; the CreateBookmark answer comes after it.
  fault("CreateBookmark", json::array({{{"delay_ms", 1100}, {"status", "ALREADY_EXISTS"}, {"message", "exists"}}}));
  // Far more failures than needed, so a wrong second attempt would also fail and show up in the
  // count below.
  fault("ResolveRef", json::array({{{"status", "UNAVAILABLE"}, {"times", 100}}}));
  auto created = create_bookmark(*client_, "topic", commit_);
  EXPECT_EQ(code_of(created), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(message_of(created), "exists");
  EXPECT_EQ(attempts("ResolveRef"), 1u);
}

// create_from_rev calls create_from_change, which calls create_from_commit. The error passes
// outwards through all three, and each logs it in its own span, hence the innermost name first.
TEST_F(CreateTest, NestedOperationsEachLogTheFailureOnce) {
  fault("CreateChange", json::array({{{"status", "PERMISSION_DENIED"}}}));
  // Discards earlier events, so the list below holds those of the one failing call.
  take_events();
  auto created = create_from_rev(*client_, Rev::change(head_), std::nullopt);
  EXPECT_EQ(code_of(created), grpc::StatusCode::PERMISSION_DENIED);
  std::vector<std::string> spans;
  for (const auto& e : take_events()) {
    if (e.target == "orvix_dev::client::vcs" && !e.span_chain.empty()) spans.push_back(e.span_chain.front());
  }
  EXPECT_EQ(spans, (std::vector<std::string>{"create_from_commit", "create_from_change", "create_from_rev"}));
}

// The same empty reply that is an error for CreateChange is a success here, with the inner
// optional left empty; callers have to test both layers.
TEST_F(CreateTest, CreateBookmarkReplyWithoutBookmarkIsASuccessWithNothing) {
  fault("CreateBookmark", json::array({{{"raw_base64", ""}}}));
  auto created = create_bookmark(*client_, "topic", commit_);
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE(created->has_value());
}

}  // namespace
}  // namespace orvix_dev::client::vcs::testing
