#pragma once
// OrvixData: the data layer of one file system, the composition of its families:
//   RepoRegistry   (registry/)  names, repository states, transition locks, read-only marks,
//                               conflict tables; the organisation and the service client
//   HistoryReads   (history/)   changes, commits, the change list and bookmarks from the service
//   Checkouts      (checkout/)  the write handle, switching, reading and advancing a checkout
//   Branching      (checkout/)  new changes, and the branch of a repository opened for it
//   RepoOpening    (opening/)   resolving and opening repositories for the layout
//   PathQueries    (reads/)     batch stat, one path's entry, extended attributes
//   TreeReads      (reads/)     tree listings through the trees cache
//   BlobReads      (reads/)     blob reads through the blobs cache
//   IgnoreRules                 the ignore trackers and the ignore files' probe
// Each family reaches another only through its face. The methods below hand over to one family
// each (the inode core calls them); the virtual reads are the layer's seam for test doubles
// (`DataReads`), through which the blob reads without caches and the probe read too.
//
// Locks, in the order they are taken: a repository's transition lock (`transition_lock`), then
// its checkout-state lock (plain read, one upgradable read = the write handle, write). Shard
// locks of the registry maps are leaves, never held across a service call or a wait.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvix-dev/client/sdk_client.h"
#include "orvix-dev/client/vcs/refs/resolve.h"
#include "orvixfs-core/orvix_data/cache/bundle.h"
#include "orvixfs-core/orvix_data/cache/read_through.h"
#include "orvixfs-core/orvix_data/checkout/branching.h"
#include "orvixfs-core/orvix_data/checkout/checkouts.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/orvix_data/data_reads.h"
#include "orvixfs-core/orvix_data/history/history_reads.h"
#include "orvixfs-core/orvix_data/ignore_rules.h"
#include "orvixfs-core/orvix_data/ignore_tracker.h"
#include "orvixfs-core/orvix_data/opening/repo_opening.h"
#include "orvixfs-core/orvix_data/reads/blob_reads.h"
#include "orvixfs-core/orvix_data/reads/path_queries.h"
#include "orvixfs-core/orvix_data/reads/tree_reads.h"
#include "orvixfs-core/orvix_data/registry/repo_registry.h"
#include "orvixfs-core/orvix_data/repo_state.h"
#include "orvixfs-core/orvix_data/write_handle.h"
#include "vcs-proto/ids/object_oid.h"
#include "vcs-proto/replies/history_replies.h"
#include "vcs-proto/replies/tree_item.h"
#include "platform/sync/service_call_free.h"

namespace orvixfs_core::orvix_data {

// The conflicts cache's settings: 16 MiB of memory without an explicit size, else (m - m/5)/16;
// on disk under "<dir>/conflicts" with 128 MiB (automatic) or (s - s/5)/16; blocks of at least
// 4096 bytes.
[[nodiscard]] cache::CacheBuildInputs conflict_cache_config(const cache::CacheSettings& settings);

class OrvixData : public DataReads {
 public:
  using Rev = orvix_dev::client::vcs::Rev;
  using VcsClient = orvix_dev::client::VcsClient;
  using IgnoreTrackers = IgnoreRules::Trackers;

  // `sdk` may be null only for a data layer whose service calls are replaced by a subclass;
  // without caches the tree and blob reads fail.
  OrvixData(std::shared_ptr<const orvix_dev::client::SdkClient> sdk, std::string org,
            std::shared_ptr<cache::TreeCache> trees = nullptr, std::shared_ptr<cache::BlobCache> blobs = nullptr,
            ignore::GlobalIgnoreMatcher global_ignore = nullptr);
  ~OrvixData() override;
  OrvixData(const OrvixData&) = delete;
  OrvixData& operator=(const OrvixData&) = delete;

  // --- The families.
  [[nodiscard]] RepoRegistry& registry() { return registry_; }
  [[nodiscard]] HistoryReads& history() { return history_; }
  [[nodiscard]] Checkouts& checkouts() { return checkouts_; }
  [[nodiscard]] Branching& branching() { return branching_; }
  [[nodiscard]] RepoOpening& opening() { return opening_; }
  [[nodiscard]] PathQueries& path_queries() { return path_queries_; }
  [[nodiscard]] TreeReads& trees() { return trees_; }
  [[nodiscard]] BlobReads& blobs() { return blobs_; }
  [[nodiscard]] IgnoreRules& ignore_rules() { return ignore_rules_; }

  [[nodiscard]] const std::string& org() const { return registry_.org(); }

  // --- Registry (RepoRegistry).
  [[nodiscard]] RepoKey canonical_key(std::string_view org, std::string_view repo) const;
  [[nodiscard]] std::optional<std::string> canonical_id(std::string_view org, std::string_view repo) const;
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
  [[nodiscard]] bool read_only_contains(const RepoKey& key) const;
  void insert_read_only(RepoKey key);
  [[nodiscard]] bool is_read_only(std::string_view org, std::string_view repo) const;
  [[nodiscard]] std::expected<void, DataError> ensure_repo_writable(std::string_view org, std::string_view repo) const;
  void apply_read_only_flags(std::span<const ReadOnlyMount> mounts);

  // --- Opening (RepoOpening).
  [[nodiscard]] std::expected<LayoutRepository, DataError> resolve_layout_repository(std::string_view org, std::string_view repo,
                                                                                     const std::optional<Rev>& rev)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<OpenedRepo, DataError> open_repo(const CheckoutTransitionGuard& guard, std::string_view org,
                                                               std::string_view repo, const std::optional<Rev>& rev)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<OpenedRepo, DataError> open_repo_branched(const CheckoutTransitionGuard& guard,
                                                                        std::string_view org, std::string_view repo,
                                                                        const BranchSpec& spec)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

  // --- History (HistoryReads).
  [[nodiscard]] std::expected<vcs_proto::TreeOid, DataError> get_commit(const VcsClient& client, std::string_view org,
                                                                        std::string_view repo, const vcs_proto::CommitOid& commit)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<vcs_proto::TreeOid, DataError> resolve_root_tree(std::string_view org, std::string_view repo)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, DataError> list_changes(
      std::string_view org, std::string_view repo, const vcs_proto::CommitOid& from, std::size_t take)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<std::vector<std::string>, DataError> list_bookmarks(std::string_view org, std::string_view repo)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

  // --- Checkouts and branching (Checkouts, Branching).
  [[nodiscard]] std::expected<WriteHandle, DataError> writeable(std::string_view org, std::string_view repo)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<NewChangeOutcome, DataError> create_change_from_rev(
      const CheckoutTransitionGuard& guard, std::string_view org, std::string_view repo, const Rev& rev,
      const std::optional<std::string>& description, bool check_out) ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<CheckedOutChange, DataError> new_change_from_rev(const CheckoutTransitionGuard& guard,
                                                                               std::string_view org, std::string_view repo,
                                                                               const Rev& rev,
                                                                               const std::optional<std::string>& description,
                                                                               const std::optional<std::string>& bookmark)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<SwitchRecord, DataError> edit_change(const CheckoutTransitionGuard& guard, std::string_view org,
                                                                   std::string_view repo, const Rev& rev)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<CheckoutRecord, DataError> refresh_change(std::string_view org, std::string_view repo);
  [[nodiscard]] std::expected<std::pair<CheckoutRecord, std::optional<std::string>>, DataError> checkout_and_id(
      std::string_view org, std::string_view repo) const;
  [[nodiscard]] std::expected<bool, DataError> advance_active_change(std::string_view org, std::string_view repo,
                                                                     const vcs_proto::ChangeId& change, std::uint64_t evolog_id,
                                                                     const vcs_proto::CommitOid& commit);

  // --- Path queries (PathQueries).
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

  // --- Ignore rules (IgnoreRules).
  [[nodiscard]] IgnoreTrackers& ignore_trackers() { return ignore_rules_.trackers(); }
  [[nodiscard]] bool is_ignored(std::string_view org, std::string_view repo, std::string_view path, bool is_dir) const;
  void clear_ignore_tracker(std::string_view org, std::string_view repo);
  [[nodiscard]] bool ignore_dir_probed(std::string_view org, std::string_view repo, std::string_view dir_path) const;

  // --- Blob reads (BlobReads).
  [[nodiscard]] std::expected<PrefetchedBlob, DataError> prefetch_blob(std::string_view org, std::string_view repo,
                                                                       const vcs_proto::BlobOid& blob)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] bool blob_cache_keeps(std::uint64_t size) const;

  // --- The reads a subclass may replace (RepoRegistry, TreeReads, IgnoreRules, BlobReads).
  [[nodiscard]] std::expected<std::shared_ptr<RepoState>, DataError> repo_state(std::string_view org,
                                                                                std::string_view repo) override;
  [[nodiscard]] virtual std::expected<std::shared_ptr<const std::vector<vcs_proto::TreeItem>>, DataError> list_tree(
      std::string_view org, std::string_view repo, const vcs_proto::TreeOid& tree)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] virtual std::expected<std::vector<std::string>, DataError> hidden_entry_names(std::string_view org,
                                                                                              std::string_view repo,
                                                                                              const vcs_proto::TreeOid& tree)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] virtual std::expected<void, DataError> probe_ignore_files(std::string_view org, std::string_view repo,
                                                                          std::string_view parent_path,
                                                                          std::span<const vcs_proto::TreeItem> entries,
                                                                          std::span<const LocalIgnoreFile> local = {})
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DataError> read_blob(const std::shared_ptr<RepoState>& state,
                                                                              const vcs_proto::BlobOid& blob,
                                                                              std::uint64_t size_hint = 0)
      ORVIX_EXCLUDES(orvix::platform::service_call_free) override;
  [[nodiscard]] std::expected<cache::BlobValue, DataError> read_blob_shared(const std::shared_ptr<RepoState>& state,
                                                                            const vcs_proto::BlobOid& blob,
                                                                            std::uint64_t size_hint = 0)
      ORVIX_EXCLUDES(orvix::platform::service_call_free) override;
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, DataError> read_blob_part(
      const std::shared_ptr<RepoState>& state, const vcs_proto::BlobOid& blob, std::uint64_t offset, std::uint64_t length)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

 private:
  RepoRegistry registry_;
  HistoryReads history_;
  Checkouts checkouts_;
  Branching branching_;
  RepoOpening opening_;
  PathQueries path_queries_;
  TreeReads trees_;
  BlobReads blobs_;
  IgnoreRules ignore_rules_;
};

}  // namespace orvixfs_core::orvix_data
