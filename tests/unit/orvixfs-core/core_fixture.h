/*
 * Builds a working inode core inside the test process, with its data layer answered from memory
 * and its heaps kept in scratch directories. Both fixtures put a FakeData under an Overlay, hand
 * the two to the core, then attach a FileWal through the staging operations. CoreTest leaves the
 * tree to the test: an inode's address comes from its parent's address and its name, so parents
 * have to be built before children. MountedRepoTest starts with one mount whose listings the test
 * sets by tree. Tests steer the core through FakeData's public fields, and the lists and maps
 * among them are read under its mutex.
 */
#pragma once
// Doubles of the inode core's neighbours and a small tree builder for the core's tests.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/heap/scratch_dir.h"
#include "orvixfs-core/ignore/global_ignore.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/overlay.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/tracing.h"
#include "tests/unit/platform/recording_subscriber.h"

namespace orvixfs_core::orvix_ll::testing {

using heap::MmapHeap;
using heap::ScratchDir;
using orvix::platform::testing::RecordedEvent;
using orvix::platform::testing::RecordingSubscriber;

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text_of(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Equal fill bytes give equal IDs, so a test can name an object by one byte and use the same byte
// as the key in FakeData::blobs.
inline vcs_proto::BlobOid blob_oid(std::uint8_t fill) {
  vcs_proto::OidBytes value{};
  value.fill(fill);
  return vcs_proto::BlobOid(value);
}
inline vcs_proto::TreeOid tree_oid(std::uint8_t fill) {
  vcs_proto::OidBytes value{};
  value.fill(fill);
  return vcs_proto::TreeOid(value);
}

// A tree entry of `kind` whose object ID is `fill` repeated.
inline vcs_proto::TreeItem tree_item(std::string name, vcs_proto::EntryKind kind, std::uint8_t fill, std::uint64_t size = 0) {
  vcs_proto::TreeItem out;
  out.name = std::move(name);
  out.kind = kind;
  out.size = size;
  vcs_proto::OidBytes bytes{};
  bytes.fill(fill);
  // The class and the ID type must agree with the kind: trees carry a TreeOid, files and symlinks
  // a BlobOid, and submodules a CommitOid.
  switch (kind.variant()) {
    case vcs_proto::EntryKind::Variant::Tree:
      out.item_class = vcs_proto::TreeItemClass::Tree;
      out.oid = vcs_proto::TreeOid(bytes);
      break;
    case vcs_proto::EntryKind::Variant::Symlink:
      out.item_class = vcs_proto::TreeItemClass::Symlink;
      out.oid = vcs_proto::BlobOid(bytes);
      break;
    case vcs_proto::EntryKind::Variant::GitSubmodule:
      out.item_class = vcs_proto::TreeItemClass::GitSubmodule;
      out.oid = vcs_proto::CommitOid(bytes);
      break;
    case vcs_proto::EntryKind::Variant::File:
      out.item_class = vcs_proto::TreeItemClass::File;
      out.oid = vcs_proto::BlobOid(bytes);
      break;
  }
  return out;
}

// Adds nothing to its base; it exists so that repo_state has a non-null pointer to return.
class FakeRepoState : public orvix_data::RepoState {};

// Repository states, trees and blobs by knob.
class FakeData : public orvix_data::OrvixData {
 public:
  // `global_ignore`: the text of the global ignore rules; none when null.
  explicit FakeData(ignore::GlobalIgnoreMatcher global_ignore = nullptr)
      : OrvixData(nullptr, "acme", nullptr, nullptr, std::move(global_ignore)) {}
  std::expected<std::shared_ptr<orvix_data::RepoState>, orvix_data::DataError> repo_state(std::string_view,
                                                                                          std::string_view) override {
    // Setting `state` to null makes every repository look uninitialized, whatever names were asked
    // for.
    if (state == nullptr) {
      return std::unexpected(orvix_data::DataError::internal("repo state not initialized"));
    }
    return state;
  }
  std::expected<std::shared_ptr<const std::vector<vcs_proto::TreeItem>>, orvix_data::DataError> list_tree(
      std::string_view, std::string_view, const vcs_proto::TreeOid& oid) override {
    // Counted before anything can fail, so `list_calls` includes listings that return an error.
    list_calls.fetch_add(1);
    // Runs before the mutex is taken, so the hook may lock it and change `trees` or set
    // `fail_list`, and this same call answers with the change. Taking the lock earlier would
    // deadlock such a hook, as std::mutex is not recursive.
    if (on_list) on_list();
    if (fail_list) {
      return std::unexpected(orvix_data::DataError::internal("tree listing failed"));
    }
    std::lock_guard lock(mutex);
    if (auto it = trees.find(oid); it != trees.end()) {
      // Copies the entries while the lock is held, so a listing already handed out does not change
      // when the test edits `trees`.
      return std::make_shared<const std::vector<vcs_proto::TreeItem>>(it->second);
    }
    // An unknown tree is not an error here. With `tree` left empty it lists as an empty directory.
    return std::make_shared<const std::vector<vcs_proto::TreeItem>>(tree);
  }
  std::expected<void, orvix_data::DataError> probe_ignore_files(std::string_view org, std::string_view repo,
                                                                std::string_view parent_path,
                                                                std::span<const vcs_proto::TreeItem> entries,
                                                                std::span<const orvix_data::LocalIgnoreFile>) override {
    std::lock_guard lock(mutex);
    // Recorded before the failure check, so failed probes are seen too. Three entries under "src"
    // of acme/widgets give "acme/widgets:src:3".
    probes.push_back(std::string(org) + "/" + std::string(repo) + ":" + std::string(parent_path) + ":" +
                     std::to_string(entries.size()));
    if (fail_probe) {
      return std::unexpected(orvix_data::DataError::internal("ignore file unreadable"));
    }
    return {};
  }
  std::expected<std::vector<std::string>, orvix_data::DataError> hidden_entry_names(std::string_view, std::string_view,
                                                                                    const vcs_proto::TreeOid&) override {
    return std::vector<std::string>{};
  }
  std::expected<Bytes, orvix_data::DataError> read_blob(const std::shared_ptr<orvix_data::RepoState>&,
                                                        const vcs_proto::BlobOid& oid, std::uint64_t = 0) override {
    std::lock_guard lock(mutex);
    auto it = blobs.find(oid);
    // Unlike a listing, a blob has no fallback: a test must put its content into `blobs` before
    // the core reads it.
    if (it == blobs.end()) {
      return std::unexpected(orvix_data::DataError::internal("blob not found"));
    }
    return it->second;
  }

  std::shared_ptr<orvix_data::RepoState> state = std::make_shared<FakeRepoState>();
  // Listings by tree (under `mutex`); a tree not named here lists `tree`.
  std::vector<vcs_proto::TreeItem> tree;
  std::map<vcs_proto::TreeOid, std::vector<vcs_proto::TreeItem>> trees;
  std::function<void()> on_list;  // run inside every listing, before its answer
  bool fail_list = false;
  bool fail_probe = false;
  // Atomic because list_tree increments it before taking the mutex.
  std::atomic<int> list_calls{0};
  std::mutex mutex;
  std::vector<std::string> probes;
  std::map<vcs_proto::BlobOid, Bytes> blobs;
};

// A real ephemeral heap in a scratch directory of its own, with a small first chunk.
inline std::unique_ptr<EphemeralHeap> make_test_heap() {
  auto dir = ScratchDir::create_in_temp("orvixfs-test-ephemeral");
  EXPECT_TRUE(dir);
  // The heap takes over the directory; 1 << 20 is 1048576.
  auto heap = EphemeralHeap::create(std::move(*dir), 1 << 20);
  EXPECT_TRUE(heap);
  return std::move(*heap);
}

inline std::shared_ptr<EphemeralNode> file_node(EphemeralHeap& heap, std::string_view text) {
  // The cast only views the text as bytes; nothing is copied on this side, so `text` must stay
  // valid during the call.
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  return EphemeralNode::new_file(heap, std::span(data, text.size()), 0644).value();
}

// A core with a fake write-ahead log, data layer and overlay, and helpers that build a tree:
// root (1) / "layout" scaffolding / mount "repo" (org "acme", repo "widgets") / files.
class CoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here keeps the test body from running, so tests can use `ll` and `wal`
  // without checking them.
  void SetUp() override {
    data = std::make_shared<FakeData>();
    overlay = std::make_shared<Overlay>(data);
    heap = make_test_heap();
    auto made = OrvixLL::new_core(CoreOptions{data, overlay, 1000, 1000});
    ASSERT_TRUE(made.has_value());
    ll = std::move(*made);
    auto scratch = ScratchDir::create_in_temp("orvixfs-core-test");
    ASSERT_TRUE(scratch.has_value());
    auto wal_heap = MmapHeap::create(std::move(*scratch), 1 << 20);
    ASSERT_TRUE(wal_heap.has_value()) << wal_heap.error().display();
    wal = FileWal::create(std::move(*wal_heap), WalConfig{});
    // The lambda looks at `publish` on each call instead of copying it, so a test can set or
    // replace it after SetUp. It captures the fixture, which therefore has to outlive any flush.
    ll->staging_ops().set_wal_publisher([this](const FileWalKey& key, std::uint64_t generation,
                                               const std::optional<orvix_data::WriteBase>& base,
                                               std::span<const std::uint8_t> content) -> std::expected<WalVersion, LlError> {
      // Calling an empty std::function would throw; this turns a flush without a publisher into an
      // ordinary error.
      if (!publish) {
        return std::unexpected(LlError::internal("no publisher in this test"));
      }
      return publish(key, generation, base, content);
    });
    ASSERT_TRUE(ll->staging_ops().set_file_wal(wal).has_value());
  }

  static InodeAttr attr_for(std::uint64_t addr, std::optional<std::uint64_t> parent, InodeKind kind) {
    InodeAttr attr;
    attr.addr = addr;
    attr.parent = parent;
    attr.kind = kind;
    // Every kind other than a directory gets the regular-file mode.
    attr.mode = kind == InodeKind::Directory ? MODE_DIRECTORY : MODE_REGULAR;
    return attr;
  }

  // A scaffolding directory under `parent`, pinned.
  std::uint64_t scaffolding(std::uint64_t parent, std::string_view name, std::string layout_path) {
    const std::uint64_t addr = ll->inode_ops().child_addr(parent, name);
    // The new directory takes over its parent's repository root. A failed lookup counts as having
    // none, so scaffolding can also be built outside any repository.
    auto record = InodeRecord::make(name, attr_for(addr, parent, InodeKind::Directory), backing::Synthetic{},
                                    ll->inode_ops().repo_root_of(parent).value_or(std::nullopt), false, vcs_proto::RepoId(0));
    ll->inode_ops().install_layout_inode(std::move(record), LayoutNode::scaffolding(std::move(layout_path)));
    return addr;
  }

  // A repository mount root under `parent`, pinned.
  std::uint64_t mount(std::uint64_t parent, std::string_view name, std::string org, std::string repo, std::uint64_t mount_id,
                      std::uint64_t repo_id = 7) {
    const std::uint64_t addr = ll->inode_ops().child_addr(parent, name);
    // No repository root is passed, unlike for the inodes made by `node`. The backing is tree
    // 0x11, so the mount lists what FakeData::trees holds for that ID, or else `tree`.
    auto record =
        InodeRecord::make(name, attr_for(addr, parent, InodeKind::Directory), backing::Tracked{TreeObject{tree_oid(0x11)}},
                          std::nullopt, false, vcs_proto::RepoId(repo_id));
    auto mount_record = std::make_shared<MountRecord>();
    mount_record->org = std::move(org);
    mount_record->repo = std::move(repo);
    // With the default number 7 the text is "repo-id-7", so mounts given different numbers also
    // differ in this text.
    mount_record->repo_id = std::make_shared<const std::string>("repo-id-" + std::to_string(repo_id));
    mount_record->mount_id = mount_id;
    ll->inode_ops().install_layout_inode(std::move(record), LayoutNode::mount(std::move(mount_record)));
    return addr;
  }

  // An inode inside a repository, inserted unreferenced.
  std::uint64_t node(std::uint64_t parent, std::string_view name, InodeKind kind, InodeBacking backing,
                     std::uint64_t repo_id = 7) {
    const std::uint64_t addr = ll->inode_ops().child_addr(parent, name);
    auto root = ll->inode_ops().repo_root_of(parent);
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. If the parent
    // is unknown the test is marked failed and the inode is built without a root.
    EXPECT_TRUE(root.has_value());
    auto record = InodeRecord::make(name, attr_for(addr, parent, kind), backing, root.value_or(std::nullopt), false,
                                    vcs_proto::RepoId(repo_id));
    EXPECT_TRUE(ll->inode_ops().insert_inode(std::move(record)));
    return addr;
  }
  // Files made with the default share blob 0x22 and so the same content; pass distinct bytes when
  // contents must differ.
  std::uint64_t file(std::uint64_t parent, std::string_view name, std::uint8_t blob = 0x22) {
    return node(parent, name, InodeKind::File, backing::Tracked{BlobObject{blob_oid(blob)}});
  }
  std::uint64_t dir(std::uint64_t parent, std::string_view name) {
    // Every directory made here is backed by tree 0x33, so they all list the same entries.
    return node(parent, name, InodeKind::Directory, backing::Tracked{TreeObject{tree_oid(0x33)}});
  }

  // The standard tree: /layout (scaffolding) / repo (mount 1).
  void build_mount() {
    // The scaffolding comes first because the mount's address is derived from it.
    layout = scaffolding(ROOT_ADDR, "layout", "/layout");
    repo = mount(layout, "repo", "acme", "widgets", 1);
  }

  // A file kept in the table by a reference of the test.
  std::uint64_t held_file(std::uint64_t parent, std::string_view name) {
    const auto addr = file(parent, name);
    // `file` inserts the inode without a reference, so one is taken here and kept in `held`.
    // Clearing `held` gives it up.
    held.push_back(ll->acquire_inode(addr));
    return addr;
  }

  FileWalKey key_of(std::uint64_t addr) {
    auto key = ll->read_ops().file_wal_key(addr);
    EXPECT_TRUE(key.has_value());
    // A failed lookup has already failed the test; the default key only lets the function return.
    return key.value_or(FileWalKey{});
  }

  bool in_table(std::uint64_t addr) { return ll->inode_ops().inode_snapshot(addr).has_value(); }

  std::shared_ptr<FakeData> data;
  std::shared_ptr<Overlay> overlay;
  std::unique_ptr<EphemeralHeap> heap;
  // Stages `content` as the file's dirty content (pinning it and its ancestors).
  void stage(const FileWalKey& key, std::string_view content) {
    // Cutting to zero first makes the staged content exactly `content`. Writing "hi" straight over
    // a staged "hello" would leave "hillo". A failed ASSERT leaves only this helper, not the
    // calling test.
    ASSERT_TRUE(ll->staging_ops().stage_truncate(*wal, key, 0)) << "truncate";
    const Bytes bytes = bytes_of(content);
    auto written = ll->staging_ops().stage_write(*wal, key, 0, bytes);
    ASSERT_TRUE(written) << written.error().display();
  }

  // Publishes the key's staged content as the core does, through `publish`.
  std::expected<void, WalError> flush(const FileWalKey& key) { return ll->staging_ops().publish_staged(*wal, key); }

  std::shared_ptr<FileWal> wal;
  // What the core's flushes publish through; unset, a flush fails.
  WalPublisher publish;
  // Declared after `publish` and `wal`, so the fixture lets go of its core before either of them
  // is destroyed.
  std::shared_ptr<OrvixLL> ll;
  std::uint64_t layout = 0;
  std::uint64_t repo = 0;
  // Declared last and so destroyed first: the references are released while `ll` still holds the
  // core.
  std::vector<InodeRef> held;
};

// A core over FakeData with a real write-ahead log and one mount: /repo, acme/widgets over
// tree 0x10.
class MountedRepoTest : public ::testing::Test {
 protected:
  // A derived fixture passes its ignore matcher here, since FakeData takes it only at
  // construction, before SetUp runs.
  explicit MountedRepoTest(ignore::GlobalIgnoreMatcher global_ignore = nullptr)
      : data(std::make_shared<FakeData>(std::move(global_ignore))) {}

  void SetUp() override {
    // Shared, because the core is given this heap in its options while tests also reach it through
    // the fixture. CoreTest keeps its heap to itself.
    heap = std::shared_ptr<EphemeralHeap>(make_test_heap());
    auto made = OrvixLL::new_core(CoreOptions{data, std::make_shared<Overlay>(data), 1000, 1001, heap});
    ASSERT_TRUE(made);
    ll = std::move(*made);
    auto scratch = ScratchDir::create_in_temp("orvixfs-mounted-test");
    ASSERT_TRUE(scratch);
    auto wal_heap = MmapHeap::create(std::move(*scratch), 1 << 20);
    ASSERT_TRUE(wal_heap);
    wal = FileWal::create(std::move(*wal_heap), WalConfig{});
    // No publisher is installed in this fixture, unlike in CoreTest.
    ASSERT_TRUE(ll->staging_ops().set_file_wal(wal));
    repo = ll->inode_ops().child_addr(ROOT_ADDR, "repo");
    InodeAttr attr;
    attr.addr = repo;
    attr.parent = ROOT_ADDR;
    attr.kind = InodeKind::Directory;
    attr.mode = MODE_DIRECTORY;
    auto record = InodeRecord::make("repo", attr, backing::Tracked{TreeObject{tree_oid(0x10)}}, std::nullopt, false,
                                    vcs_proto::RepoId(ll->gates().number("acme", "widgets")));
    // The repository number comes from the core's own gates for acme/widgets, and the time
    // recorded below goes under the same two names, so all three places must be changed together.
    auto mount = std::make_shared<MountRecord>();
    mount->org = "acme";
    mount->repo = "widgets";
    mount->repo_id = std::make_shared<const std::string>("repo-1");
    mount->layout_path = std::make_shared<const std::string>("/repo");
    ll->inode_ops().install_layout_inode(std::move(record), LayoutNode::mount(mount));
    ll->gates().record_time("acme", "widgets", Timestamp{1700000000, 5});
  }
  // Sets the listing of tree `fill`.
  void set_tree(std::uint8_t fill, std::vector<vcs_proto::TreeItem> entries) {
    // list_tree reads under the same mutex, so listings can be replaced while other threads use
    // the core. It can also be called from `on_list`, which runs unlocked.
    std::lock_guard lock(data->mutex);
    // Replaces the whole listing of that tree; set_tree(0x10, ...) sets the entries of the mount
    // root.
    data->trees[tree_oid(fill)] = std::move(entries);
  }

  std::shared_ptr<FakeData> data;
  std::shared_ptr<EphemeralHeap> heap;
  std::shared_ptr<OrvixLL> ll;
  std::shared_ptr<FileWal> wal;
  std::uint64_t repo = 0;
};

}  // namespace orvixfs_core::orvix_ll::testing
