#pragma once
// OrvixLL: the core object of one file system, shared by the JavaScript object and its tasks.
//
// There is no lock over the whole object. Each map below is sharded, each shard under its own
// read-write lock; every step holds at most one shard lock, only for the step, and never across a
// wait. The only lock held across waits is an inode's InodeShared::open_lock (registering a handle,
// detaching). See ARCHITECTURE.md, "Inode core".

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "orvixfs-core/layout/layout_tree.h"
#include "orvixfs-core/orvix_ll/staging/sweeper.h"
#include "orvixfs-core/orvix_ll/inode/conflict_cache.h"
#include "orvixfs-core/orvix_ll/handles/dir_handle.h"
#include "orvixfs-core/orvix_ll/inode/file_wal_key.h"
#include "orvixfs-core/orvix_ll/inode/inode_record.h"
#include "orvixfs-core/orvix_ll/inode/inode_ref.h"
#include "orvixfs-core/orvix_ll/inode/layout_index.h"
#include "orvixfs-core/orvix_ll/inode/layout_node.h"
#include "orvixfs-core/orvix_ll/parts/layout_state.h"
#include "orvixfs-core/orvix_ll/inode/ll_error.h"
#include "orvixfs-core/orvix_ll/handles/open_flags.h"
#include "orvixfs-core/orvix_ll/handles/open_handle.h"
#include "orvixfs-core/orvix_ll/sync/realtime.h"
#include "orvixfs-core/orvix_ll/sync/realtime_state.h"
#include "orvixfs-core/orvix_ll/inode/repo_location.h"
#include "orvixfs-core/orvix_ll/parts/repo_gates.h"
#include "orvixfs-core/orvix_ll/parts/inode_table.h"
#include "orvixfs-core/orvix_ll/sync/startup.h"
#include "orvixfs-core/runtime_options.h"
#include "platform/channels/broadcast.h"
#include "orvixfs-core/orvix_ll/staging/sweeper.h"
#include "orvixfs-core/orvix_ll/staging/staged_write.h"
#include "orvixfs-core/orvix_ll/staging/stored_state.h"
#include "orvixfs-core/orvix_data/repo_state.h"
#include "orvixfs-core/orvix_data/write_base.h"
#include "orvix-dev/client/errors/revision_selector.h"
#include "vcs-proto/replies/history_replies.h"
#include "vcs-proto/replies/tree_item.h"
#include "platform/sync/fifo_mutex.h"
#include "platform/tracing.h"
#include "platform/sync/mutex.h"
#include "platform/sync/once_cell.h"
#include "platform/sync/plain_mutex.h"
#include "platform/sync/rw_lock.h"
#include "platform/sync/sharded_map.h"

namespace orvixfs_core::prefetch {
class Prefetcher;
}  // namespace orvixfs_core::prefetch

namespace orvixfs_core {
namespace orvix_data {
class OrvixData;
struct OpenedRepo;
struct CheckoutTransitionGuard;
struct CheckoutRecord;
class RepoState;
namespace cache {
class CacheBundle;
}
}  // namespace orvix_data
}  // namespace orvixfs_core
namespace orvix::platform {
class TaskPool;
}

namespace orvixfs_core::orvix_ll {

class FileWal;
struct WalUndo;
enum class WalRollBack : std::uint8_t;
class KernelCacheInvalidator;
class WalError;
class Overlay;
class PublicationGate;
class PublicationGuard;
class RepoGuard;

// Unreferenced records of tracked inodes the path layer has the table keep: a warm lookup of a
// file answers from its record instead of listing the directory and making the record again.
inline constexpr std::size_t kKeptRecords = 4096;

// What the core is built from (the rest of construction belongs to start-up).
struct CoreOptions {
  std::shared_ptr<orvix_data::OrvixData> data;
  std::shared_ptr<Overlay> overlay;  // conflict views of detached conflicted files
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::shared_ptr<EphemeralHeap> ephemeral;          // local-only entries; none: no local entries
  std::shared_ptr<prefetch::Prefetcher> prefetcher;  // none: prefetch off
};

// One invalidated path, as the change channel carries it to watchers.
using Invalidation = WatchEvent;

// One inode a reset takes out of the tree: its name in its parent, its number, its parent.
struct EvictCandidate {
  std::string name;
  std::uint64_t ino = 0;
  std::uint64_t parent = 0;
  bool operator==(const EvictCandidate&) const = default;
};

// (repository-relative directory path, its tree) known for a new commit.
using TreeHint = std::pair<std::string, vcs_proto::TreeOid>;

// What a move of the working copy hands to finish_checkout_switch: the repository state, the
// checkout's write lock when the data layer still holds it (readers of the checkout wait until
// the switch is finished), the new change and checkout, and the root tree to show.
struct CheckoutTransition {
  std::shared_ptr<orvix_data::RepoState> state;
  std::optional<orvix_data::CheckoutWriteGuard> checkout_lock;
  vcs_proto::ChangeId change_id;
  orvix_data::CheckoutState checkout;
  vcs_proto::TreeOid root_tree_oid;
};

// A revision of a repository: a bookmark, a change, or the empty root.
using Revision = orvix_dev::client::RevisionSelector;
// The revision that a parsed bookmark or change-ID text names.
[[nodiscard]] Revision to_rev(const layout::RevisionSpec& spec);

// A bookmark (name without "refs/heads/") and the commit it points at.
struct BookmarkAt {
  std::string name;
  vcs_proto::CommitOid target;
};

// One change of a listing: its ID in reverse hex and its commit in lower-case hex.
struct ChangeListEntry {
  std::string change_id;
  std::string commit_oid;
};

// A looked-up child: the caller's counted reference and the attributes at the end of the lookup.
struct LookupReply {
  InodeRef inode;
  InodeAttr attr;
};

// A copy of an inode record's fields for readers outside the core.
struct InodeSnapshot {
  InodeAttr attr;
  std::optional<std::uint64_t> repo_root;
  std::string name;
  InodeBacking backing;
  std::shared_ptr<InodeShared> shared;
  std::uint64_t refcount = 0;
  bool read_only = false;
  bool detached = false;
  bool pinned = false;
};

class OrvixLL : public std::enable_shared_from_this<OrvixLL>, public InodeCounts {
 public:
  // The core with its root (addr 1: a directory, mode 0o755, empty name, no parent, Synthetic,
  // pinned) in the inode table; next_addr stands at 2 afterwards.
  [[nodiscard]] static std::expected<std::shared_ptr<OrvixLL>, LlError> new_core(CoreOptions options);

  ~OrvixLL() override;
  OrvixLL(const OrvixLL&) = delete;
  OrvixLL& operator=(const OrvixLL&) = delete;

  // ---- Inode table (inode_table.cpp) ----

  // The records, references, kept records and child links.
  [[nodiscard]] InodeTable& inodes() { return inodes_; }
  [[nodiscard]] const InodeTable& inodes() const { return inodes_; }

  // A counted reference to the root, inside the span "root".
  [[nodiscard]] InodeRef root();
  // Counts a reference when the record exists; never fails.
  [[nodiscard]] InodeRef acquire_inode(std::uint64_t addr) override;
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

  [[nodiscard]] const std::shared_ptr<orvix_data::OrvixData>& data() const { return data_; }

  // Whether the file's write-ahead-log entry exists and holds no unpublished change (as the
  // clean entry that keeps local content a rule no longer ignores, lookup.cpp).
  [[nodiscard]] bool has_clean_log_entry(std::uint64_t addr) const;

  // ---- Directories kept local (readdir.cpp) ----

  // Notes that a reset kept `name` below `parent` as a local directory (one the new commit lacks
  // that still holds local state), so that listings of `parent` show it.
  void note_local_directory(std::uint64_t parent, std::string_view name);
  // The noted names below `parent` whose live child is still a local directory; the others are
  // forgotten.
  [[nodiscard]] std::vector<std::string> local_directories(std::uint64_t parent);

  // ---- Child links (structure.cpp) ----

  // The number of (parent, name), assigned on first use from next_addr and stable afterwards.
  [[nodiscard]] std::uint64_t child_addr(std::uint64_t parent, std::string_view name);
  // The live, attached inode behind a name.
  [[nodiscard]] std::optional<std::pair<std::uint64_t, InodeAttr>> existing_child(std::uint64_t parent,
                                                                                  std::string_view name) const;
  // Fails with LayoutBusy when the name is a node of the layout.
  [[nodiscard]] std::expected<void, LlError> check_layout_busy(std::uint64_t parent, std::string_view name) const;

  // ---- Structural mutations (structure.cpp) ----

  // Points between the steps of move_child where other tasks may interfere; tests run code
  // there to interfere deterministically.
  using MoveStep = InodeTable::MoveStep;

  // ---- Repository locations (paths.cpp) ----

  [[nodiscard]] std::expected<std::pair<std::string, std::string>, LlError> resolve_org_repo(std::uint64_t addr) const;

  // ---- Handles and write-ahead-log keys (handles.cpp) ----

  // "itable lookup failed on active inode" when the record is missing.
  [[nodiscard]] std::expected<FileWalKey, LlError> file_wal_key(std::uint64_t addr,
                                                                std::source_location loc = std::source_location::current()) const;

  // ---- Publication gates, repository locks and numbers (repo_gates.h) ----

  // The per-repository gates, locks, numbers and times.
  [[nodiscard]] RepoGates& gates() { return gates_; }
  [[nodiscard]] const RepoGates& gates() const { return gates_; }

  // ---- Flushing staged content (flush.cpp, publish.cpp) ----

  // Publishes the file's staged content now, inside the span "flush_file": the flush of an open
  // file, the call that publishes what its writes staged. Outcomes as write_staged's
  // (staging/staged_write.h): a refusal as stale publishes the content again on the refreshed
  // change; an answer that says nothing of the bytes, or stale refusals outlasting the attempts,
  // fail with KeptStaged and leave them staged; any other failure takes back what the flush was
  // publishing, unless the file was written again meanwhile: the file reads as the service holds
  // it, and a file that was never published goes locally (take_back_flush).
  // Errors: "itable lookup failed on active inode", the log's faults, the publication's errors.
  [[nodiscard]] std::expected<void, LlError> flush_file(const InodeRef& inode);
  static constexpr int kFlushAttempts = 4;
  [[nodiscard]] std::expected<void, LlError> flush_file_wal(const FileWalKey& key);

  // ---- One write of a file (staging/staged_write.cpp) ----

  // Stages `data` in the file's log entry and publishes it, one whole-file write or append of
  // the file at a time (from the staging to the end of the publication): the outcomes of
  // staging/staged_write.h. `created` when the caller's own call made the file. An append of no
  // data stages nothing and publishes only a file the call created. Errors: those of
  // replace_content and append (Stale when the file left the tree before its bytes were
  // staged: the caller resolves its path again), the publication's, KeptStaged.
  [[nodiscard]] std::expected<void, LlError> write_staged(const InodeRef& file, bool created, StagedWriteKind kind,
                                                          std::span<const std::uint8_t> data);
  static constexpr int kWriteAttempts = 4;
  // Takes a file that was never published out of the local tree, by its own inode: its log
  // entry, its pending local entry and its binding. Nothing is sent; a name that binds another
  // inode now is left alone. Nothing happens for a published file.
  void drop_unpublished(const FileWalKey& key);

  // Runs each sweep of the background publisher inside the span that `make` returns (none when
  // it returns a none span). Set by the binding while a log callback is registered.
  void set_background_span(std::function<orvix::platform::tracing::Span()> make);
  [[nodiscard]] orvix::platform::tracing::Span background_span() const;
  // Logs an ERROR naming the files whose staged content was never published (at the end of the
  // file system: the binding's finaliser, and the destruction).
  void report_unpublished_on_drop();

  // ---- Staging in the write-ahead log (wal_staging.cpp) ----

  // A log entry's seed read ahead of the locks: for this key, while the inode has this backing.
  struct SeedContent {
    FileWalKey key;
    InodeBacking backing;
    std::vector<std::uint8_t> bytes;
  };

  // ---- Lookup, attributes, open backing, lazy directory refresh (lookup.cpp) ----

  // The child `name` of directory `parent`, inside the span "lookup". Errors: PathNotFound,
  // Stale (transient: the parent left the tree, or publications kept overlapping), Data, the
  // realisation's errors, internal faults for non-directory parents.
  [[nodiscard]] std::expected<LookupReply, LlError> lookup(const InodeRef& parent, std::string_view name);
  // The attributes of a live inode, inside the span "getattr"; corrects the size of an unbound
  // ignored file and of a conflicted file.
  [[nodiscard]] std::expected<InodeAttr, LlError> getattr(const InodeRef& inode);

  // ---- Layout realisation (layout.cpp) ----

  // The layout trees, the layout index and the roles of realised layout inodes.
  [[nodiscard]] LayoutState& layout() { return layout_; }
  [[nodiscard]] const LayoutState& layout() const { return layout_; }
  // Test points of realize_mount_endpoint (none set: nothing runs).
  enum class RealizeStep : std::uint8_t { Opened };
  using RealizeStepHook = std::function<void(RealizeStep, std::string_view name)>;

  // ---- Construction (init.cpp) ----

  // The file system of `options`: the root, the data layer with its caches, the resolved layout,
  // scratch heaps, the write-ahead log and its sweeper, and the realised layout. Inside the span
  // "new_with_runtime_options".
  [[nodiscard]] static std::expected<std::shared_ptr<OrvixLL>, LlError> new_with_runtime_options(
      RuntimeOptions options, TaskSpawner spawner, std::shared_ptr<InodeObserver> observer, RealizeStepHook realize_hook = {});
  [[nodiscard]] const std::shared_ptr<EphemeralHeap>& ephemeral_heap() const { return ephemeral_; }
  // The change channel; subscribers get the invalidations sent afterwards.
  [[nodiscard]] orvix::platform::broadcast::Receiver<Invalidation> watch_changes() const { return realtime_.subscribe(); }

  // ---- Realtime synchronisation (realtime.cpp) ----

  [[nodiscard]] std::optional<RealtimeWatchInfo> realtime_watch_info(std::string_view org, std::string_view repo) const;

  // ---- Version-control operations (vcs.cpp) ----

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

  // ---- Read I/O: open, read, readlink (io.cpp); listing (readdir.cpp) ----

  // A handle on a file inode, inside the span "open" (fields flags, ino): brings a detached
  // inode's backing up to date and makes sure a conflicted file's view can be built. Errors:
  // Stale (the inode left the table), IsDirectory, the open backing's and conflict view's errors.
  [[nodiscard]] std::expected<OpenHandle, LlError> open(const InodeRef& inode, OpenFlags flags);
  // At most `size` bytes at `offset` through the handle, inside the span "read" (fields offset,
  // size, fh): staged content first, then the local node, side content, conflict view or blob;
  // a detached file answers from its frozen snapshot. A size of 0 or an offset at or past the
  // end gives no bytes.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, LlError> read(const OpenHandle& handle, std::uint64_t offset,
                                                                       std::uint32_t size);
  // The blob the handle's reads were cut from, when the handle keeps one (the blob cache cannot)
  // of `size` bytes: moved out of the handle, or copied while another reader holds it too. The
  // handle's later reads of the blob download it again.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> take_kept_blob(const OpenHandle& handle, std::uint64_t size);
  // The target of a symbolic link as stored, inside the span "readlink". InvalidArgument
  // "inode is not a symlink" for files and directories.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, LlError> readlink(const InodeRef& inode);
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

  // ---- Writes, truncation and the mutations create and mkdir (mutate.cpp, write.cpp) ----

  // A created file: its attributes, a reference on it and an open handle.
  struct CreateReply {
    InodeAttr attr;
    InodeRef inode;
    OpenHandle handle;
  };
  // A new regular file `name` under `parent` (0o755 when `mode` has an execute bit, else 0o644),
  // opened, inside the span "create". Ignored paths get a local node; tracked ones a pending
  // inode with an empty dirty log entry, published by the next flush. A file the table already
  // holds under the name is returned with its content. Errors: those of MutationFrame::enter,
  // Posix(EEXIST) for a local directory or link under the name, Posix(EISDIR)/Posix(EEXIST) for
  // a directory or link the table binds to it, Fault (heap, log, vanished records).
  [[nodiscard]] std::expected<CreateReply, LlError> create(const InodeRef& parent, std::string_view name, std::uint32_t mode);
  // A new directory (permission bits mode & 0o7777), inside the span "mkdir"; local state only.
  // Errors: those of MutationFrame::enter, Posix(EEXIST) for a local file or link under the
  // name or a file or link the table binds to it, Fault.
  [[nodiscard]] std::expected<LookupReply, LlError> mkdir(const InodeRef& parent, std::string_view name, std::uint32_t mode);

  // Writes `data` at `offset`, inside the span "write"; the count and the file's log key.
  // Errors: InvalidArgument "write request exceeds u32", Stale (a publication ran since
  // admission, or the inode was detached or evicted), Data ("repo is read-only"), Fault.
  [[nodiscard]] std::expected<std::pair<std::uint32_t, FileWalKey>, LlError> write(const InodeRef& inode, std::uint64_t offset,
                                                                                   std::span<const std::uint8_t> data);
  // Writes `data` at the end of the content as it stands under the repository lock (concurrent
  // appends never overwrite each other). Errors as write. `undo`, when given, is set to what a
  // change staged in the log replaced (left unset for content kept in a local node).
  [[nodiscard]] std::expected<std::pair<std::uint32_t, FileWalKey>, LlError> append(const InodeRef& inode,
                                                                                    std::span<const std::uint8_t> data,
                                                                                    std::optional<WalUndo>* undo = nullptr);
  // Replaces the whole content with `data` in one step: no reader or flush ever sees the file
  // emptied in between. Errors and `undo` as append.
  [[nodiscard]] std::expected<FileWalKey, LlError> replace_content(const InodeRef& inode, std::span<const std::uint8_t> data,
                                                                   std::optional<WalUndo>* undo = nullptr);
  // Takes back a change of append or replace_content whose publication failed (FileWal::
  // roll_back), the file's size with it.
  [[nodiscard]] WalRollBack roll_back_write(WalUndo undo);
  // An ignored file's blob that a truncation read before taking the locks.
  struct FetchedBlob {
    vcs_proto::BlobOid oid;
    std::vector<std::uint8_t> bytes;
  };

  // What a setattr through an open handle may change; the times go on to the setattr body.
  struct HandleSetattr {
    std::optional<std::uint64_t> length;
    std::optional<std::uint32_t> mode;
    std::optional<Timestamp> atime;
    std::optional<Timestamp> mtime;
  };

  // ---- Namespace and metadata mutations (namespace_mutations.cpp, xattr.cpp) ----

  // A symbolic link to `target`: published at once (tracked), or local when ignored. EEXIST
  // when anything holds the name.
  [[nodiscard]] std::expected<LookupReply, LlError> symlink(const InodeRef& parent, std::string_view name,
                                                            std::string_view target);
  // Removes an empty directory: locally when it exists only locally, else by one published
  // delete. NotEmpty, Posix(ENOTDIR), PathNotFound.
  [[nodiscard]] std::expected<void, LlError> rmdir(const InodeRef& parent, std::string_view name);
  // Removes a file or link: PathNotFound for a missing name, Posix(EISDIR) for a directory.
  [[nodiscard]] std::expected<void, LlError> unlink(const InodeRef& parent, std::string_view name);
  // Moves an entry within one mount. Posix: EINVAL for a directory into its own subtree,
  // ENOTEMPTY over a non-empty directory, EISDIR / ENOTDIR over an entry of the other kind.
  // The same name onto itself changes nothing.
  [[nodiscard]] std::expected<void, LlError> rename(const InodeRef& old_parent, std::string_view old_name,
                                                    const InodeRef& new_parent, std::string_view new_name);
  struct SetattrRequest {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> mode;
    std::optional<Timestamp> atime;  // accepted, not applied
    std::optional<Timestamp> mtime;  // accepted, not applied
    // Stale unless the inode is still this incarnation (a change through an open handle).
    std::optional<std::uint64_t> expected_incarnation;
  };
  // Size through truncate; of a file's mode only the execute bits count (0o755 / 0o644),
  // published as a mode change when they change. Times are accepted and ignored.
  [[nodiscard]] std::expected<InodeAttr, LlError> setattr(const InodeRef& inode, const SetattrRequest& request);

  struct XattrUpdate {
    std::string name;
    std::optional<std::string> value;
  };
  // Path metadata on the service. Reads add "org" and "repo" for an inode of a repository.
  [[nodiscard]] std::expected<std::unordered_map<std::string, std::vector<std::uint8_t>>, LlError> get_xattrs(std::uint64_t ino);
  [[nodiscard]] std::expected<std::vector<std::string>, LlError> set_xattrs(std::uint64_t ino, std::vector<XattrUpdate> updates);
  [[nodiscard]] std::expected<bool, LlError> clear_xattrs(std::uint64_t ino);

  // ---- Whole-path shortcuts of the path layer (direct_read.cpp, parent_chain.cpp) ----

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
  [[nodiscard]] std::expected<std::vector<InodeRef>, LlError> prime_parent_chain(std::span<const std::string> names);

 private:
  // The steps of the operations, called by the core; tests drive them one at a time through
  // CoreSteps.
  friend class CoreSteps;
  friend class MutationFrame;

  // ---- Inode table (inode_table.cpp) ----

  // Null when prefetch is off.
  [[nodiscard]] const std::shared_ptr<prefetch::Prefetcher>& prefetcher() const { return prefetcher_; }
  [[nodiscard]] std::uint32_t gid() const { return gid_; }
  [[nodiscard]] std::uint32_t uid() const { return uid_; }
  [[nodiscard]] std::shared_ptr<const MountRecord> inode_mount(std::uint64_t addr) const;
  [[nodiscard]] std::optional<std::string> inode_repo(std::uint64_t addr) const;
  [[nodiscard]] std::optional<std::string> inode_org(std::uint64_t addr) const;
  // Fails with Data(ReadOnly) when the inode's repository is in the read-only set.
  [[nodiscard]] std::expected<void, LlError> ensure_writable(std::uint64_t addr) const;
  // The write-once slot of the write-ahead log: "file_wal already initialized" on a second set
  // (the rejected log is released); "file_wal must be initialized in OrvixLL::new_core" when unset.
  [[nodiscard]] std::expected<void, LlError> set_file_wal(std::shared_ptr<FileWal> wal);
  [[nodiscard]] std::expected<std::shared_ptr<FileWal>, LlError> file_wal(
      std::source_location loc = std::source_location::current()) const;
  void set_kernel_cache_hook(std::shared_ptr<KernelCacheInvalidator> hook);
  // The inode side map: content of inodes backed by Synthetic, kept per incarnation so that the
  // eviction of an earlier inode under the same number never drops a later one's content.
  // Setting stores it for the record standing under `addr` now; false when there is none.
  [[nodiscard]] bool set_side_content(std::uint64_t addr, std::vector<std::uint8_t> content);
  // The content of the record standing under `addr` now, or of one incarnation.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> side_content(std::uint64_t addr) const;
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> side_content(std::uint64_t addr, std::uint64_t incarnation) const;
  [[nodiscard]] ConflictCache& conflict_cache() { return conflict_cache_; }
  // Null for a core built without caches.
  [[nodiscard]] const std::shared_ptr<orvix_data::cache::CacheMetricsStore>& cache_metrics() const { return cache_metrics_; }

  // ---- Child links (structure.cpp) ----

  // "itable lookup failed on active inode" when the record is missing.
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, LlError> repo_root_of(
      std::uint64_t addr, std::source_location loc = std::source_location::current()) const;
  // Puts a layout inode into the table, pinned, and records its role; the attributes of the
  // record in the table afterwards.
  InodeAttr install_layout_inode(InodeRecord record, LayoutNode node);

  // ---- Structural mutations (structure.cpp) ----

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

  // ---- Repository locations (paths.cpp) ----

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

  // ---- Handles and write-ahead-log keys (handles.cpp) ----

  [[nodiscard]] std::uint64_t next_fh() { return next_fh_.fetch_add(1); }
  // The key's inode is in the table, attached, of the key's incarnation and repository.
  [[nodiscard]] bool is_wal_key_current(const FileWalKey& key) const;
  [[nodiscard]] std::expected<void, LlError> ensure_wal_key_current(const FileWalKey& key) const;
  // Errors: Fault (no record), Stale (detached or replaced meanwhile), IsDirectory.
  [[nodiscard]] std::expected<OpenHandle, LlError> register_open_handle(const InodeRef& inode);
  [[nodiscard]] bool is_handle_current(std::uint64_t addr, const std::shared_ptr<InodeShared>& shared) const;
  [[nodiscard]] std::expected<void, LlError> ensure_handle_current(const OpenHandle& handle) const;

  // ---- Detached open files (detached.cpp) ----

  // Freezes the content for open handles, drops the staged content and marks the inode
  // detached. Never fails: a failed freeze is logged and kept in the snapshot.
  void detach_open_file(std::uint64_t addr, bool for_reset);
  // What a later detach_open_file(addr, false) would fetch (a conflicted file's view, for its
  // open handles), fetched now and cached: called without locks before a removal or rename whose
  // bookkeeping detaches `addr` under the gate's state_lock. Failures are left to the detach.
  void prepare_detach(std::uint64_t addr);

  // ---- Flushing staged content (flush.cpp, publish.cpp) ----

  // Claims the entry's snapshot in `wal`, publishes it (flush_stored_content, or the publisher
  // set by set_wal_publisher) and completes the claim. Success also without a dirty entry.
  [[nodiscard]] std::expected<void, WalError> publish_staged(FileWal& wal, const FileWalKey& key);
  // Takes back the entry of `key` that a failed flush claimed at `generation` (flush_file).
  void take_back_flush(const FileWalKey& key, std::uint64_t generation);
  // The sweeper's flush: publish_staged on the core behind `ll` while it lives.
  [[nodiscard]] static WalFlusher sweep_flusher(std::weak_ptr<OrvixLL> ll);
  // Replaces flush_stored_content in publish_staged (tests); set before any flush.
  void set_wal_publisher(WalPublisher publisher) { wal_publisher_ = std::move(publisher); }
  // Publishes every dirty entry of the repository. Refuses (internal fault "checkpoint aborted:
  // ...", nothing published) while some of its live dirty keys are not pathname-current; drops
  // entries whose inode left the tree. A failed key does not stop the others; the first error
  // is returned at the end.
  [[nodiscard]] std::expected<void, LlError> flush_repo_wal(std::string_view org, std::string_view repo,
                                                            vcs_proto::RepoId repo_id);
  // Records on `gate` that the service accepted a publication of `path`. With `ino`, pins the
  // inode and its ancestors, taken before any lock of the gate (fails with "acknowledged inode
  // disappeared", the gate untouched, when one of them is missing); without it (a removal) drops
  // the records of the path's descendants. Advances the epoch.
  [[nodiscard]] std::expected<void, LlError> acknowledge_published(PublicationGate& gate, std::optional<std::uint64_t> ino,
                                                                   std::optional<std::uint64_t> generation,
                                                                   std::optional<orvix_data::WriteBase> base, std::string path,
                                                                   std::uint64_t last_op_id,
                                                                   std::source_location loc = std::source_location::current())
      ORVIX_REQUIRES(gate.state_capability());

  // ---- Staging in the write-ahead log (wal_staging.cpp) ----

  // The pins of a dirty entry: the file's inode and its ancestors, file first.
  [[nodiscard]] std::vector<InodeRef> wal_pins(std::uint64_t addr);
  // The file's blob (none for a conflicted or locally created file) and its write base. Errors:
  // "stored_oid called on non-blob inode", those of file_wal_key and resolve_repo_location.
  [[nodiscard]] std::expected<StoredState, LlError> stored_oid(std::uint64_t addr) const;
  // What an entry is seeded from: the content without staged changes (a conflicted file's
  // conflict view, else what read_full_blob reads) and its stored state. Errors: those of
  // stored_oid, "itable lookup failed on active inode", those of the view or of read_full_blob.
  // With `seed` (what fetch_seed_content read before the locks) the content is taken from it
  // while the key and the backing are still the ones it was read for, else Stale.
  [[nodiscard]] std::expected<BackingContent, LlError> backing_content(std::uint64_t addr, SeedContent* seed = nullptr);
  // Changes of the key's entry in `wal`. All but a truncation to 0 and a replacement seed a
  // missing entry from backing_content first (stage_entry); a replacement makes a missing entry
  // of stored_oid. The change that makes the entry dirty gives it wal_pins. Errors: the log's,
  // and those of seeding (as Backend).
  [[nodiscard]] std::expected<void, WalError> stage_entry(FileWal& wal, const FileWalKey& key, SeedContent* seed = nullptr);
  [[nodiscard]] std::expected<std::uint32_t, WalError> stage_write(FileWal& wal, const FileWalKey& key, std::uint64_t offset,
                                                                   std::span<const std::uint8_t> data,
                                                                   SeedContent* seed = nullptr);
  [[nodiscard]] std::expected<std::uint64_t, WalError> stage_append(FileWal& wal, const FileWalKey& key,
                                                                    std::span<const std::uint8_t> data,
                                                                    SeedContent* seed = nullptr, WalUndo* undo = nullptr);
  [[nodiscard]] std::expected<void, WalError> stage_truncate(FileWal& wal, const FileWalKey& key, std::uint64_t new_len,
                                                             SeedContent* seed = nullptr);
  [[nodiscard]] std::expected<void, WalError> stage_replace(FileWal& wal, const FileWalKey& key,
                                                            std::span<const std::uint8_t> data, WalUndo* undo = nullptr);
  // The conflict view of a tracked conflicted file (through the overlay's cache); none for any
  // other inode.
  [[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, LlError> conflict_content(std::uint64_t addr);

  // ---- Stored content (io.cpp) ----

  // The whole current content of a file: for a detached file the content its open handles
  // froze, else the staged content, else its local node, side-map content or blob.
  // "read_full_blob called on a directory inode" for a directory.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, LlError> read_full_blob(std::uint64_t addr) const;

  // ---- Lookup, attributes, open backing, lazy directory refresh (lookup.cpp) ----

  // The time recorded for the repository, else now.
  [[nodiscard]] Timestamp repo_time(std::string_view org, std::string_view repo) const;
  // Gives a detached inode the backing of the current tree's entry at its path again.
  [[nodiscard]] std::expected<void, LlError> resolve_open_backing(std::uint64_t ino);

  // ---- Construction (init.cpp) ----

  [[nodiscard]] const TaskSpawner& spawner() const { return spawner_; }
  // Realises every layout node, parents first (the top level concurrently when safe).
  [[nodiscard]] std::expected<void, LlError> init_layout();
  [[nodiscard]] const RuntimeOptions& options() const { return options_; }

  // ---- Opening for version-control operations (vcs_open.cpp) ----

  // Makes sure the repository is open in the data layer and its watchers are current.
  [[nodiscard]] std::expected<void, LlError> ensure_repo_opened(std::string_view org, std::string_view repo);
  // Watcher steps, through the installed RealtimeHooks (without hooks: watched, nothing to do).
  [[nodiscard]] bool realtime_repo_state(std::string_view org, std::string_view repo);
  // The repository has its state and its watchers are current. Needs the data layer.
  [[nodiscard]] bool repo_in_order(std::string_view org, std::string_view repo);
  [[nodiscard]] std::expected<void, LlError> restart_realtime_if_needed(std::string_view org, std::string_view repo);
  [[nodiscard]] std::expected<void, LlError> refresh_after_stale_write(std::string_view org, std::string_view repo);
  // Set once, before the file system is used by other tasks.
  void set_realtime_hooks(std::shared_ptr<RealtimeHooks> hooks) { realtime_.set_hooks(std::move(hooks)); }

  // ---- Realtime synchronisation (realtime.cpp) ----

  // Registers a new generation for the repository and starts its two watch tasks for the
  // checkout's change (none for a checkout without change), replacing any older pair.
  [[nodiscard]] std::expected<void, LlError> start_realtime_watchers(std::string_view org, std::string_view repo,
                                                                     const orvix_data::CheckoutRecord& checkout,
                                                                     std::shared_ptr<orvix_data::RepoState> state);
  // Installs the hooks that run the watch tasks of this file (needs the spawner).
  void enable_realtime() {
    set_realtime_hooks(make_realtime_hooks());
    if (realtime_.resets() == nullptr) realtime_.set_resets(core_repo_resets());
  }
  // Set once, before watch tasks run.
  void set_repo_resets(std::shared_ptr<RepoResets> resets) { realtime_.set_resets(std::move(resets)); }
  void set_realtime_clock(RealtimeClock clock) { realtime_.set_clock(std::move(clock)); }
  [[nodiscard]] RealtimeHints realtime_hints() { return RealtimeHints(*this); }
  // Whether a task of (change_id, generation) is still the repository's current one.
  [[nodiscard]] bool realtime_task_is_current(std::string_view org, std::string_view repo, const vcs_proto::ChangeId& change_id,
                                              std::uint64_t generation);
  // Resets the local view after the change moved to `base.commit_oid`: the reset after a commit
  // advance when the repository holds local state, else the selective reset of the hints (the
  // full one on its failure) or, without hints, the full reset.
  [[nodiscard]] std::expected<void, LlError> apply_realtime_invalidation(std::string_view org, std::string_view repo,
                                                                         std::optional<DrainedHints> hints,
                                                                         InvalidationBase base);
  // The error a mutation returns for a refused write: StaleWrite after a successful refresh
  // when the service refused the write as stale, else the write's error as Data.
  [[nodiscard]] LlError handle_stale_write(std::string_view org, std::string_view repo, orvix_data::DataError error);
  // Whether the repository holds local state the service lacks: acknowledged publications,
  // local-only nodes, or live overlay-backed inodes.
  [[nodiscard]] bool repo_has_local_state(std::string_view org, std::string_view repo);
  // Our own snapshot's result as the checkout, so that its evolution-log event is not taken
  // for another writer's commit advance.
  [[nodiscard]] std::expected<void, LlError> record_own_snapshot(std::string_view org, std::string_view repo,
                                                                 const vcs_proto::ChangeId& change_id, std::uint64_t evolog_id,
                                                                 const vcs_proto::CommitOid& commit_oid,
                                                                 std::uint64_t compacted_through_op_id);
  // The commit advance of a failed reset, if one is pending for the repository.
  [[nodiscard]] std::optional<PendingReset> pending_reset(std::string_view org, std::string_view repo) const;

  // ---- Resets of the local view (reset.cpp) ----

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

  // ---- Version-control operations (vcs.cpp) ----
  // Opens the repository when needed and takes its transition lock, which orders the moves of
  // its working copy.
  [[nodiscard]] std::expected<orvix_data::CheckoutTransitionGuard, LlError> open_for_transition(std::string_view org,
                                                                                                std::string_view repo);

  [[nodiscard]] std::expected<void, LlError> start_realtime_watchers(std::string_view org, std::string_view repo,
                                                                     const orvix_data::CheckoutState& checkout,
                                                                     std::shared_ptr<orvix_data::RepoState> state);
  // Publishes the repository's staged content, then snapshots its change.
  [[nodiscard]] std::expected<void, LlError> flush_and_snapshot(std::string_view org, std::string_view repo);

  // ---- Read I/O: open, read, readlink (io.cpp); listing (readdir.cpp) ----

  // Called between a listing's tree and its check under the state lock (tests interfere there).
  void set_listing_hook(std::function<void()> hook) { listing_hook_ = std::move(hook); }
  // Whether a file of the repository may read otherwise than the service's checkout shows it:
  // acknowledged publications, staged content in the write-ahead log, or a file or link that
  // lives in the ephemeral heap. Directories of the heap do not count.
  [[nodiscard]] bool has_local_file_content(std::string_view org, std::string_view repo);

  // ---- Writes, truncation and the mutations create and mkdir (mutate.cpp, write.cpp) ----

  // Sets the content's length (zero-extending). The caller holds the repository lock and the
  // gate as do_write does. Errors: Data ("repo is read-only"), Fault. An ignored file still read
  // from its blob gets an ephemeral copy first; `fetched` is that blob's content when the caller
  // read it before taking the locks (Stale when the file is bound to another blob by now).
  // `seed` is the stored content a missing log entry starts from, read before the locks too.
  [[nodiscard]] std::expected<void, LlError> truncate(const InodeRef& inode, std::uint64_t size,
                                                      const FetchedBlob* fetched = nullptr, SeedContent* seed = nullptr);
  // The truncation of an open with TRUNC, through its handle: the live file, or the private
  // snapshot of a detached one. Errors: Stale, Data ("repo is read-only"), Fault.
  [[nodiscard]] std::expected<void, LlError> open_truncate(const OpenHandle& handle);
  // The live file: a length under the publication gate, then a mode through setattr with the
  // handle's incarnation expected; with neither, the current attributes (the handle's own when
  // its inode no longer matches). Errors: Stale, those of truncate and setattr.
  [[nodiscard]] std::expected<InodeAttr, LlError> setattr_open_handle(const OpenHandle& handle, const HandleSetattr& request);
  // The private snapshot of a detached inode: a length cuts its body; the private attributes take
  // the length's size and the current time, a given modification time over that, and the mode as
  // permission bits. Errors: Stale (not detached), internal faults for a missing snapshot or body.
  [[nodiscard]] std::expected<InodeAttr, LlError> setattr_detached_handle(const OpenHandle& handle,
                                                                          std::optional<std::uint64_t> length,
                                                                          std::optional<Timestamp> mtime = std::nullopt,
                                                                          std::optional<std::uint16_t> mode = std::nullopt);
  // ---- Steps of the operations above, called only by the core itself ----

  // Evicts every kept record that nothing references.
  void drop_kept_records();
  // The repository-relative path and mount record of a repository inode.
  [[nodiscard]] std::expected<std::pair<std::string, std::shared_ptr<const MountRecord>>, LlError> walk_to_repo_root(
      std::uint64_t addr) const;
  // The data layer's state of the repository that holds `addr`.
  [[nodiscard]] std::expected<std::shared_ptr<orvix_data::RepoState>, LlError> repo_state_of(std::uint64_t addr) const;
  // One directory of ensure_parent_ignores: its listing (none without a tree) and its local
  // ignore files; nothing when it was probed already.
  [[nodiscard]] std::expected<void, LlError> ensure_dir_ignores(std::string_view org, std::string_view repo,
                                                                std::string_view dir_path, std::uint64_t dir);
  // Probes directory `dir` with its ignore files as the local view shows them: a file with an
  // inode is read as it is here (staged, published or local-only content), one whose removal
  // the service acknowledged is left out, the others are the listing's.
  [[nodiscard]] std::expected<void, LlError> probe_dir_ignores(std::string_view org, std::string_view repo, std::uint64_t dir,
                                                               std::string_view dir_path,
                                                               std::span<const vcs_proto::TreeItem> entries);
  // The whole content of a file inode as a read sees it.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, LlError> read_inode_content(std::uint64_t addr);
  // forget_ignore_rules of the directory holding `path` when `path` names an ignore file.
  void ignore_file_changed(std::string_view org, std::string_view repo, std::string_view path);
  // ignore_file_changed for the inode's path, after its content changed.
  void ignore_content_changed(std::uint64_t addr);
  // The gate of the repository whose root is the mount endpoint `root` (kept in its mount
  // record); none when `root` is no realised mount.
  [[nodiscard]] PublicationGate* mount_gate(std::uint64_t root) const;
  // Sends one entry's content to the service as one apply operation under the repository's
  // publication gate and rebinds the inode to the new blob; the version it is stored under.
  [[nodiscard]] std::expected<StoredState, LlError> flush_stored_content(const FileWalKey& key, std::uint64_t generation,
                                                                         const std::optional<orvix_data::WriteBase>& base,
                                                                         std::span<const std::uint8_t> content);
  // The body of lookup; without `realize_layout` no layout node is realised.
  [[nodiscard]] std::expected<LookupReply, LlError> lookup_inner(const InodeRef& parent, std::string_view name,
                                                                 bool realize_layout);
  // The backing to resolve a directory's children against: for scaffolding inside a mount, the
  // repository's current tree at its path (or a local directory); else `backing` unchanged.
  [[nodiscard]] std::expected<InodeBacking, LlError> refresh_stale_directory(std::uint64_t ino, InodeBacking backing);
  // The tree at `path` below the mount endpoint `root`; none when the path leads to no tree.
  [[nodiscard]] std::expected<std::optional<vcs_proto::TreeOid>, LlError> reload_directory_listing(std::uint64_t root,
                                                                                                   std::string_view path);
  [[nodiscard]] std::expected<std::optional<vcs_proto::TreeOid>, LlError> resolve_mount_tree(std::uint64_t root,
                                                                                             std::string_view path) {
    return reload_directory_listing(root, path);
  }
  [[nodiscard]] std::expected<InodeAttr, LlError> ensure_layout_realized(std::uint64_t parent, std::string_view name,
                                                                         const layout::NodeKey& key,
                                                                         const layout::LayoutChildKind& kind);
  [[nodiscard]] std::expected<InodeAttr, LlError> realize_layout_scaffolding(std::uint64_t parent, std::string_view name,
                                                                             const layout::NodeKey& key);
  [[nodiscard]] std::expected<InodeAttr, LlError> realize_mount_endpoint(std::uint64_t parent, std::string_view name,
                                                                         const layout::NodeKey& key, std::uint32_t mount);
  void set_realize_step_hook(RealizeStepHook hook) { realize_step_hook_ = std::move(hook); }
  // Realises one child of `parent`: its inode number and key.
  [[nodiscard]] std::expected<std::pair<std::uint64_t, layout::NodeKey>, LlError> realize_layout_child(
      std::uint64_t parent, const layout::LayoutChild& child);
  [[nodiscard]] const orvix::platform::broadcast::Sender<Invalidation>& change_sender() const { return realtime_.sender(); }
  [[nodiscard]] const std::string& auxiliary_text() const { return options_.auxiliary_text; }
  // refresh_after_stale_write, then restart_realtime_if_needed.
  [[nodiscard]] std::expected<void, LlError> ensure_realtime_for_repo(std::string_view org, std::string_view repo);
  [[nodiscard]] const RealtimeClock& realtime_clock() const { return realtime_.clock(); }
  // The mount endpoints showing the repository (by its ID when known, else by names).
  [[nodiscard]] std::vector<std::uint64_t> repo_root_inodes(std::string_view org, std::string_view repo) const;
  // Every inode below `roots`, breadth first; scaffolding walked into but not listed, other
  // repositories' mount endpoints left out with their subtrees.
  [[nodiscard]] std::vector<EvictCandidate> collect_reset_descendants(const std::vector<std::uint64_t>& roots) const;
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
  [[nodiscard]] std::expected<std::pair<std::uint32_t, FileWalKey>, LlError> do_write(const InodeRef& inode, std::uint64_t offset,
                                                                                      std::span<const std::uint8_t> data);

  // The live, attached inode bound under (parent, name), with a reference counted in the same
  // step that finds its record live; none otherwise.
  [[nodiscard]] std::optional<LookupReply> live_child(std::uint64_t parent, std::string_view name);

  // ---- Steps of the longer operations, defined beside them ----
  // lookup_inner (lookup.cpp).
  enum class LayoutRole : std::uint8_t;
  struct ChildLookup;  // one attempt below a repository directory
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
  struct RenameMove;          // rename once its checks passed (namespace_mutations.cpp)
  struct ModeChange;          // setattr's change of a file's mode (namespace_mutations.cpp)
  struct CommitAdvanceReset;  // reset_after_commit_advance (sync/reset.cpp)
  struct BackingWrite;        // write_to_backing once its store is chosen (write.cpp)
  struct ParentChain;         // prime_parent_chain (parent_chain.cpp)
  struct XattrSteps;          // set_xattrs, clear_xattrs (xattr.cpp)
  struct WalPinning;          // the staging calls' pins (wal_staging.cpp)
  struct RepoListing;         // collect_listing inside a repository (readdir.cpp)

  // The overlay is a module of the core's operations: it reads the publication state.
  friend class Overlay;

  explicit OrvixLL(CoreOptions options);

  // Dropping an InodeRef that was counted on the record of `incarnation`. A record of another
  // incarnation under the same number (the counted one was removed meanwhile) is not touched.
  void release_inode(std::uint64_t addr, std::uint64_t incarnation) override;
  // What else belongs to records that left the table, dropped with every table lock free.
  void drop_evicted(std::vector<InodeTable::Evicted> evicted);
  // Evicts a kept record that left the tree at once when nothing references it.
  void evict_if_unreferenced(std::uint64_t addr);
  // Side map, conflict cache and write-ahead-log entries of a removed record.
  void drop_inode_leftovers(std::uint64_t addr, const std::shared_ptr<InodeShared>& shared, bool with_wal);
  [[nodiscard]] std::expected<DetachedSnapshot::Body, LlError> freeze(const FileWalKey& key, std::uint64_t addr,
                                                                      const InodeBacking& backing, bool for_reset);
  [[nodiscard]] std::expected<DetachedSnapshot::Body, LlError> freeze_for_reset(const FileWalKey& key, std::uint64_t addr,
                                                                                const InodeBacking& backing);
  [[nodiscard]] std::expected<DetachedSnapshot::Body, LlError> deferred_blob(std::uint64_t addr, const vcs_proto::BlobOid& oid);
  [[nodiscard]] std::expected<DetachedSnapshot::Body, LlError> private_copy(std::span<const std::uint8_t> bytes);
  // The content of a detached inode's snapshot; none when no snapshot is stored or its body was
  // released.
  [[nodiscard]] std::optional<std::expected<std::vector<std::uint8_t>, LlError>> read_detached_snapshot(
      const InodeShared& shared) const;
  [[nodiscard]] std::expected<void, LlError> check_publication_idle(const FileWalKey& key) const;
  // One publication attempt of flush_stored_content.
  [[nodiscard]] std::expected<StoredState, LlError> publish_attempt(const FileWalKey& key, std::uint64_t generation,
                                                                    const std::optional<orvix_data::WriteBase>& base,
                                                                    std::span<const std::uint8_t> content);
  // The length a conflicted file reports: its staged content's size when it has some, else its
  // conflict text's (built and cached), stored as the record's size. Stale when the inode left
  // the table meanwhile.
  [[nodiscard]] std::expected<std::uint64_t, LlError> conflict_view_size(std::uint64_t ino, const ConflictedObject& conflict);
  // The local node of an ignored file, found by path and bound into its record.
  [[nodiscard]] std::shared_ptr<EphemeralNode> ephemeral_node_for(std::uint64_t ino);
  // Moves the observed bookmarks (matched by exact name, still at `tips`) onto `next_commit`
  // in one call, after checking that the selection is exactly what was observed.
  [[nodiscard]] std::expected<void, LlError> move_observed_bookmarks(std::string_view org, std::string_view repo,
                                                                     const std::vector<BookmarkAt>& observed,
                                                                     const std::vector<vcs_proto::CommitOid>& tips,
                                                                     const vcs_proto::CommitOid& next_commit);
  // Opens (or reopens) the repository of a mount endpoint under its transition guard.
  [[nodiscard]] std::expected<std::pair<orvix_data::OpenedRepo, bool>, LlError> open_mount_repo(
      const layout::MountRecord& record, const orvix_data::CheckoutTransitionGuard& guard);

  // ---- Writes (write.cpp) ----
  enum class WriteMode : std::uint8_t { At, Append, Replace };
  // The write proper, chosen by the backing; the caller holds the repository lock and the gate
  // (or found the inode gone).
  [[nodiscard]] std::expected<std::pair<std::uint32_t, FileWalKey>, LlError> write_to_backing(
      std::uint64_t ino, std::uint64_t offset, std::span<const std::uint8_t> data, WriteMode mode,
      const FetchedBlob* fetched = nullptr, SeedContent* seed = nullptr, std::optional<WalUndo>* undo = nullptr);
  // The blob of an ignored file that has no ephemeral copy yet, read before any lock is taken
  // (none for every other backing); the write or truncation checks it against the backing.
  [[nodiscard]] std::expected<std::optional<FetchedBlob>, LlError> fetch_ignored_blob(std::uint64_t ino);
  // The content a missing log entry of a file stored on the service would be seeded from (its
  // blob or conflict view), read before any lock is taken; none when the entry exists or the
  // content is local. Whoever stages uses it only for the same key and backing.
  [[nodiscard]] std::expected<std::optional<SeedContent>, LlError> fetch_seed_content(std::uint64_t ino);
  [[nodiscard]] std::expected<std::pair<std::uint32_t, FileWalKey>, LlError> admitted_write(
      const InodeRef& inode, std::uint64_t offset, std::span<const std::uint8_t> data, WriteMode mode,
      std::optional<WalUndo>* undo = nullptr);

  InodeTable inodes_;
  ConflictCache conflict_cache_;
  orvix::platform::OnceCell<std::shared_ptr<FileWal>> file_wal_;
  WalPublisher wal_publisher_;  // set before use
  // Held only to copy or replace the pointer.
  mutable orvix::platform::Mutex<std::shared_ptr<KernelCacheInvalidator>> kernel_cache_hook_;
  // Directories kept local by a reset, by parent (a hint: each is checked when listed). Held only
  // for the map's change or copy, before any record's shard lock.
  orvix::platform::Mutex<std::map<std::uint64_t, std::set<std::string, std::less<>>>> local_dirs_;
  std::atomic<std::size_t> local_dir_parents_{0};
  std::atomic<std::uint64_t> next_fh_{1};
  RepoGates gates_;
  std::shared_ptr<orvix_data::OrvixData> data_;
  std::shared_ptr<Overlay> overlay_;
  std::uint32_t uid_ = 0;
  std::uint32_t gid_ = 0;
  // The length step of setattr_open_handle: the live file cut under the repository lock and
  // the publication gate; the attributes after it.
  [[nodiscard]] std::expected<InodeAttr, LlError> truncate_open_handle(const OpenHandle& handle, std::uint64_t length);
  // ---- Read I/O (io.cpp, readdir.cpp) ----
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, LlError> read_detached_range(const OpenHandle& handle,
                                                                                      std::uint64_t offset, std::uint32_t size,
                                                                                      bool& answered);
  // A range of a committed blob: from `kept` when it holds the blob, else through the cache;
  // a blob the cache cannot keep is kept in `kept`.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, LlError> read_blob_range(std::uint64_t addr,
                                                                                  const vcs_proto::BlobOid& oid,
                                                                                  std::uint64_t offset, std::uint32_t size,
                                                                                  HandleBlob* kept, std::uint64_t file_size);
  // A range by backing. A blob is cut where it is held, copying only the range; one that the blob
  // cache cannot keep is kept in `kept` (the reading handle's) for the handle's later ranges.
  // `file_size` (the file's attributes; 0: unknown) sizes a blob's download.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, LlError> read_backing_range(std::uint64_t addr, const FileWalKey& key,
                                                                                     const InodeBacking& backing,
                                                                                     std::uint64_t offset, std::uint32_t size,
                                                                                     HandleBlob* kept = nullptr,
                                                                                     std::uint64_t file_size = 0);
  // The conflict's text through Overlay::conflict_view, which caches it only under its guards.
  [[nodiscard]] std::expected<std::shared_ptr<const std::string>, LlError> conflict_text(std::uint64_t addr,
                                                                                         const FileWalKey& key,
                                                                                         const ConflictedObject& conflict);
  // `gate` is the directory's repository's (nullptr outside a repository), `token` the admission
  // the tree was read after; none when a publication step or a change of the directory itself
  // came between the tree and the state lock.
  [[nodiscard]] std::expected<std::optional<std::vector<DirEntry>>, LlError> collect_listing(std::uint64_t dir,
                                                                                             PublicationGate* gate,
                                                                                             std::uint64_t token,
                                                                                             ListingDetail detail);
  // The layout children of `dir` (their views point into the layout tree).
  [[nodiscard]] std::vector<layout::LayoutChild> layout_children_of(std::uint64_t dir) const;
  std::function<void()> listing_hook_;            // set before use
  std::function<void(MoveStep)> move_step_hook_;  // set before use, never while moves run

  // ---- Construction, layout and lookup ----
  // The options the file system was built from (empty for a bare core).
  RuntimeOptions options_;
  LayoutState layout_;
  std::shared_ptr<EphemeralHeap> ephemeral_;
  std::shared_ptr<orvix::platform::TaskPool> prefetch_pool_;  // outlives the prefetcher
  std::shared_ptr<prefetch::Prefetcher> prefetcher_;
  std::shared_ptr<orvix_data::cache::CacheBundle> caches_;
  // The gauges of the trees and blobs caches.
  std::shared_ptr<orvix_data::cache::CacheMetricsStore> cache_metrics_;
  std::shared_ptr<void> scratch_keepalive_;
  std::chrono::steady_clock::time_point started_at_{};
  TaskSpawner spawner_;
  std::shared_ptr<InodeObserver> observer_;
  // The turns of write_staged, by inode number.
  orvix::platform::ShardedMap<std::uint64_t, std::weak_ptr<orvix::platform::FifoMutex<>>> write_turns_;
  // Publishes what write_staged staged under `key` (stale refusals republished).
  [[nodiscard]] std::expected<void, LlError> publish_written(const FileWalKey& key);
  mutable orvix::platform::PlainMutex background_span_mutex_;
  std::function<orvix::platform::tracing::Span()> background_span_ ORVIX_GUARDED_BY(background_span_mutex_);

  // ---- Realtime synchronisation (realtime.cpp) ----
  friend class RealtimeHints;
  friend class RealtimeTasks;
  friend class WatchTaskHooks;
  friend class CoreResets;
  RealtimeState realtime_;
  RealizeStepHook realize_step_hook_;
};

template <class F>
bool OrvixLL::update_inode(std::uint64_t addr, F&& fn) {
  return inodes_.entry(addr, [&](InodeTable::Entry& entry) {
    if (entry.vacant()) {
      return false;
    }
    fn(entry.value());
    return true;
  });
}

}  // namespace orvixfs_core::orvix_ll
