#pragma once
// LookupOps: lookup and attributes, a detached inode's backing brought up to date (lookup.cpp),
// directory listings and the directories a reset kept local (readdir.cpp), realisation of the
// layout (layout.cpp), and the path layer's whole-path shortcuts (direct_read.cpp,
// parent_chain.cpp).

#include "orvixfs-core/orvix_ll/core_parts.h"

namespace orvixfs_core::orvix_ll {

class LookupOps : public CoreFamily {
 public:
  using CoreFamily::CoreFamily;

  // The role of a realised layout inode (lookup.cpp).
  enum class LayoutRole : std::uint8_t;

  // Whether the file's write-ahead-log entry exists and holds no unpublished change (as the
  // clean entry that keeps local content a rule no longer ignores, lookup.cpp).
  [[nodiscard]] bool has_clean_log_entry(std::uint64_t addr) const;
  // Notes that a reset kept `name` below `parent` as a local directory (one the new commit lacks
  // that still holds local state), so that listings of `parent` show it.
  void note_local_directory(std::uint64_t parent, std::string_view name);
  // The noted names below `parent` whose live child is still a local directory; the others are
  // forgotten.
  [[nodiscard]] std::vector<std::string> local_directories(std::uint64_t parent);
  // The child `name` of directory `parent`, inside the span "lookup". Errors: PathNotFound,
  // Stale (transient: the parent left the tree, or publications kept overlapping), Data, the
  // realisation's errors, internal faults for non-directory parents.
  [[nodiscard]] std::expected<LookupReply, LlError> lookup(const InodeRef& parent, std::string_view name);
  // The attributes of a live inode, inside the span "getattr"; corrects the size of an unbound
  // ignored file and of a conflicted file.
  [[nodiscard]] std::expected<InodeAttr, LlError> getattr(const InodeRef& inode);
  // Test points of realize_mount_endpoint (none set: nothing runs).
  enum class RealizeStep : std::uint8_t { Opened };
  using RealizeStepHook = std::function<void(RealizeStep, std::string_view name)>;
  // The whole directory, taken under its repository's publication gate and retaken when a
  // publication step ran meanwhile (at most kListingAttempts times, then Stale), inside the span
  // "opendir". Sources: the tree, then local-only entries, then acknowledged publications, then
  // the layout; sorted bytewise.
  // `Names` leaves 0 for the address of an entry that has none yet, instead of assigning one.
  enum class ListingDetail : std::uint8_t { Full, Names };
  [[nodiscard]] std::expected<DirHandle, LlError> opendir(const InodeRef& dir, ListingDetail detail = ListingDetail::Full);
  // The entries opendir's handle would hold, without a handle (the same span and checks).
  [[nodiscard]] std::expected<std::vector<DirEntry>, LlError> list_dir(const InodeRef& dir,
                                                                       ListingDetail detail = ListingDetail::Full);
  // A copy of the handle's entries, inside the span "readdir".
  [[nodiscard]] std::vector<DirEntry> readdir(const DirHandle& handle) const;
  static constexpr int kListingAttempts = 16;
  // The committed bytes of the file at `names` (a path's components from the root) straight
  // from the service; none when the path is no file inside a repository, the repository holds
  // local file content, or a publication or local change straddled the read. `hook` runs after
  // the service calls, before that check (tests interfere there).
  [[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, LlError> direct_read(
      std::span<const std::string> names, const std::function<void()>& hook = {});
  // Learns the ancestors of the path at `names` that the table lacks with one batch stat, when
  // nothing about the chain is unusual: the mount endpoint and the learned directories,
  // referenced; none when nothing was learned. Errors: a failed batch stat (Data). A batch stat
  // without an answer is never taken as "missing".
  [[nodiscard]] std::expected<std::vector<InodeRef>, LlError> prime_parent_chain(std::span<const std::string> names)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The time recorded for the repository, else now.
  [[nodiscard]] Timestamp repo_time(std::string_view org, std::string_view repo) const;
  // Gives a detached inode the backing of the current tree's entry at its path again.
  [[nodiscard]] std::expected<void, LlError> resolve_open_backing(std::uint64_t ino);
  // Realises every layout node, parents first (the top level concurrently when safe).
  [[nodiscard]] std::expected<void, LlError> init_layout();
  // Called between a listing's tree and its check under the state lock (tests interfere there).
  void set_listing_hook(std::function<void()> hook) { listing_hook_ = std::move(hook); }
  // Whether a file of the repository may read otherwise than the service's checkout shows it:
  // acknowledged publications, staged content in the write-ahead log, or a file or link that
  // lives in the ephemeral heap. Directories of the heap do not count.
  [[nodiscard]] bool has_local_file_content(std::string_view org, std::string_view repo);
  // The backing to resolve a directory's children against: for scaffolding inside a mount, the
  // repository's current tree at its path (or a local directory); else `backing` unchanged.
  [[nodiscard]] std::expected<InodeBacking, LlError> refresh_stale_directory(std::uint64_t ino, InodeBacking backing);
  void set_realize_step_hook(RealizeStepHook hook) { realize_step_hook_ = std::move(hook); }
  // The length a conflicted file reports: its staged content's size when it has some, else its
  // conflict text's (built and cached), stored as the record's size. Stale when the inode left
  // the table meanwhile.
  [[nodiscard]] std::expected<std::uint64_t, LlError> conflict_view_size(std::uint64_t ino, const ConflictedObject& conflict);
  // The local node of an ignored file, found by path and bound into its record.
  [[nodiscard]] std::shared_ptr<EphemeralNode> ephemeral_node_for(std::uint64_t ino);
  // Opens (or reopens) the repository of a mount endpoint under its transition guard.
  [[nodiscard]] std::expected<std::pair<orvix_data::OpenedRepo, bool>, LlError> open_mount_repo(
      const layout::MountRecord& record, const orvix_data::CheckoutTransitionGuard& guard);

 private:
  // The body of lookup; without `realize_layout` no layout node is realised.
  [[nodiscard]] std::expected<LookupReply, LlError> lookup_inner(const InodeRef& parent, std::string_view name,
                                                                 bool realize_layout);
  // The tree at `path` below the mount endpoint `root`; none when the path leads to no tree.
  [[nodiscard]] std::expected<std::optional<vcs_proto::TreeOid>, LlError> reload_directory_listing(std::uint64_t root,
                                                                                                   std::string_view path);
  [[nodiscard]] std::expected<InodeAttr, LlError> ensure_layout_realized(std::uint64_t parent, std::string_view name,
                                                                         const layout::NodeKey& key,
                                                                         const layout::LayoutChildKind& kind);
  [[nodiscard]] std::expected<InodeAttr, LlError> realize_layout_scaffolding(std::uint64_t parent, std::string_view name,
                                                                             const layout::NodeKey& key)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<InodeAttr, LlError> realize_mount_endpoint(std::uint64_t parent, std::string_view name,
                                                                         const layout::NodeKey& key, std::uint32_t mount);
  // Realises one child of `parent`: its inode number and key.
  [[nodiscard]] std::expected<std::pair<std::uint64_t, layout::NodeKey>, LlError> realize_layout_child(
      std::uint64_t parent, const layout::LayoutChild& child);
  [[nodiscard]] LayoutRole layout_role(std::uint64_t addr) const;
  // The layout inode of `name` under a layout parent (realised when `realize_layout`); none
  // when the name is no layout node's.
  [[nodiscard]] std::optional<std::expected<LookupReply, LlError>> lookup_layout_child(std::uint64_t parent,
                                                                                       std::string_view name, LayoutRole role,
                                                                                       bool realize_layout);
  // Whether `parent` holds nothing but layout nodes: the root, and scaffolding that is_layout_only.
  [[nodiscard]] bool holds_only_layout(std::uint64_t parent, LayoutRole role) const;
  // The live child of a live parent, found under the gate of the parent's repository root (the
  // mount its record names) while no step is active; none otherwise.
  [[nodiscard]] std::optional<LookupReply> live_child_when_idle(std::uint64_t parent, std::string_view name);
  // resolve_open_backing (lookup.cpp). The swap, under the gate: a new incarnation, the
  // entry's attributes and `backing` into the detached record that `binding` still names
  // (nothing when it names another now); Stale when a reset retired the record or it was
  // evicted. References counted before the swap still release against the record.
  [[nodiscard]] std::expected<void, LlError> reattach_record(std::uint64_t ino, const ChildKey& binding,
                                                             const vcs_proto::TreeItem& entry, InodeBacking backing);
  // `gate` is the directory's repository's (nullptr outside a repository), `token` the admission
  // the tree was read after; none when a publication step or a change of the directory itself
  // came between the tree and the state lock.
  [[nodiscard]] std::expected<std::optional<std::vector<DirEntry>>, LlError> collect_listing(std::uint64_t dir,
                                                                                             PublicationGate* gate,
                                                                                             std::uint64_t token,
                                                                                             ListingDetail detail);
  // The layout children of `dir` (their views point into the layout tree).
  [[nodiscard]] std::vector<layout::LayoutChild> layout_children_of(std::uint64_t dir) const;
  struct ChildLookup;  // one attempt below a repository directory
  struct ParentChain;  // prime_parent_chain (parent_chain.cpp)
  struct RepoListing;  // collect_listing inside a repository (readdir.cpp)
  // Directories kept local by a reset, by parent (a hint: each is checked when listed). Held only
  // for the map's change or copy, before any record's shard lock.
  orvix::platform::Mutex<std::map<std::uint64_t, std::set<std::string, std::less<>>>> local_dirs_;
  std::atomic<std::size_t> local_dir_parents_{0};
  std::function<void()> listing_hook_;  // set before use
  RealizeStepHook realize_step_hook_;
};

}  // namespace orvixfs_core::orvix_ll
