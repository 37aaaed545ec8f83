/*
 * Checks how the core turns an inode into repository coordinates and what hangs on that: walking
 * parent links up to a mount, loading the ignore rules above a new name, keeping repository times,
 * and the path text helpers underneath. The CoreTest cases first call build_mount, add records
 * below repo, and then ask ll for an answer. Failures are judged both by the returned error and by
 * what a RecordingSubscriber captured, so the point at which a test installs it decides which
 * events and spans are counted. The plain TEST cases need no core.
 */
#include "orvixfs-core/orvix_ll/paths.h"

#include <map>

#include "tests/unit/orvixfs-core/core_fixture.h"

namespace orvixfs_core::orvix_ll::testing {
namespace {

using orvix::platform::tracing::Level;
using orvix::platform::tracing::ScopedSubscriber;

TEST_F(CoreTest, RepoLocationsOfMountRootAndChildren) {
  build_mount();
  const auto x = file(repo, "x");
  const auto a = dir(repo, "a");
  const auto b = dir(a, "b");
  // The name x is used twice, at the top and below a/b, so the right answer can only come from
  // following parent links, which join the names to a/b/x and stop at the mount root.
  const auto deep = file(b, "x");
  EXPECT_EQ(ll->inode_ops().resolve_repo_location(repo).value(), (RepoLocation{"acme", "widgets", ""}));
  EXPECT_EQ(ll->inode_ops().resolve_repo_location(x).value(), (RepoLocation{"acme", "widgets", "x"}));
  EXPECT_EQ(ll->inode_ops().resolve_repo_location(deep).value(), (RepoLocation{"acme", "widgets", "a/b/x"}));
  EXPECT_EQ(ll->inode_ops().inode_repo_path(repo).value(), "");
  EXPECT_EQ(ll->inode_ops().resolve_org_repo(deep).value(), (std::pair<std::string, std::string>{"acme", "widgets"}));
}

TEST_F(CoreTest, WalkFaults) {
  build_mount();
  struct Case {
    const char* what;
    std::uint64_t addr;
    std::string message;
  };
  const auto empty = dir(repo, "");
  // The names on this chain are an empty one and f; joined with a slash they give /f, which is
  // refused as a repository path.
  const auto under_empty = file(empty, "f");
  const std::vector<Case> cases = {
      {"scaffolding above every mount", layout, "walk-up reached None parent on repo-interior inode"},
      {"the root", ROOT_ADDR, "walk-up reached None parent on repo-interior inode"},
      {"a missing record", 9999, "itable lookup failed on active inode"},
      {"an empty name makes the path invalid", under_empty, "Invalid repo path input \"/f\""},
  };
  for (const auto& c : cases) {
    auto location = ll->inode_ops().resolve_repo_location(c.addr);
    ASSERT_FALSE(location) << c.what;
    EXPECT_EQ(location.error().error_class(), ErrorClass::Fatal) << c.what;
    // The expected text ends at the opening of the location suffix, so what follows it in the
    // message is not compared.
    EXPECT_NE(location.error().display().find("internal orvix bug: " + c.message + " (at "), std::string::npos)
        << c.what << ": " << location.error().display();
    // resolve_org_repo fails for the same four inodes, even the one whose organisation and
    // repository could be found and only the path is invalid.
    EXPECT_FALSE(ll->inode_ops().resolve_org_repo(c.addr)) << c.what;
  }
}

// d levels below the mount root resolve for d = 4095 and fail for d = 4096.
TEST_F(CoreTest, ParentWalkDepthLimit) {
  build_mount();
  std::uint64_t parent = repo;
  std::uint64_t at_4095 = 0;
  // Each pass hangs one more directory under the previous one, so after the loop parent is the
  // deepest inode, one level past at_4095.
  for (std::uint32_t depth = 1; depth <= MAX_PARENT_WALK_DEPTH; ++depth) {
    parent = dir(parent, "d");
    if (depth == MAX_PARENT_WALK_DEPTH - 1) {
      at_4095 = parent;
    }
  }
  auto resolved = ll->inode_ops().inode_repo_path(at_4095);
  ASSERT_TRUE(resolved) << resolved.error().display();
  // 4095 names of one character plus the 4094 slashes between them make 8189 characters.
  EXPECT_EQ(resolved->size(), 4095u * 2 - 1);

  auto capture = std::make_shared<RecordingSubscriber>();
  // Installed after the successful walk, so the single logged error counted below belongs to the
  // failing one.
  ScopedSubscriber scoped(capture);
  auto failed = ll->inode_ops().resolve_repo_location(parent);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find(fmt::format("parent chain exceeded MAX_PARENT_WALK_DEPTH for inode {}", parent)),
            std::string::npos);
  const auto logged = capture->with_message("parent chain exceeded MAX_PARENT_WALK_DEPTH");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, Level::Error);
  EXPECT_EQ(logged[0].target, "orvixfs_core::orvix_ll::paths");
  // The logged inode is the one the caller asked about, not the ancestor where the walk gave up.
  EXPECT_EQ(logged[0].fields.at(0).value, parent);
}

TEST_F(CoreTest, RepoRelativePathIsQuietOutsideRepositories) {
  build_mount();
  const auto f = file(repo, "f");
  auto capture = std::make_shared<RecordingSubscriber>();
  ScopedSubscriber scoped(capture);
  EXPECT_EQ(ll->inode_ops().repo_relative_path(f)->path, "f");
  EXPECT_FALSE(ll->inode_ops().repo_relative_path(layout));
  // Marking the record detached takes its path away although the record itself stays in the table;
  // like an inode outside a repository, this is an expected outcome and logs nothing.
  ASSERT_TRUE(ll->inode_ops().update_inode(f, [](InodeRecord& r) { r.detached = true; }));
  EXPECT_FALSE(ll->inode_ops().repo_relative_path(f));
  // This has to be checked before the bad path is tried, because the capture keeps accumulating
  // and the next call does log.
  EXPECT_TRUE(capture->with_message("repo_relative_path: failed to resolve").empty());

  const auto empty = dir(repo, "");
  const auto bad = file(empty, "g");
  // The invalid path /g gives the caller the same empty answer as the quiet cases; only the debug
  // event tells them apart.
  EXPECT_FALSE(ll->inode_ops().repo_relative_path(bad));
  const auto logged = capture->with_message("repo_relative_path: failed to resolve");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, Level::Debug);
  EXPECT_EQ(logged[0].fields.at(1).name, "e");
}

TEST_F(CoreTest, RepoTimesAndTouch) {
  EXPECT_FALSE(ll->gates().time("acme", "widgets"));
  // Times are kept by organisation and repository name, so recording one works before any mount
  // exists, and a sibling repository still has none.
  ll->gates().record_time("acme", "widgets", Timestamp{100, 5});
  EXPECT_EQ(ll->gates().time("acme", "widgets"), (Timestamp{100, 5}));
  EXPECT_FALSE(ll->gates().time("acme", "other"));

  build_mount();
  const auto d = dir(repo, "d");
  const Timestamp before = Timestamp::now();
  ll->inode_ops().touch_inode(d);
  // Greater or equal, because both clock readings may give the same value.
  EXPECT_GE(ll->inode_ops().inode_snapshot(d)->attr.modified, before);
  ll->inode_ops().touch_inode(12345);  // absent: left alone
}

TEST_F(CoreTest, ParentIgnoresLoadForTreesOnly) {
  build_mount();
  const auto d = dir(repo, "d");
  data->tree = {vcs_proto::TreeItem{".gitignore", blob_oid(1), 4, vcs_proto::TreeItemClass::File}};
  {
    InodeRef parent = ll->acquire_inode(d);
    ASSERT_TRUE(ll->inode_ops().ensure_parent_ignores("acme", "widgets", "d", parent));
  }
  // The directory, then each directory above it.
  EXPECT_EQ(data->probes, (std::vector<std::string>{"acme/widgets:d:1", "acme/widgets::1"}));
  // One listing for d and one for the repository root, matching the two probes.
  EXPECT_EQ(data->list_calls.load(), 2);

  InodeRef scaffold = ll->acquire_inode(layout);  // Synthetic: nothing listed
  ASSERT_TRUE(ll->inode_ops().ensure_parent_ignores("acme", "widgets", "", scaffold));
  EXPECT_EQ(data->list_calls.load(), 2);
}

// Deciding on a name without its directory's ignore rules could publish an ignored file: neither a
// failed listing nor a failed ignore-file read counts as "no rules".
TEST_F(CoreTest, FailedIgnoreLoadIsReported) {
  build_mount();
  const auto d = dir(repo, "d");
  InodeRef parent = ll->acquire_inode(d);

  // The listing comes before the ignore file is probed, so when it fails no probe is recorded.
  data->fail_list = true;
  auto loaded = ll->inode_ops().ensure_parent_ignores("acme", "widgets", "d", parent);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().get<LlError::Data>(), nullptr);
  EXPECT_TRUE(data->probes.empty());

  data->fail_list = false;
  data->fail_probe = true;
  // The same call is made again with only the probe failing; it must fail anew, so the earlier
  // failure may not have left d marked as loaded.
  loaded = ll->inode_ops().ensure_parent_ignores("acme", "widgets", "d", parent);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "ignore rules of acme/widgets/d could not be read");
  EXPECT_EQ(loaded.error().error_class(), ErrorClass::Transient);
  // The load stops at the first directory it cannot read: d is probed, the repository root above
  // it is not.
  EXPECT_EQ(data->probes.size(), 1u);
}

// A directory whose ignore file cannot be read: the names the service tracks there are looked up,
// listed and read; creating a name is refused until the rules can be read.
TEST_F(CoreTest, UnreadableIgnoreRulesRefuseOnlyNewNames) {
  build_mount();
  vcs_proto::TreeItem tracked;
  tracked.name = "a.txt";
  tracked.kind = vcs_proto::EntryKind::file(vcs_proto::FileMode::Regular);
  tracked.item_class = vcs_proto::TreeItemClass::File;
  tracked.oid = blob_oid(0x22);
  tracked.size = 5;
  data->tree = {tracked};
  data->blobs[blob_oid(0x22)] = bytes_of("alpha");
  // Set before anything is loaded, so no rules can be held from an earlier success. The listing
  // contains just a.txt, yet the failing probe still blocks the mkdir below.
  data->fail_probe = true;
  InodeRef parent = ll->acquire_inode(repo);

  auto found = ll->lookup_ops().lookup(parent, "a.txt");
  ASSERT_TRUE(found) << found.error().display();
  auto handle = ll->read_ops().open(found->inode, OpenFlags{});
  ASSERT_TRUE(handle) << handle.error().display();
  auto bytes = ll->read_ops().read(*handle, 0, 64);
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(text_of(*bytes), "alpha");
  auto listing = ll->lookup_ops().opendir(parent);
  ASSERT_TRUE(listing) << listing.error().display();
  std::vector<std::string> names;
  for (const auto& entry : ll->lookup_ops().readdir(*listing)) names.push_back(entry.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "a.txt"), names.end());

  auto refused = ll->namespace_ops().mkdir(parent, "new", 0755);
  ASSERT_FALSE(refused);
  // For the repository root the path is empty, and the message then ends at the repository name
  // without a trailing slash.
  EXPECT_EQ(refused.error().display(), "ignore rules of acme/widgets could not be read");
  EXPECT_EQ(refused.error().error_class(), ErrorClass::Transient);

  // Readable again: the rules check passes (this bare core cannot finish the mkdir itself).
  data->fail_probe = false;
  auto made = ll->namespace_ops().mkdir(parent, "new", 0755);
  // Success or some other error both pass; only a repeat of the ignore rules error fails. The
  // streamed text is evaluated just when the check fails, so error() is not called on a successful
  // result.
  EXPECT_TRUE(made || made.error().get<LlError::IgnoreRulesUnreadable>() == nullptr) << made.error().display();
}

// A core without a data layer cannot know a tree-backed directory's rules.
TEST_F(CoreTest, IgnoreLoadWithoutDataLayerIsAFault) {
  // The fixture's core is replaced before build_mount, so that the mount and its inodes belong to
  // the core that has no data layer.
  ll = OrvixLL::new_core(CoreOptions{nullptr, overlay, 0, 0}).value();
  build_mount();
  const auto d = dir(repo, "d");
  InodeRef parent = ll->acquire_inode(d);
  auto loaded = ll->inode_ops().ensure_parent_ignores("acme", "widgets", "d", parent);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().display().find("data layer must be initialized in OrvixLL::new_core"), std::string::npos);

  InodeRef scaffold = ll->acquire_inode(layout);  // no tree: nothing to load, nothing needed
  EXPECT_TRUE(ll->inode_ops().ensure_parent_ignores("acme", "widgets", "", scaffold));
}

// The core's spans and its eviction event, with their levels, targets and fields.
TEST_F(CoreTest, SpansAndEvictionEvent) {
  build_mount();
  const auto d = dir(repo, "d");
  const auto f = file(d, "f");
  // Capturing starts once the mount and its inodes exist, which keeps spans from the setup out of
  // the exact counts below.
  auto capture = std::make_shared<RecordingSubscriber>();
  ScopedSubscriber scoped(capture);
  { InodeRef root = ll->inode_ops().root(); }
  ASSERT_TRUE(ll->inode_ops().resolve_org_repo(f));
  {
    // The inner scope matters: the reference to d must be released before the capture is queried,
    // or the eviction event would not be there yet.
    InodeRef parent = ll->acquire_inode(d);
    ASSERT_TRUE(ll->inode_ops().ensure_parent_ignores("acme", "widgets", "d", parent));
  }

  const auto root_span = capture->spans_named("root");
  ASSERT_EQ(root_span.size(), 1u);
  EXPECT_EQ(root_span[0].level, Level::Debug);

  // The single call to resolve_org_repo yields both spans with the same address, because it gets
  // its answer through resolve_repo_location.
  const auto location = capture->spans_named("OrvixLL::resolve_repo_location");
  const auto org_repo = capture->spans_named("OrvixLL::resolve_org_repo");
  ASSERT_EQ(location.size(), 1u);
  ASSERT_EQ(org_repo.size(), 1u);
  for (const auto* span : {&location[0], &org_repo[0]}) {
    EXPECT_EQ(span->level, Level::Debug);
    EXPECT_EQ(span->target, "orvixfs_core::orvix_ll::paths");
    ASSERT_EQ(span->fields.size(), 1u);
    EXPECT_EQ(span->fields[0].name, "addr");
    EXPECT_EQ(span->fields[0].value, f);
  }

  const auto ignores = capture->spans_named("OrvixLL::ensure_parent_ignores");
  ASSERT_EQ(ignores.size(), 1u);
  EXPECT_EQ(ignores[0].level, Level::Debug);
  EXPECT_EQ(ignores[0].target, "orvixfs_core::orvix_ll::paths");
  ASSERT_EQ(ignores[0].fields.size(), 3u);
  EXPECT_EQ(ignores[0].fields[0].name, "org");
  EXPECT_EQ(ignores[0].fields[0].value, "acme");
  EXPECT_EQ(ignores[0].fields[1].name, "repo");
  EXPECT_EQ(ignores[0].fields[1].value, "widgets");
  EXPECT_EQ(ignores[0].fields[2].name, "parent_path");
  EXPECT_EQ(ignores[0].fields[2].value, "d");

  // The directory's last reference evicts it: one DEBUG event naming it.
  const auto evicted = capture->with_message("evicting inode (refcount → 0)");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].level, Level::Debug);
  ASSERT_EQ(evicted[0].fields.size(), 1u);
  EXPECT_EQ(evicted[0].fields[0].name, "addr");
  EXPECT_EQ(evicted[0].fields[0].value, d);
}

// The split is at the last slash. Without a slash the parent is empty, and with a trailing slash
// the name is empty, so callers have to expect either half to be empty.
TEST(PathTextTest, SplitParentName) {
  using Split = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(split_parent_name("a/b/c"), (Split{"a/b", "c"}));
  EXPECT_EQ(split_parent_name("c"), (Split{"", "c"}));
  EXPECT_EQ(split_parent_name("a/"), (Split{"a", ""}));
}

TEST(PathTextTest, StripLayoutPrefixByWholeComponents) {
  struct Case {
    std::optional<std::string_view> base;
    std::optional<std::string_view> path;
    // No value means the path does not lie under the base; an empty string means it is the base
    // itself. Callers must keep the two apart.
    std::optional<std::string> expected;
  };
  // Repeated slashes and a trailing slash on the base make no difference, and in these cases an
  // absent base or path acts like the root.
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
  const std::map<std::string, int> overlay = {{"a", 1}, {"d/b", 2}, {"d/c", 3}, {"d/e/f", 4}, {"dd/g", 5}};
  using Entries = std::vector<std::pair<std::string, int>>;
  // Only direct children count: d/e/f lies one level too deep and does not make e appear, and dd/g
  // merely shares the first letter. The results follow the key order of the map.
  EXPECT_EQ(dir_entries_under(overlay, "d"), (Entries{{"b", 2}, {"c", 3}}));
  // An empty directory selects the keys without any slash, which here is a alone.
  EXPECT_EQ(dir_entries_under(overlay, ""), (Entries{{"a", 1}}));
  EXPECT_EQ(dir_entries_under(overlay, "d/e"), (Entries{{"f", 4}}));
}

// Names are compared with case significant, and a null mount matches nothing instead of being
// dereferenced.
TEST(MountMatchesTest, ByteForByte) {
  auto mount = std::make_shared<MountRecord>();
  mount->org = "acme";
  mount->repo = "widgets";
  EXPECT_TRUE(mount_matches(mount, "acme", "widgets"));
  EXPECT_FALSE(mount_matches(mount, "acme", "Widgets"));
  EXPECT_FALSE(mount_matches(nullptr, "acme", "widgets"));
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll::testing
