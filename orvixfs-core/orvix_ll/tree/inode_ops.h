#pragma once
// InodeOps: the inode table's face to the other families: counted references, records and their
// eviction, side content, child links and structural moves (structure.cpp), and where an inode
// lies: its repository, its path, the ignore rules above it (paths.cpp).

#include "orvixfs-core/orvix_ll/core_parts.h"

namespace orvixfs_core::orvix_ll {

class InodeOps : public CoreFamily {
 public:
  using CoreFamily::CoreFamily;

  // A counted reference to the root, inside the span "root".
  [[nodiscard]] InodeRef root();
  // Counts a reference when the record exists; never fails.
  [[nodiscard]] InodeRef acquire_inode(std::uint64_t addr);
  // A reference already counted on the record of `incarnation` (the caller counted it in the
  // step that found the record live).
  [[nodiscard]] InodeRef counted_ref(std::uint64_t addr, std::uint64_t incarnation);
  // A reference to `addr` that counts nothing: for a walk that starts from a pinned record
  // another reference keeps anyway. Dropping it releases nothing.
  [[nodiscard]] static InodeRef uncounted_ref(std::uint64_t addr) { return InodeRef({}, addr, false); }
  // Inserts `record` under its attr.addr when no record is there; false otherwise.
  [[nodiscard]] bool insert_inode(InodeRecord record);
  // A copy of the record's fields; none when absent.
  [[nodiscard]] std::optional<InodeSnapshot> inode_snapshot(std::uint64_t addr) const;
  // Records of tracked inodes stay in the table after their last reference, at most `limit` of
  // them (the oldest leave first); 0 (the default) evicts at the last reference. Lowering it
  // evicts the excess.
  void set_kept_record_limit(std::size_t limit);
  // Runs `fn(InodeRecord&)` under the exclusive entry of the record; false when absent.
  template <class F>
  bool update_inode(std::uint64_t addr, F&& fn);
  // Fails with OutsideRepoInterior (the inode without a mount) or CrossDevice.
  [[nodiscard]] std::expected<void, LlError> ensure_same_mount(std::uint64_t source, std::uint64_t target) const;
  // True for scaffolding that holds nothing but layout nodes: every scaffolding directory but one
  // directly below a read-write mount endpoint.
  [[nodiscard]] bool is_layout_only(std::uint64_t addr) const;
  // The number of (parent, name), assigned on first use from next_addr and stable afterwards.
  [[nodiscard]] std::uint64_t child_addr(std::uint64_t parent, std::string_view name);
  // The live, attached inode behind a name.
  [[nodiscard]] std::optional<std::pair<std::uint64_t, InodeAttr>> existing_child(std::uint64_t parent,
                                                                                  std::string_view name) const;
  // Fails with LayoutBusy when the name is a node of the layout.
  [[nodiscard]] std::expected<void, LlError> check_layout_busy(std::uint64_t parent, std::string_view name) const;
  // Points between the steps of move_child where other tasks may interfere; tests run code
  // there to interfere deterministically.
  using MoveStep = InodeTable::MoveStep;
  [[nodiscard]] std::expected<std::pair<std::string, std::string>, LlError> resolve_org_repo(std::uint64_t addr) const;
  [[nodiscard]] std::shared_ptr<const MountRecord> inode_mount(std::uint64_t addr) const;
  [[nodiscard]] std::optional<std::string> inode_repo(std::uint64_t addr) const;
  [[nodiscard]] std::optional<std::string> inode_org(std::uint64_t addr) const;
  // Fails with Data(ReadOnly) when the inode's repository is in the read-only set.
  [[nodiscard]] std::expected<void, LlError> ensure_writable(std::uint64_t addr) const;
  void set_kernel_cache_hook(std::shared_ptr<KernelCacheInvalidator> hook);
  // The hook set last; none before.
  [[nodiscard]] std::shared_ptr<KernelCacheInvalidator> kernel_cache_hook() const { return *kernel_cache_hook_.lock(); }
  // The inode side map: content of inodes backed by Synthetic, kept per incarnation so that the
  // eviction of an earlier inode under the same number never drops a later one's content.
  // Setting stores it for the record standing under `addr` now; false when there is none.
  [[nodiscard]] bool set_side_content(std::uint64_t addr, std::vector<std::uint8_t> content);
  // The content of the record standing under `addr` now, or of one incarnation.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> side_content(std::uint64_t addr) const;
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> side_content(std::uint64_t addr, std::uint64_t incarnation) const;
  // "itable lookup failed on active inode" when the record is missing.
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, LlError> repo_root_of(
      std::uint64_t addr, std::source_location loc = std::source_location::current()) const;
  // Puts a layout inode into the table, pinned, and records its role; the attributes of the
  // record in the table afterwards.
  InodeAttr install_layout_inode(InodeRecord record, LayoutNode node);
  // Moves (sp, sn) to (dp, dn); Stale {the source's number} when another task interfered (a
  // concurrent move of the same inode included), with the source binding and the record
  // restored. The inode the destination name bound before is
  // detached only once the move is in place.
  [[nodiscard]] std::expected<void, LlError> move_child(std::uint64_t source_parent, std::string_view source_name,
                                                        std::uint64_t dest_parent, std::string_view dest_name);
  void set_move_step_hook(std::function<void(MoveStep)> hook) { move_step_hook_ = std::move(hook); }
  // Unbinds a removed file or symlink and detaches its open files.
  void remove_child(std::optional<std::uint64_t> expected, std::uint64_t parent, std::string_view name);
  // Unbinds a removed directory and every name below it; releases its record at once when
  // nothing refers to it.
  void remove_child_dir(std::optional<std::uint64_t> expected, std::uint64_t parent, std::string_view name);
  [[nodiscard]] std::expected<RepoLocation, LlError> resolve_repo_location(std::uint64_t addr) const;
  [[nodiscard]] std::expected<std::string, LlError> inode_repo_path(std::uint64_t addr) const;
  // The location of a live repository inode; nothing otherwise (a failed walk is logged).
  [[nodiscard]] std::optional<RepoLocation> repo_relative_path(std::uint64_t addr) const;
  // Stamps the record's second timestamp with the current time; an absent record is left alone.
  void touch_inode(std::uint64_t addr);
  // Loads the ignore rules of the directory and of every directory above it up to the
  // repository root, before a name in it is decided on. A failed tree listing or ignore-file
  // read, or a tree-backed directory without a data layer, is returned: an ignored name must
  // never be decided on without its rules.
  [[nodiscard]] std::expected<void, LlError> ensure_parent_ignores(std::string_view org, std::string_view repo,
                                                                   std::string_view parent_path, const InodeRef& parent);
  // UnsupportedEntry when the service's tree behind directory `parent` holds `name` (any name
  // when none is given) as an entry that listings leave out: such a name is never created,
  // written, moved or removed from here.
  [[nodiscard]] std::expected<void, LlError> refuse_hidden_entry(const InodeRef& parent, std::optional<std::string_view> name);
  // Forgets the cached ignore rules at and below `dir_path`: after a directory moved or went,
  // or an ignore file in it changed.
  void forget_ignore_rules(std::string_view org, std::string_view repo, std::string_view dir_path);
  // Evicts every kept record that nothing references.
  void drop_kept_records();
  // The repository-relative path and mount record of a repository inode.
  [[nodiscard]] std::expected<std::pair<std::string, std::shared_ptr<const MountRecord>>, LlError> walk_to_repo_root(
      std::uint64_t addr) const;
  // Probes directory `dir` with its ignore files as the local view shows them: a file with an
  // inode is read as it is here (staged, published or local-only content), one whose removal
  // the service acknowledged is left out, the others are the listing's.
  [[nodiscard]] std::expected<void, LlError> probe_dir_ignores(std::string_view org, std::string_view repo, std::uint64_t dir,
                                                               std::string_view dir_path,
                                                               std::span<const vcs_proto::TreeItem> entries)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // forget_ignore_rules of the directory holding `path` when `path` names an ignore file.
  void ignore_file_changed(std::string_view org, std::string_view repo, std::string_view path);
  // ignore_file_changed for the inode's path, after its content changed.
  void ignore_content_changed(std::uint64_t addr);
  // The live, attached inode bound under (parent, name), with a reference counted in the same
  // step that finds its record live; none otherwise.
  [[nodiscard]] std::optional<LookupReply> live_child(std::uint64_t parent, std::string_view name);
  // Dropping an InodeRef that was counted on the record of `incarnation`. A record of another
  // incarnation under the same number (the counted one was removed meanwhile) is not touched.
  void release_inode(std::uint64_t addr, std::uint64_t incarnation);
  // Side map, conflict cache and write-ahead-log entries of a removed record.
  void drop_inode_leftovers(std::uint64_t addr, const std::shared_ptr<InodeShared>& shared, bool with_wal);

 private:
  // One directory of ensure_parent_ignores: its listing (none without a tree) and its local
  // ignore files; nothing when it was probed already.
  [[nodiscard]] std::expected<void, LlError> ensure_dir_ignores(std::string_view org, std::string_view repo,
                                                                std::string_view dir_path, std::uint64_t dir);
  // The whole content of a file inode as a read sees it.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, LlError> read_inode_content(std::uint64_t addr);
  // What else belongs to records that left the table, dropped with every table lock free.
  void drop_evicted(std::vector<InodeTable::Evicted> evicted);
  // Evicts a kept record that left the tree at once when nothing references it.
  void evict_if_unreferenced(std::uint64_t addr);
  // Held only to copy or replace the pointer.
  mutable orvix::platform::Mutex<std::shared_ptr<KernelCacheInvalidator>> kernel_cache_hook_;
  std::function<void(MoveStep)> move_step_hook_;  // set before use, never while moves run
};

template <class F>
bool InodeOps::update_inode(std::uint64_t addr, F&& fn) {
  return parts_.inodes.entry(addr, [&](InodeTable::Entry& entry) {
    if (entry.vacant()) {
      return false;
    }
    fn(entry.value());
    return true;
  });
}

}  // namespace orvixfs_core::orvix_ll
