#pragma once
// OrvixData: the data layer of one file system. It keeps the registry of repositories (aliases
// from org/repo to the canonical repository ID, states, transition locks, read-only marks and
// conflict tables, keyed by name until the ID is known and by ID afterwards), opens repositories
// and branches them, hands out the write handle, switches and lists changes, lists and moves
// bookmarks, answers path queries and reads trees and blobs for the inode core.
//
// Locks, in the order they are taken: a repository's transition lock (`transition_lock`), then
// its checkout-state lock (plain read, one upgradable read = the write handle, write). Shard
// locks of the registry maps are leaves, never held across a service call or a wait.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "orvix-dev/client/sdk_client.h"
#include "orvix-dev/client/vcs/refs/resolve.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "orvixfs-core/orvix_data/ignore_tracker.h"
#include "orvixfs-core/orvix_data/cache/bundle.h"
#include "orvixfs-core/orvix_data/cache/read_through.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/orvix_data/repo_state.h"
#include "orvixfs-core/orvix_data/write_handle.h"
#include "platform/sync/fifo_mutex.h"
#include "platform/sync/sharded_map.h"
#include "vcs-proto/replies/history_replies.h"
#include "vcs-proto/ids/object_oid.h"
#include "vcs-proto/replies/tree_item.h"
#include "platform/sync/service_call_free.h"

namespace orvixfs_core::orvix_data {

// The key of every per-repository map: the repository ID when the registry knows it, else its
// name as the caller gave it.
struct RepoKey {
  struct ById {
    std::string repo_id;
    bool operator==(const ById&) const = default;
  };
  struct ByName {
    std::string org;
    std::string repo;
    bool operator==(const ByName&) const = default;
  };
  std::variant<ById, ByName> key;

  bool operator==(const RepoKey&) const = default;
};

// A RepoKey's parts, borrowed: a look-up that builds no key.
struct RepoKeyRef {
  bool by_id = false;
  std::string_view repo_id;  // by ID
  std::string_view org;      // by name
  std::string_view repo;

  static RepoKeyRef of_id(std::string_view repo_id) { return RepoKeyRef{true, repo_id, {}, {}}; }
  static RepoKeyRef of_name(std::string_view org, std::string_view repo) { return RepoKeyRef{false, {}, org, repo}; }
};

// Equal keys hash alike whether held or borrowed.
struct RepoKeyHash {
  using is_transparent = void;
  using feeds_bytes = void;
  void operator()(orvix::platform::HashFeed& feed, const RepoKey& key) const noexcept;
  void operator()(orvix::platform::HashFeed& feed, const RepoKeyRef& key) const noexcept;
};
struct RepoKeyEq {
  using is_transparent = void;
  bool operator()(const RepoKey& a, const RepoKey& b) const noexcept { return a == b; }
  bool operator()(const RepoKey& a, const RepoKeyRef& b) const noexcept;
  bool operator()(const RepoKeyRef& a, const RepoKey& b) const noexcept { return (*this)(b, a); }
};

// A mount as the read-only flags see it.
struct ReadOnlyMount {
  std::string repo_id;
  bool read_only = false;
};

// `EMPTY_TREE_OID`: Git's empty tree, the root of a checkout at the empty root.
using cache::EMPTY_TREE_OID;
using orvix_dev::client::vcs::ZERO_COMMIT_OID;

// The sides of one conflicted path.
struct ConflictSides {
  std::vector<vcs_proto::OidBytes> adds;
  std::vector<vcs_proto::OidBytes> removes;
  bool operator==(const ConflictSides&) const = default;
};
using ConflictTable = std::unordered_map<std::string, ConflictSides>;

// Serialises checkout transitions of one repository (first come, first served).
using TransitionLock = orvix::platform::FifoMutex<>;

// A granted transition of org/repo; dropping it ends the transition.
struct CheckoutTransitionGuard {
  std::string org;
  std::string repo;
  orvix::platform::FifoMutexGuard<> _repo_guard;

  // CheckoutTransitionGuard { org: "o", repo: "r" }
  [[nodiscard]] std::string debug_form() const;
};

// Succeeds when the guard names org/repo, else "checkout transition for <g>/<g> cannot publish
// <org>/<repo>".
[[nodiscard]] std::expected<void, DataError> check_transition_target(const CheckoutTransitionGuard& guard, std::string_view org,
                                                                     std::string_view repo);

struct OpenedRepo {
  std::string repo_id;
  vcs_proto::TreeOid root_tree_oid;
  bool already_open = false;
};

struct BranchSpec {
  orvix_dev::client::vcs::Rev parent;
  std::optional<std::string> bookmark;
  std::optional<std::string> describe;
};

struct LayoutRepository {
  std::string requested_name;
  std::string repo_id;
  std::string org;
  std::optional<std::string> reply_name;
};

struct ChangeRead {
  ActiveChange change;
  vcs_proto::TreeOid root_tree_oid;
  std::uint64_t compacted_through_op_id = 0;
  std::vector<vcs_proto::ConflictInfo> conflicts;
};

// A change made from a revision: only created, or checked out with the write guard still held.
struct CreatedChange {
  ActiveChange change;
};
struct CheckedOutChange {
  std::shared_ptr<orvix_dev::client::VcsClient> client;
  CheckoutWriteGuard guard;  // released when the outcome is dropped
  CheckoutState checkout;
  vcs_proto::TreeOid root_tree_oid;
};
using NewChangeOutcome = std::variant<CreatedChange, CheckedOutChange>;

// A checkout switched by edit_change, with the checkout's write lock still held: readers of the
// checkout wait until the caller has brought the local view over and drops the record.
struct SwitchRecord {
  std::shared_ptr<RepoState> state;
  vcs_proto::ChangeId change_id;
  CheckoutState checkout;
  vcs_proto::TreeOid root_tree_oid;
  CheckoutWriteGuard guard;
};

struct CheckoutRecord {
  vcs_proto::ChangeId change_id;
  std::uint64_t evolog_id = 0;
  vcs_proto::CommitOid commit_oid;
  bool operator==(const CheckoutRecord&) const = default;
};

// What a prefetch did: whether it fetched the blob, and the blob's size.
struct PrefetchedBlob {
  bool fetched = false;  // false when the blob was cached already
  std::uint64_t size = 0;
};

// The conflicts cache's settings: 16 MiB of memory without an explicit size, else (m - m/5)/16;
// on disk under "<dir>/conflicts" with 128 MiB (automatic) or (s - s/5)/16; blocks of at least
// 4096 bytes.
[[nodiscard]] cache::CacheBuildInputs conflict_cache_config(const cache::CacheSettings& settings);

// One blob range for a detached file's loader; Sdk "get_blob" on the OID when the call fails.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DataError> fetch_detached_blob(const orvix_dev::client::VcsClient& client,
                                                                                      const vcs_proto::BlobOid& blob,
                                                                                      std::uint64_t offset, std::uint64_t length)
    ORVIX_EXCLUDES(orvix::platform::service_call_free);

// The wire entries as tree items, in order. An entry the view cannot show (a submodule, an
// unknown kind or mode) is kept as a hidden item (GitSubmodule, or Unsupported with no object)
// with a WARN naming it, so one bad entry never makes its directory unlistable and its name is
// still known; an entry whose name is no path component is left out.
[[nodiscard]] cache::TreeEntries tree_entries_from_proto(std::vector<vcs_proto::TreeEntry> entries);
// Whether a listed item is one the view does not show.
[[nodiscard]] bool is_hidden_entry(const vcs_proto::TreeItem& item);

// An ignore file's content as the local view holds it, under its Git blob ID.
struct LocalIgnoreFile {
  vcs_proto::BlobOid oid;
  std::vector<std::uint8_t> bytes;
};

using StatAnswer = std::vector<std::pair<std::string, std::optional<vcs_proto::TreeItem>>>;
using XattrResult = std::expected<std::unordered_map<std::string, std::string>, orvix_dev::client::VcsError>;

class OrvixData {
 public:
  using Rev = orvix_dev::client::vcs::Rev;
  using VcsClient = orvix_dev::client::VcsClient;

  // `sdk` may be null only for a data layer whose service calls are replaced by a subclass;
  // without caches the tree and blob reads fail.
  OrvixData(std::shared_ptr<const orvix_dev::client::SdkClient> sdk, std::string org,
            std::shared_ptr<cache::TreeCache> trees = nullptr, std::shared_ptr<cache::BlobCache> blobs = nullptr,
            ignore::GlobalIgnoreMatcher global_ignore = nullptr);
  virtual ~OrvixData();
  OrvixData(const OrvixData&) = delete;
  OrvixData& operator=(const OrvixData&) = delete;

  [[nodiscard]] const std::string& org() const { return org_; }

  // --- Registry.
  [[nodiscard]] RepoKey canonical_key(std::string_view org, std::string_view repo) const;
  [[nodiscard]] std::optional<std::string> canonical_id(std::string_view org, std::string_view repo) const;
  [[nodiscard]] std::expected<void, DataError> check_org(std::string_view org) const;
  // Makes org/repo an alias of `id`, moving its live transition lock and read-only mark to the
  // ID. Nothing happens without a name.
  [[nodiscard]] std::expected<void, DataError> register_alias(std::string id, std::string org, std::optional<std::string> repo);
  [[nodiscard]] orvix::platform::FifoMutexGuard<> acquire_transition_lock(const RepoKey& key)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The transition of org/repo, on a key that is stable across the acquisition.
  [[nodiscard]] std::expected<CheckoutTransitionGuard, DataError> transition_lock(std::string_view org, std::string_view repo)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] bool has_repo_state(std::string_view org, std::string_view repo) const;
  [[nodiscard]] std::optional<ConflictSides> conflict_for_path(std::string_view org, std::string_view repo,
                                                               std::string_view path) const;
  void replace_repo_state(std::string_view org, std::string_view repo, std::vector<vcs_proto::ConflictInfo> conflicts);

  // Kept for the read-only flags of the core.
  [[nodiscard]] std::optional<std::string> repo_id_by_name(std::string_view org, std::string_view repo) const {
    return canonical_id(org, repo);
  }
  [[nodiscard]] RepoKey read_only_key(std::string_view org, std::string_view repo) const { return canonical_key(org, repo); }
  [[nodiscard]] bool read_only_contains(const RepoKey& key) const;
  void insert_read_only(RepoKey key);
  void remove_read_only(const RepoKey& key);
  [[nodiscard]] bool is_read_only(std::string_view org, std::string_view repo) const;
  // Fails with ReadOnly ("repo is read-only") when (org, repo) is in the read-only set.
  [[nodiscard]] std::expected<void, DataError> ensure_repo_writable(std::string_view org, std::string_view repo) const;
  // For every mount in order: inserts its ById key when read-only, removes it otherwise.
  void apply_read_only_flags(std::span<const ReadOnlyMount> mounts);

  // --- Opening.
  [[nodiscard]] std::expected<LayoutRepository, DataError> resolve_layout_repository(std::string_view org, std::string_view repo,
                                                                                     const std::optional<Rev>& rev)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<OpenedRepo, DataError> open_repo(const CheckoutTransitionGuard& guard, std::string_view org,
                                                               std::string_view repo, const std::optional<Rev>& rev)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<vcs_proto::TreeOid, DataError> ensure_repo_state(const CheckoutTransitionGuard& guard,
                                                                               std::string_view org, std::string_view repo,
                                                                               const Rev& rev)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<OpenedRepo, DataError> open_repo_branched(const CheckoutTransitionGuard& guard,
                                                                        std::string_view org, std::string_view repo,
                                                                        const BranchSpec& spec)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<ChangeRead, DataError> get_change(const VcsClient& client, std::string_view org,
                                                                std::string_view repo, const vcs_proto::ChangeId& id)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<vcs_proto::TreeOid, DataError> get_commit(const VcsClient& client, std::string_view org,
                                                                        std::string_view repo, const vcs_proto::CommitOid& commit)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<vcs_proto::TreeOid, DataError> resolve_root_tree(std::string_view org, std::string_view repo)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

  // --- Writing.
  [[nodiscard]] std::expected<WriteHandle, DataError> writeable(std::string_view org, std::string_view repo)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<NewChangeOutcome, DataError> create_change_from_rev(
      const CheckoutTransitionGuard& guard, std::string_view org, std::string_view repo, const Rev& rev,
      const std::optional<std::string>& description, bool check_out) ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // Opens the repository when needed, creates a change on `rev`, the bookmark on it when given,
  // and checks the change out.
  [[nodiscard]] std::expected<CheckedOutChange, DataError> new_change_from_rev(const CheckoutTransitionGuard& guard,
                                                                               std::string_view org, std::string_view repo,
                                                                               const Rev& rev,
                                                                               const std::optional<std::string>& description,
                                                                               const std::optional<std::string>& bookmark)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<CheckedOutChange, DataError> adopt_created_change(std::string_view org, std::string_view repo,
                                                                                const ActiveChange& created,
                                                                                std::shared_ptr<VcsClient> client,
                                                                                CheckoutWriteGuard guard)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // A change created on `rev` under the repository's checkout write guard, which the caller
  // keeps until it adopts the change (or drops it).
  struct CreatedUnderGuard {
    ActiveChange change;
    std::shared_ptr<VcsClient> client;
    CheckoutWriteGuard write;
  };
  // The branch of a repository that has its state: the change made and checked out under the
  // state's write guard, the bookmark (when named) made on it.
  [[nodiscard]] std::expected<CheckedOutChange, DataError> branch_with_state(std::string_view org, std::string_view repo,
                                                                             const Rev& rev,
                                                                             const std::optional<std::string>& description,
                                                                             const std::optional<std::string>& bookmark)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<CheckedOutChange, DataError> branch_without_state(std::string_view org, std::string_view repo,
                                                                                const Rev& rev,
                                                                                const std::optional<std::string>& description,
                                                                                const std::optional<std::string>& bookmark)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<CreatedUnderGuard, DataError> create_under_write_guard(
      std::string_view org, std::string_view repo, const Rev& rev, const std::optional<std::string>& description)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

  // --- Changes and bookmarks.
  [[nodiscard]] std::expected<SwitchRecord, DataError> edit_change(const CheckoutTransitionGuard& guard, std::string_view org,
                                                                   std::string_view repo, const Rev& rev)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, DataError> list_changes(
      std::string_view org, std::string_view repo, const vcs_proto::CommitOid& from, std::size_t take)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<CheckoutRecord, DataError> refresh_change(std::string_view org, std::string_view repo);
  // refresh_change, with the repository's ID (none while its name has none) from the same
  // look-up of the name.
  [[nodiscard]] std::expected<std::pair<CheckoutRecord, std::optional<std::string>>, DataError> checkout_and_id(
      std::string_view org, std::string_view repo) const;
  // The client and a copy of the checkout, under the read lock; no service call.
  [[nodiscard]] std::expected<std::pair<std::shared_ptr<VcsClient>, CheckoutState>, DataError> snapshot_active_change(
      std::string_view org, std::string_view repo);
  // An evolution-log entry of the checkout's change: a later position is stored, and a new
  // commit with it (true). Another change, or a position not past the stored one, changes
  // nothing (false).
  [[nodiscard]] std::expected<bool, DataError> advance_active_change(std::string_view org, std::string_view repo,
                                                                     const vcs_proto::ChangeId& change, std::uint64_t evolog_id,
                                                                     const vcs_proto::CommitOid& commit);
  [[nodiscard]] std::expected<std::vector<std::string>, DataError> list_bookmarks(std::string_view org, std::string_view repo)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

  // --- Path queries. A failed call is an error (transient ones after the client's retries);
  // none means no answer: a batch stat that straddled a checkout move or holds an entry that
  // does not convert, a path the service does not have (NOT_FOUND) or cannot show.
  [[nodiscard]] std::expected<std::optional<StatAnswer>, DataError> batch_stat(std::string_view org, std::string_view repo,
                                                                               std::vector<std::string> paths)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<std::optional<vcs_proto::TreeItem>, DataError> resolve_path(std::string_view org,
                                                                                          std::string_view repo,
                                                                                          std::string_view path)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<XattrResult, DataError> get_xattrs(std::string_view org, std::string_view repo,
                                                                 std::string_view path)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

  // --- Trees and blobs.
  // Every convertible tree of a bundle into the trees cache; a tree without OID is skipped
  // with a WARN.
  void ingest_tree_bundle(std::vector<vcs_proto::BundledTree> trees);
  // The blob into the blobs cache unless it is there.
  [[nodiscard]] std::expected<PrefetchedBlob, DataError> prefetch_blob(std::string_view org, std::string_view repo,
                                                                       const vcs_proto::BlobOid& blob)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::uint64_t tree_cache_hits() const { return trees_ ? trees_->hits() : 0; }
  [[nodiscard]] std::uint64_t tree_cache_misses() const { return trees_ ? trees_->misses() : 0; }
  // Tasks waiting for another task's fetch of `tree`.
  [[nodiscard]] std::size_t tree_fetch_waiting(const vcs_proto::TreeOid& tree) const {
    return trees_ ? trees_->fetch_waiting(tree) : 0;
  }

  using IgnoreTrackers = orvix_data::IgnoreTrackers<RepoKey, RepoKeyHash, RepoKeyEq>;
  [[nodiscard]] IgnoreTrackers& ignore_trackers() { return ignore_trackers_; }
  // The repository's ignore tracker, made empty (over the global rules) when it has none.
  [[nodiscard]] std::shared_ptr<IgnoreTracker> get_or_create_ignore_tracker(std::string_view org, std::string_view repo);
  // The repository's ignore decision for a repository-relative path.
  [[nodiscard]] bool is_ignored(std::string_view org, std::string_view repo, std::string_view path, bool is_dir) const;
  // Drops the repository's ignore tracker: every directory's rules are read again.
  void clear_ignore_tracker(std::string_view org, std::string_view repo);

  // --- Calls of the inode core.
  // The state of an opened repository; "repo state not initialized" when it has none.
  [[nodiscard]] virtual std::expected<std::shared_ptr<RepoState>, DataError> repo_state(std::string_view org,
                                                                                        std::string_view repo);
  // The entries of a tree of org/repo, through the trees cache: one ListTree per tree at a
  // time, its bundle of subtrees cached too. EMPTY_TREE_OID is answered locally. Hidden
  // entries (see hidden_entry_names) are left out.
  [[nodiscard]] virtual std::expected<std::shared_ptr<const std::vector<vcs_proto::TreeItem>>, DataError> list_tree(
      std::string_view org, std::string_view repo, const vcs_proto::TreeOid& tree)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The names of the entries of a tree that listings leave out (submodules, unsupported kinds
  // and modes), in listing order; nothing for EMPTY_TREE_OID.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, DataError> hidden_entry_names(std::string_view org,
                                                                                              std::string_view repo,
                                                                                              const vcs_proto::TreeOid& tree)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // Loads the ignore files found among `entries` into the repository's ignore tracker; a blob
  // named in `local` is taken from there (content that exists only here), the others are read.
  // A file that cannot be read or decoded fails the call (the directory stays unprobed and is
  // read again next time), so that no name is ever created without its directory's rules.
  [[nodiscard]] virtual std::expected<void, DataError> probe_ignore_files(std::string_view org, std::string_view repo,
                                                                          std::string_view parent_path,
                                                                          std::span<const vcs_proto::TreeItem> entries,
                                                                          std::span<const LocalIgnoreFile> local = {})
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // Whether the directory's ignore files were loaded since its rules were last forgotten.
  [[nodiscard]] bool ignore_dir_probed(std::string_view org, std::string_view repo, std::string_view dir_path) const;
  // The whole content of a blob of the repository, cached or fetched. `size_hint` (0: unknown)
  // is the size its tree entry gives: a download is received into a buffer of that size.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, DataError> read_blob(const std::shared_ptr<RepoState>& state,
                                                                                      const vcs_proto::BlobOid& blob,
                                                                                      std::uint64_t size_hint = 0)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The whole blob as the cache holds it, or as its one download delivered it when the cache
  // could not keep it; nothing is copied. `size_hint` as for read_blob.
  [[nodiscard]] virtual std::expected<cache::BlobValue, DataError> read_blob_shared(const std::shared_ptr<RepoState>& state,
                                                                                    const vcs_proto::BlobOid& blob,
                                                                                    std::uint64_t size_hint = 0)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The range rule of the blob cache (a length of 0 reads to the end), cut from the cached or
  // fetched blob: only the range is copied. With caches its span is read_blob's, with the range.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DataError> read_blob_range(const std::shared_ptr<RepoState>& state,
                                                                                    const vcs_proto::BlobOid& blob,
                                                                                    std::uint64_t offset, std::uint64_t length)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // One part of a blob, in its own span: cut from the cache when it holds the blob, else fetched
  // alone (a ranged GetBlob that caches nothing). The bytes are returned as they came.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, DataError> read_blob_part(
      const std::shared_ptr<RepoState>& state, const vcs_proto::BlobOid& blob, std::uint64_t offset, std::uint64_t length)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // Whether the blob cache's memory tier can hold a blob of `size` bytes: no heavier than one
  // of its shards. A heavier blob is evicted as soon as it is inserted.
  [[nodiscard]] bool blob_cache_keeps(std::uint64_t size) const;

 private:
  // Through the blob cache (which checks the blob's hash); the caches must exist.
  [[nodiscard]] std::expected<cache::BlobValue, DataError> read_blob_cached(const std::shared_ptr<RepoState>& state,
                                                                            const vcs_proto::BlobOid& blob,
                                                                            std::uint64_t size_hint);
  [[nodiscard]] static std::expected<std::vector<std::uint8_t>, DataError> fetch_whole_blob(const RepoState& state,
                                                                                            const vcs_proto::BlobOid& blob,
                                                                                            bool check, std::uint64_t size_hint);
  struct NameKey {
    std::string org;
    std::string repo;
    bool operator==(const NameKey&) const = default;
  };
  struct NameKeyRef {
    std::string_view org;
    std::string_view repo;
  };
  struct NameKeyHash {
    using is_transparent = void;
    using feeds_bytes = void;
    void operator()(orvix::platform::HashFeed& feed, const NameKey& key) const noexcept {
      (*this)(feed, NameKeyRef{key.org, key.repo});
    }
    void operator()(orvix::platform::HashFeed& feed, const NameKeyRef& key) const noexcept;
  };
  struct NameKeyEq {
    using is_transparent = void;
    bool operator()(const NameKey& a, const NameKey& b) const noexcept { return a == b; }
    bool operator()(const NameKey& a, const NameKeyRef& b) const noexcept { return a.org == b.org && a.repo == b.repo; }
    bool operator()(const NameKeyRef& a, const NameKey& b) const noexcept { return (*this)(b, a); }
  };

  // Runs `f(const RepoKeyRef&)` with the canonical key of org/repo (see canonical_key) under a
  // read lock of the name registry, and returns its result. `f` reads `states_` or the ignore
  // trackers only: no lock of the registry is taken under their locks, so that order cannot
  // turn around.
  template <class F>
  decltype(auto) with_canonical_key(std::string_view org, std::string_view repo, F&& f) const;

  [[nodiscard]] std::expected<std::shared_ptr<RepoState>, DataError> lookup_state(std::string_view org,
                                                                                  std::string_view repo) const;
  [[nodiscard]] std::expected<OpenedRepo, DataError> opened_already(std::string_view org, std::string_view repo,
                                                                    std::string_view missing_alias_text);
  [[nodiscard]] std::expected<OpenedRepo, DataError> open_with_service(std::string_view org, std::string_view repo,
                                                                       const std::optional<Rev>& rev, std::string_view op);
  [[nodiscard]] std::expected<std::shared_ptr<const orvix_dev::client::SdkClient>, DataError> sdk() const;
  // The tree's listing as the trees cache holds it, hidden entries included.
  [[nodiscard]] std::expected<std::shared_ptr<const std::vector<vcs_proto::TreeItem>>, DataError> cached_listing(
      std::string_view org, std::string_view repo, const vcs_proto::TreeOid& tree);

  std::shared_ptr<const orvix_dev::client::SdkClient> sdk_;
  std::string org_;
  orvix::platform::ShardedMap<NameKey, std::string, NameKeyHash, NameKeyEq> names_;
  orvix::platform::ShardedMap<RepoKey, std::shared_ptr<RepoState>, RepoKeyHash, RepoKeyEq> states_;
  orvix::platform::ShardedMap<RepoKey, std::weak_ptr<TransitionLock>, RepoKeyHash> transition_locks_;
  orvix::platform::ShardedMap<RepoKey, std::monostate, RepoKeyHash> read_only_;
  orvix::platform::ShardedMap<RepoKey, std::shared_ptr<const ConflictTable>, RepoKeyHash> conflicts_;
  std::shared_ptr<cache::TreeReadThrough> trees_;
  std::shared_ptr<cache::BlobReadThrough> blobs_;
  IgnoreTrackers ignore_trackers_;
};

}  // namespace orvixfs_core::orvix_data
