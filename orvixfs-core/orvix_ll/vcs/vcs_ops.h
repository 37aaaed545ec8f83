#pragma once
// VcsOps: the version-control operations of a repository: checkpoint, changes and bookmarks,
// the moves of its working copy (vcs.cpp), and the resets that bring the local view onto a commit
// (reset.cpp).

#include "orvixfs-core/orvix_ll/core_parts.h"

namespace orvixfs_core::orvix_ll {

class VcsOps : public CoreFamily {
 public:
  using CoreFamily::CoreFamily;

  // The saved change and the new, active change.
  [[nodiscard]] std::expected<std::pair<vcs_proto::ChangeId, vcs_proto::ChangeId>, LlError> checkpoint(
      std::string_view org, std::string_view repo, const std::optional<std::string>& message);
  [[nodiscard]] std::expected<vcs_proto::ChangeId, LlError> new_change_from_rev(std::string_view org, std::string_view repo,
                                                                                const Revision& rev,
                                                                                const std::optional<std::string>& message);
  [[nodiscard]] std::expected<vcs_proto::ChangeId, LlError> edit_change(std::string_view org, std::string_view repo,
                                                                        const Revision& rev);
  [[nodiscard]] std::expected<std::pair<vcs_proto::ChangeId, vcs_proto::CommitOid>, LlError> current_change(
      std::string_view org, std::string_view repo);
  [[nodiscard]] std::expected<Revision, LlError> current_rev(std::string_view org, std::string_view repo);
  // At most `limit` changes from the current commit; 0 means all.
  [[nodiscard]] std::expected<std::vector<ChangeListEntry>, LlError> list_changes(std::string_view org, std::string_view repo,
                                                                                  std::uint64_t limit);
  [[nodiscard]] std::expected<std::vector<std::string>, LlError> list_bookmarks(std::string_view org, std::string_view repo);
  [[nodiscard]] std::expected<void, LlError> create_bookmark(std::string_view org, std::string_view repo,
                                                             std::string_view bookmark, const Revision& rev);
  // `bookmark` is a glob: "*" any run, "?" one character.
  [[nodiscard]] std::expected<void, LlError> move_bookmark(std::string_view org, std::string_view repo, std::string_view bookmark,
                                                           const Revision& rev, bool allow_backwards);
  // Roots onto `root_tree`, directories on the way to each hinted path rebound, the hinted
  // inodes evicted (recursively where flagged). Any error: the caller runs the full reset.
  [[nodiscard]] std::expected<void, LlError> selective_reset_repo_state(std::string_view org, std::string_view repo,
                                                                        const std::map<std::string, bool>& hints,
                                                                        const vcs_proto::TreeOid& root_tree);
  // Brings the inodes onto a new commit of the same change, keeping local state the commit
  // lacks. Fails (changing nothing) on a path or listing failure.
  [[nodiscard]] std::expected<void, LlError> reset_after_commit_advance(
      std::string_view org, std::string_view repo, const orvix_data::WriteBase& base,
      const std::optional<std::vector<vcs_proto::ConflictInfo>>& conflicts, const std::vector<TreeHint>& hints,
      const vcs_proto::TreeOid& root_tree);
  // The root tree of `commit`, with the listings on its way to every live inode of the
  // repository (and of every live directory) read into the tree cache: called before the gate
  // and its state lock, so that a reset onto the commit finds them there.
  [[nodiscard]] std::expected<vcs_proto::TreeOid, LlError> prefetch_reset_trees(std::string_view org, std::string_view repo,
                                                                                const vcs_proto::CommitOid& commit);
  // Roots onto `root_tree`, everything below them out, ignore rules, local-only entries and the
  // gate's records dropped; the gate's epoch advances. Always succeeds.
  [[nodiscard]] std::expected<void, LlError> reset_repo_state(std::string_view org, std::string_view repo,
                                                              const vcs_proto::TreeOid& root_tree);
  // Unlinks each candidate from its parent, then evicts it (with its staged content) when
  // nothing references it, else detaches it. Never fails.
  void evict_inode_for_reset(const std::vector<EvictCandidate>& candidates);
  // Publishes the repository's staged content, then snapshots its change.
  [[nodiscard]] std::expected<void, LlError> flush_and_snapshot(std::string_view org, std::string_view repo);
  // The mount endpoints showing the repository (by its ID when known, else by names).
  [[nodiscard]] std::vector<std::uint64_t> repo_root_inodes(std::string_view org, std::string_view repo) const;
  // Every inode below `roots`, breadth first; scaffolding walked into but not listed, other
  // repositories' mount endpoints left out with their subtrees.
  [[nodiscard]] std::vector<EvictCandidate> collect_reset_descendants(const std::vector<std::uint64_t>& roots) const;

 private:
  // Opens the repository when needed and takes its transition lock, which orders the moves of
  // its working copy.
  [[nodiscard]] std::expected<orvix_data::CheckoutTransitionGuard, LlError> open_for_transition(std::string_view org,
                                                                                                std::string_view repo);
  [[nodiscard]] std::expected<void, LlError> reset_invalidated_path(std::uint64_t root, std::string_view path, bool recursive);
  [[nodiscard]] std::vector<EvictCandidate> collect_invalidated_subtree(const EvictCandidate& candidate) const;
  // Snapshots the active change when something was published since the last snapshot, and
  // brings the inodes onto the new commit.
  [[nodiscard]] std::expected<void, LlError> snapshot_change(std::string_view org, std::string_view repo);
  // flush_and_snapshot, then the gate held for publication with nothing staged or published
  // left over: a write that arrives later waits for the guard to go.
  [[nodiscard]] std::expected<PublicationGuard, LlError> flush_snapshot_and_hold(std::string_view org, std::string_view repo);
  // The last step of every move of the working copy: full reset, new watchers, lock released.
  [[nodiscard]] std::expected<void, LlError> finish_checkout_switch(std::string_view org, std::string_view repo,
                                                                    CheckoutTransition record);
  [[nodiscard]] std::expected<std::vector<BookmarkAt>, LlError> bookmarks_at_change(std::string_view org, std::string_view repo,
                                                                                    const vcs_proto::ChangeId& change);
  // The change a checkpoint saves: the working copy's, or one made on it when the working copy is
  // at the root change (which a bookmark must then point at).
  [[nodiscard]] std::expected<vcs_proto::ChangeId, LlError> change_to_save(std::string_view org, std::string_view repo,
                                                                           const vcs_proto::ChangeId& current);
  [[nodiscard]] std::expected<vcs_proto::CommitOid, LlError> current_commit_oid(std::string_view org, std::string_view repo);
  // Moves the observed bookmarks (matched by exact name, still at `tips`) onto `next_commit`
  // in one call, after checking that the selection is exactly what was observed.
  [[nodiscard]] std::expected<void, LlError> move_observed_bookmarks(std::string_view org, std::string_view repo,
                                                                     const std::vector<BookmarkAt>& observed,
                                                                     const std::vector<vcs_proto::CommitOid>& tips,
                                                                     const vcs_proto::CommitOid& next_commit);
  struct CommitAdvanceReset;  // reset_after_commit_advance (reset.cpp)
};

}  // namespace orvixfs_core::orvix_ll
