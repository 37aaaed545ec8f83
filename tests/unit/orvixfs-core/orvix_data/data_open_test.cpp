// Registry, opening and the read-only marks of the data layer, against the fake service.

#include <thread>

#include "tests/unit/orvixfs-core/data_fixture.h"

namespace orvixfs_core::testing {
namespace {

using orvix_data::DataError;
using orvix_data::EMPTY_TREE_OID;
using orvix_data::RepoKey;
using Rev = orvix_data::OrvixData::Rev;

// Follows one name from unknown to aliased. Until an ID is registered a repository is keyed by its
// name, and afterwards by the ID.
TEST_F(DataTest, RegistryAliasRules) {
  // No name: nothing registered.
  ASSERT_TRUE(data_->registry().register_alias("id-1", "acme", std::nullopt));
  EXPECT_EQ(data_->canonical_key("acme", "x"), (RepoKey{RepoKey::ByName{"acme", "x"}}));

  // Marked under the name while no ID is known. Registration has to carry the mark over to the ID
  // key, or a read-only repository would become writable as soon as its ID is learned.
  data_->insert_read_only(RepoKey{RepoKey::ByName{"acme", "x"}});
  ASSERT_TRUE(data_->registry().register_alias("id-1", "acme", "x"));
  ASSERT_TRUE(data_->registry().register_alias("id-1", "acme", "x"));  // the same again changes nothing
  EXPECT_EQ(data_->canonical_key("acme", "x"), (RepoKey{RepoKey::ById{"id-1"}}));
  EXPECT_TRUE(data_->read_only_contains(RepoKey{RepoKey::ById{"id-1"}}));
  EXPECT_FALSE(data_->read_only_contains(RepoKey{RepoKey::ByName{"acme", "x"}}));

  // A name belongs to one ID. A second ID for it is reported as an internal fault, and the first
  // mapping stays.
  auto other = data_->registry().register_alias("id-2", "acme", "x");
  ASSERT_FALSE(other);
  EXPECT_TRUE(
      other.error().display().starts_with("internal orvix bug: repository id-2 named acme/x already exists with id id-1 (at "));
  EXPECT_EQ(data_->canonical_id("acme", "x"), "id-1");

  EXPECT_EQ(data_->registry().check_org("other").error().display(), "org 'other' not found");
  // The first 46 characters are the message without the source location that follows it. Knowing
  // the alias is not enough here: state exists only after an open.
  EXPECT_EQ(data_->repo_state("acme", "x").error().display().substr(0, 46), "internal orvix bug: repo state not initialized");
  EXPECT_FALSE(data_->has_repo_state("acme", "x"));
}

TEST_F(DataTest, RegistrationMovesALiveNameLockToTheId) {
  // No ID is registered yet, so this lock is filed under the name.
  auto held = data_->transition_lock("acme", "y");
  ASSERT_TRUE(held);
  ASSERT_TRUE(data_->registry().register_alias("id-y", "acme", "y"));

  // Written by the waiter and read by the test thread, hence atomic. The wait below also ends when
  // the lock was acquired, so a wrongly split lock fails at the check that follows instead of
  // running out the wait.
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto guard = data_->transition_lock("acme", "y");  // now keyed by the ID
    acquired = guard.has_value();
  });
  // The waiter queues on the very lock the name-keyed transition holds.
  eventually([&] { return held->_repo_guard.waiting() == 1 || acquired.load(); });
  EXPECT_FALSE(acquired.load()) << "the ID-keyed lock must be the one the name-keyed transition holds";
  // Must come before the join, since the waiter cannot finish while the lock is held.
  held->_repo_guard.unlock();
  waiter.join();
  EXPECT_TRUE(acquired.load());

  // A live lock under the ID while the name's lock is alive: refused.
  auto by_id = data_->registry().acquire_transition_lock(RepoKey{RepoKey::ById{"id-z"}});
  // Both results are kept in variables so that two separate locks are alive when the alias is
  // registered. Either one could have a holder, so they cannot become one lock, and the
  // registration is refused without recording the ID.
  auto by_name = data_->registry().acquire_transition_lock(RepoKey{RepoKey::ByName{"acme", "z"}});
  auto refused = data_->registry().register_alias("id-z", "acme", "z");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("refusing to split transition mutual exclusion"), std::string::npos);
  EXPECT_FALSE(data_->canonical_id("acme", "z"));
}

// A transition guard covers one repository. Using it to open another is refused before any request
// goes out, which the zero count of OpenRepo calls shows.
TEST_F(DataTest, TransitionTargetIsChecked) {
  auto guard = transition("widgets");
  auto wrong = data_->open_repo(guard, "acme", "other", std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().display().starts_with(
      "internal orvix bug: checkout transition for acme/widgets cannot publish acme/other (at "));
  EXPECT_EQ(calls("OpenRepo"), 0u);
}

TEST_F(DataTest, OpenAndReopen) {
  const auto first = open();
  EXPECT_FALSE(first.already_open);
  EXPECT_EQ(first.repo_id, repo_id());
  EXPECT_EQ(first.root_tree_oid, tree_hex(seeded_["tree_oid"].get<std::string>()));
  // The record matches the seeded head, so opening without a revision lands on the existing change
  // and creates none.
  auto record = data_->refresh_change("acme", "widgets");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->change_id, head_change());
  EXPECT_EQ(record->commit_oid, head_commit());

  // Answered from the installed state, with the same root tree and no second OpenRepo call.
  const auto again = open();
  EXPECT_TRUE(again.already_open);
  EXPECT_EQ(again.root_tree_oid, first.root_tree_oid);
  EXPECT_EQ(calls("OpenRepo"), 1u);

  auto guard = transition("nope");
  // With a revision given, NOT_FOUND may mean the bookmark or the repository. The error therefore
  // stays an Sdk error that names both and keeps the gRPC status.
  auto missing = data_->open_repo(guard, "acme", "nope", Rev::bookmark("main"));
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().get<DataError::Sdk>(), nullptr);
  EXPECT_EQ(missing.error().get<DataError::Sdk>()->error.source.vcs()->status()->code, grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(missing.error().display().starts_with("open_repo on Bookmark(\"main\") in acme/nope: "));

  // Without a revision NOT_FOUND names the repository itself.
  auto ghost_guard = transition("ghost");
  auto ghost = data_->open_repo(ghost_guard, "acme", "ghost", std::nullopt);
  ASSERT_FALSE(ghost);
  ASSERT_NE(ghost.error().get<DataError::RepoNotFound>(), nullptr) << ghost.error().display();
  EXPECT_EQ(ghost.error().display(), "repo 'acme/ghost' not found");
}

// An open by another name that the service answers with the ID of a repository opened already:
// the state there is kept, conflict table included, and the reply is dropped.
TEST_F(DataTest, OpenFindsAStateInstalledUnderTheIdMeanwhile) {
  fake().control("reset");
  seeded_ = seed("widgets", {{"files", {{"a.txt", "alpha"}}},
                             {"conflicts", json::array({{{"path", "a.txt"}, {"adds", {"x", "y"}}, {"removes", {"base"}}}})}});
  const auto first = open();
  // Confirms that the first open filled the conflict table. Without this the last check of the
  // test would prove nothing.
  ASSERT_TRUE(data_->conflict_for_path("acme", "widgets", "a.txt"));
  const std::string change_hex = seeded_["change_id_hex"].get<std::string>();
  // Carries the ID of the open repository but no conflicts, so installing this reply would lose
  // the table.
  const json reply = {
      {"repo_id", repo_id()},
      {"repo_name", "widgets"},
      {"change",
       {{"id", {{"value", change_hex}}},
        {"current_commit_oid", {{"value", seeded_["commit_oid"]}}},
        {"current_commit", {{"oid", {{"value", seeded_["commit_oid"]}}}, {"tree_oid", {{"value", seeded_["tree_oid"]}}}}},
        {"evolog_id", 1}}}};
  fault("OpenRepo", json::array({{{"reply", reply}}}));
  // The guard is for the alias, a name with no known ID at this point. The match with the open
  // repository can only be found once the reply arrives.
  auto guard = transition("widgets-by-alias");
  auto again = data_->open_repo(guard, "acme", "widgets-by-alias", std::nullopt);
  ASSERT_TRUE(again) << again.error().display();
  // True although this name was never opened before: what counts is the state found under the ID.
  EXPECT_TRUE(again->already_open);
  EXPECT_EQ(again->repo_id, first.repo_id);
  EXPECT_EQ(again->root_tree_oid, first.root_tree_oid);
  EXPECT_TRUE(data_->conflict_for_path("acme", "widgets", "a.txt")) << "the conflict table is not replaced";
}

// A branch opened by another name that the service answers with the ID of a repository open
// already: the change is made once, in the state there, and checked out; none is left behind.
TEST_F(DataTest, BranchByAnotherNameOfAnOpenRepositoryUsesItsState) {
  const auto first = open();
  // Same ID as the open repository, reached through a name that is not yet an alias.
  const json reply = {
      {"repo_id", repo_id()},
      {"repo_name", "widgets"},
      {"change",
       {{"id", {{"value", seeded_["change_id_hex"]}}},
        {"current_commit_oid", {{"value", seeded_["commit_oid"]}}},
        {"current_commit", {{"oid", {{"value", seeded_["commit_oid"]}}}, {"tree_oid", {{"value", seeded_["tree_oid"]}}}}},
        {"evolog_id", 1}}}};
  fault("OpenRepo", json::array({{{"reply", reply}}}));
  auto guard = transition("widgets-by-alias");
  // Names no bookmark to open at, so a new change is always made, with main as its parent.
  auto branched = data_->open_repo_branched(guard, "acme", "widgets-by-alias", {Rev::bookmark("main"), std::nullopt, "work"});
  ASSERT_TRUE(branched) << branched.error().display();
  EXPECT_EQ(branched->repo_id, first.repo_id);
  EXPECT_EQ(calls("CreateChange"), 1u);
  // Reading through both names shows that the alias leads to the same state and that the new
  // change replaced the head there.
  auto by_alias = data_->refresh_change("acme", "widgets-by-alias");
  auto by_name = data_->refresh_change("acme", "widgets");
  ASSERT_TRUE(by_alias && by_name);
  EXPECT_NE(by_name->change_id, head_change());
  EXPECT_EQ(by_alias->change_id, by_name->change_id) << "one state under both names";
  EXPECT_TRUE(data_->writeable("acme", "widgets"));
}

TEST_F(DataTest, EmptyRootOpensLocallyAndReopens) {
  // The empty root is a revision with no commit behind it, so there is nothing to ask OpenRepo
  // for. The single REST call is what the repository ID is obtained with.
  const auto opened = open(Rev::empty_root());
  EXPECT_FALSE(opened.already_open);
  EXPECT_EQ(opened.repo_id, repo_id());
  EXPECT_EQ(opened.root_tree_oid, EMPTY_TREE_OID);
  // This is the hash git gives to a tree with no entries.
  EXPECT_EQ(EMPTY_TREE_OID.to_hex(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  EXPECT_EQ(rest_calls(), 1u);
  auto record = data_->refresh_change("acme", "widgets");
  ASSERT_TRUE(record);
  // An all-zero change ID and commit mark a checkout that has no change of its own yet.
  EXPECT_EQ(record->change_id, vcs_proto::ChangeId{});
  EXPECT_EQ(record->commit_oid, orvix_data::ZERO_COMMIT_OID);
  EXPECT_FALSE(data_->conflict_for_path("acme", "widgets", "a.txt"));

  // The zero commit never goes to the service: re-opening and root lookups stay local.
  const auto again = open(Rev::empty_root());
  EXPECT_TRUE(again.already_open);
  EXPECT_EQ(again.root_tree_oid, EMPTY_TREE_OID);
  EXPECT_EQ(calls("OpenRepo"), 0u);
  EXPECT_EQ(calls("GetChange"), 0u);
  EXPECT_EQ(calls("GetCommit"), 0u);
  EXPECT_EQ(rest_calls(), 1u);
}

TEST_F(DataTest, EmptyRootRestFailures) {
  {
    // A repository unknown to the service gives the same error here as an ordinary open does,
    // although the lookup goes over REST.
    auto guard = transition("ghost");
    auto missing = data_->open_repo(guard, "acme", "ghost", Rev::empty_root());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "repo 'acme/ghost' not found");
  }
  // Repeated 20 times so that the failure outlasts retries of the request.
  fake().control("rest_fault", {{"steps", json::array({{{"status", 500}, {"body", "boom"}, {"times", 20}}})}});
  auto guard = transition("widgets");
  auto failed = data_->open_repo(guard, "acme", "widgets", Rev::empty_root());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("vcs_channel on acme/widgets: ")) << failed.error().display();
}

TEST_F(DataTest, BranchOnOpen) {
  // The creates field holds the expected number of CreateChange calls. Only a bookmark that
  // already exists avoids a new change.
  struct Case {
    const char* name;
    std::optional<std::string> bookmark;
    bool bookmark_exists;
    std::size_t creates;
  };
  const Case cases[] = {
      {"existing bookmark opens there", "main", true, 0},
      {"missing bookmark branches and creates it", "topic", false, 1},
      {"no bookmark always branches", std::nullopt, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls are counted per case, and the topic bookmark must not carry over, so service, seed and
    // data layer are all renewed.
    fake().control("reset");
    seeded_ = seed("widgets", {{"files", {{"a.txt", "alpha"}}}});
    data_ = make_data(sdk_);
    // Held across both opens below, as each of them needs a transition on this repository.
    auto guard = transition();
    orvix_data::BranchSpec spec{Rev::bookmark("main"), c.bookmark, std::string("work")};
    auto opened = data_->open_repo_branched(guard, "acme", "widgets", spec);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_FALSE(opened->already_open);
    EXPECT_EQ(opened->repo_id, repo_id());
    EXPECT_EQ(calls("CreateChange"), c.creates);
    auto record = data_->refresh_change("acme", "widgets");
    ASSERT_TRUE(record);
    // Compares two truths: the checkout is at the seeded head exactly when no change was created.
    EXPECT_EQ(record->change_id == head_change(), c.creates == 0);
    if (c.bookmark && !c.bookmark_exists) {
      // Asks the service itself, to show that the new bookmark exists there and points at the
      // commit of the new change.
      auto state = fake().control("repo_state", {{"repo", "acme/widgets"}});
      EXPECT_EQ(state["bookmarks"][*c.bookmark]["commit_oid"].get<std::string>(), record->commit_oid.to_hex());
    }
    // The same spec again must not branch again, not even without a bookmark, where a first open
    // always creates a change.
    auto reopened = data_->open_repo_branched(guard, "acme", "widgets", spec);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->already_open);
    EXPECT_EQ(calls("CreateChange"), c.creates);
  }
}

// The state appears only once the change (and its bookmark) exist: a bookmark made meanwhile by
// another client opens there, never at the parent; a failed branch leaves no state behind.
// Their change carries a description: two changes alike on the same parent would share one
// commit, and a bookmark at our own commit is ours (a retried CreateBookmark).
TEST_F(DataTest, ABranchWhoseBookmarkAppearedMeanwhileOpensAtIt) {
  // The other client's bookmark exists on the service from the start. The fault below hides it
  // from the first OpenRepo only, which puts the open on the branching path, where it then meets
  // the existing bookmark.
  const auto theirs =
      fake().control("writer_create_change", {{"repo", "acme/widgets"}, {"bookmark", "topic"}, {"message", "theirs"}});
  fault("OpenRepo", json::array({{{"status", "NOT_FOUND"}}}));  // the bookmark was not there yet
  {
    auto guard = transition();
    auto opened = data_->open_repo_branched(guard, "acme", "widgets", {Rev::bookmark("main"), "topic", std::nullopt});
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_FALSE(opened->already_open);
  }
  auto record = data_->refresh_change("acme", "widgets");
  ASSERT_TRUE(record);
  // The checkout is on their change, neither on ours nor on the parent.
  EXPECT_EQ(record->change_id, change_text(theirs["change_id"].get<std::string>()));
  EXPECT_NE(record->change_id, head_change());
  EXPECT_EQ(calls("CreateChange"), 1u);  // ours stays on the service, unused
}

TEST_F(DataTest, FailedBranchInstallsNoStateAtTheParent) {
  // Each case breaks a different step of branching, on the empty root as well. The parent is set
  // in every row, so it is dereferenced without a check.
  struct Case {
    const char* name;
    const char* rpc;
    std::optional<Rev> parent;
    std::optional<std::string> bookmark;
  };
  const Case cases[] = {
      {"CreateChange fails", "CreateChange", Rev::bookmark("main"), std::nullopt},
      {"CreateChange on the empty root fails", "CreateChange", Rev::empty_root(), std::nullopt},
      {"CreateBookmark fails", "CreateBookmark", Rev::bookmark("main"), "topic"},
      {"GetChange fails", "GetChange", Rev::bookmark("main"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().control("reset");
    seeded_ = seed("widgets", {{"files", {{"a.txt", "alpha"}}}});
    data_ = make_data(sdk_);
    // The fault has a single step, so a retry would get past it and the open would succeed. The
    // status therefore has to be one that is not retried.
    fault(c.rpc, json::array({{{"status", "FAILED_PRECONDITION"}}}));
    auto guard = transition();
    auto failed = data_->open_repo_branched(guard, "acme", "widgets", {*c.parent, c.bookmark, std::nullopt});
    ASSERT_FALSE(failed);
    // A state left at the parent would let later writes land on the parent's change instead of on
    // a new one.
    EXPECT_FALSE(data_->has_repo_state("acme", "widgets"));
    EXPECT_FALSE(data_->writeable("acme", "widgets"));
  }
}

// A checkout on the root change takes no write: the first write makes a change instead of
// sending operations to change 000....
TEST_F(DataTest, RootChangeCheckoutIsNotWritable) {
  // What the service sends for a repository at its root: zero change ID, zero commit and the empty
  // tree.
  const json at_root = {
      {"repo_id", repo_id()},
      {"repo_name", "widgets"},
      {"change",
       {{"id", {{"value", std::string(32, '0')}}},
        {"current_commit", {{"oid", {{"value", std::string(40, '0')}}}, {"tree_oid", {{"value", EMPTY_TREE_OID.to_hex()}}}}}}}};
  fault("OpenRepo", json::array({{{"reply", at_root}}}));
  open();
  // A handle is still given out. It is ensure_change that has to run before a write, and it
  // consumes the handle.
  auto handle = data_->writeable("acme", "widgets");
  ASSERT_TRUE(handle) << handle.error().display();
  auto ensured = orvix_data::WriteHandle::ensure_change(std::move(*handle));
  ASSERT_TRUE(ensured) << ensured.error().display();
  // The second part of the result is the change to write to. It must not be the zero ID, and
  // exactly one CreateChange produced it.
  EXPECT_NE(ensured->second, vcs_proto::ChangeId{});
  EXPECT_EQ(calls("CreateChange"), 1u);
}

TEST_F(DataTest, BranchOfAReadOnlyRepositoryIsRefusedFirst) {
  // The repository has not been opened, so its ID is unknown and the mark can only be set by name.
  data_->insert_read_only(RepoKey{RepoKey::ByName{"acme", "widgets"}});
  auto guard = transition();
  auto refused = data_->open_repo_branched(guard, "acme", "widgets", {Rev::bookmark("main"), std::nullopt, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "repo is read-only");
  // The sum is zero only if neither request was sent: the refusal comes before any contact with
  // the service.
  EXPECT_EQ(calls("OpenRepo") + calls("CreateChange"), 0u);
}

// The service may answer with another name than the one asked for: the requested name is an
// alias too, and the read-only mark on the canonical ID holds for it.
TEST_F(DataTest, LayoutAliasAndReadOnlyByCanonicalId) {
  // Resolving alone is enough to learn the ID and register the name, with no open before it.
  auto resolved = data_->resolve_layout_repository("acme", "widgets", std::nullopt);
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->repo_id, repo_id());
  EXPECT_EQ(data_->canonical_id("acme", "widgets"), repo_id());

  fake().control("reset");
  seeded_ = seed("widgets", {{"files", {{"a.txt", "alpha"}}}});
  data_ = make_data(sdk_);
  const json renamed = {
      {"repo_id", repo_id()},
      {"repo_name", "Widgets-Renamed"},
      {"change",
       {{"id", {{"value", seeded_["change_id_hex"]}}},
        {"current_commit", {{"oid", {{"value", seeded_["commit_oid"]}}}, {"tree_oid", {{"value", seeded_["tree_oid"]}}}}}}}};
  // Two replies are needed, one for the resolve that follows and one for the open further down.
  fault("OpenRepo", json::array({{{"reply", renamed}, {"times", 2}}}));
  resolved = data_->resolve_layout_repository("acme", "widgets", std::nullopt);
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->reply_name, "Widgets-Renamed");
  EXPECT_EQ(data_->canonical_id("acme", "widgets"), repo_id());
  // The requested name and the name in the reply both lead to the same ID.
  EXPECT_EQ(data_->canonical_id("acme", "Widgets-Renamed"), repo_id());

  // The mount is given by ID alone. The check by name works because the requested name was
  // registered as an alias.
  const orvix_data::ReadOnlyMount mounts[] = {{repo_id(), true}};
  data_->apply_read_only_flags(mounts);
  EXPECT_TRUE(data_->is_read_only("acme", "widgets"));
  // Opening a read-only repository is allowed, and so is refreshing its change below. Only the
  // request for a write handle is refused.
  open();
  auto handle = data_->writeable("acme", "widgets");
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().display(), "repo is read-only");
  auto record = data_->refresh_change("acme", "widgets");
  ASSERT_TRUE(record);
}

}  // namespace
}  // namespace orvixfs_core::testing
