#pragma once
// OrvixFs: the path-level facade of one file system. Absolute paths are resolved to inodes
// component by component from the root, following symbolic links; whole files are read and
// directories listed by path.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvixfs-core/orvix_fs/fs_error.h"
#include "orvixfs-core/orvix_ll/handles/dir_handle.h"
#include "orvixfs-core/orvix_ll/inode/inode_attr.h"
#include "orvixfs-core/orvix_ll/inode/inode_ref.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/sync/fifo_mutex.h"
#include "platform/sync/sharded_map.h"

namespace orvixfs_core::orvix_fs {

// The most symbolic links one resolution follows in all; the next one fails with SymlinkLoop.
inline constexpr std::uint32_t SYMLINK_FOLLOW_LIMIT = 39;
// The most bytes one inode read of a whole-file read asks for.
inline constexpr std::uint32_t READ_CHUNK = 4 * 1024 * 1024;

// The final component's inode (owned by the caller) and its attributes as the walk saw them.
struct ResolvedPath {
  orvix_ll::InodeRef inode;
  orvix_ll::InodeAttr attr;
};

// One entry of a listing by path: name and kind byte (0 file, 1 directory, 2 symbolic link).
struct DirListEntry {
  std::string name;
  std::uint8_t kind = 0;
  bool operator==(const DirListEntry&) const = default;
};

// One key of a metadata change: its new value, or none to remove it.
struct MetadataUpdate {
  std::string name;
  std::optional<std::string> value;
};

// A directory reference kept for the life of the file system, with where it stood when kept.
struct RetainedDir {
  explicit RetainedDir(orvix_ll::InodeRef ref) : inode(std::move(ref)) {}
  orvix_ll::InodeRef inode;
  std::optional<std::uint64_t> parent;
  std::string name;
  std::atomic<std::uint64_t> last_use{0};  // the stamp of the retain_dir call that last met it
};

// Directories met by resolution, keyed by inode number: one counted reference each.
using DirRefs = orvix::platform::ShardedMap<std::uint64_t, std::shared_ptr<RetainedDir>>;

class OrvixFs {
 public:
  explicit OrvixFs(std::shared_ptr<orvix_ll::OrvixLL> ll);

  [[nodiscard]] const std::shared_ptr<orvix_ll::OrvixLL>& ll() const { return ll_; }

  // ---- Resolution ----

  // The final component's inode and the canonical path ("/" and the names walked through; the
  // targets of followed links, not the links). Without `follow_final` a link in the last
  // component is returned itself. Errors: InvalidArgument (syntax, ".." above the root, a
  // target outside UTF-8), NotFound (the whole path of the walk that missed), SymlinkLoop (the
  // caller's path) after SYMLINK_FOLLOW_LIMIT follows, Ll.
  [[nodiscard]] std::expected<std::pair<ResolvedPath, std::string>, FsError> resolve_with(std::string_view path,
                                                                                          bool follow_final);
  [[nodiscard]] std::expected<ResolvedPath, FsError> resolve(std::string_view path);
  [[nodiscard]] std::expected<ResolvedPath, FsError> resolve_nofollow(std::string_view path);
  // The parent directory (links followed) and the final name, a view into `path`. Errors:
  // "path has no parent directory", "path has no file name component", "invalid UTF-8 in path
  // component", and those of resolve.
  [[nodiscard]] std::expected<std::pair<ResolvedPath, std::string_view>, FsError> split_parent(std::string_view path);
  // Keeps one reference on a directory; a second reference for the same number is dropped (the
  // kept one counts as used now).
  void retain_dir(orvix_ll::InodeRef dir);
  // Drops the kept references of directories that were removed, renamed or reset since they
  // were kept (no longer in the table, detached, of another parent or name, or unbound), then,
  // beyond the limit, those used least recently (never the root's). retain_dir calls it every
  // kPruneEvery new entries; mutations may call it at any time.
  void prune_dir_refs();
  [[nodiscard]] bool holds_dir_ref(std::uint64_t ino) const { return dir_refs_->contains(ino); }
  [[nodiscard]] std::size_t dir_ref_count() const { return dir_refs_->size(); }
  void set_dir_ref_limit(std::size_t limit) { dir_ref_limit_.store(limit); }
  static constexpr std::uint64_t kPruneEvery = 256;
  static constexpr std::size_t kMaxDirRefs = 4096;

  // ---- Queries by path ----

  // Attributes of the path's target (links followed) or of the path itself (not followed),
  // read afresh once the path is resolved.
  [[nodiscard]] std::expected<orvix_ll::InodeAttr, FsError> stat(std::string_view path);
  [[nodiscard]] std::expected<orvix_ll::InodeAttr, FsError> lstat(std::string_view path);
  // The target of the link at `path` (not followed), as stored. InvalidArgument "not a
  // symlink" for anything else, "invalid UTF-8 in symlink target" for a target outside UTF-8.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, FsError> readlink(std::string_view path);
  // The canonical path of the path's target.
  [[nodiscard]] std::expected<std::string, FsError> realpath(std::string_view path);
  // The path metadata of the path's target (links followed) as the core keeps it, "org" and
  // "repo" included inside a repository.
  using Metadata = std::unordered_map<std::string, std::vector<std::uint8_t>>;
  [[nodiscard]] std::expected<Metadata, FsError> get_metadata(std::string_view path);

  // ---- Whole-file reads ----

  // The file's bytes: a direct read of the committed file from the service when its repository
  // holds no local state and no publication straddled it, else through an open handle in
  // chunks of READ_CHUNK. IsDirectory for a directory.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, FsError> read_whole_file(std::string_view path);
  // The same bytes in a buffer whose capacity is their length.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, FsError> read_file(std::string_view path);

  // ---- Directories ----

  // The entries of the directory the path resolves to (links followed), in listing order.
  // NotDirectory for anything else.
  [[nodiscard]] std::expected<std::vector<DirListEntry>, FsError> read_dir_entries(std::string_view path);
  // The same entries as the core lists them (names and attributes; no address assigned).
  [[nodiscard]] std::expected<std::vector<orvix_ll::DirEntry>, FsError> read_dir(std::string_view path);

  // ---- Writes and directory creation (orvix_fs_write.cpp) ----

  // Replaces the file's content with `data` (creating it, 0o644, and its missing parent
  // directories) and publishes it. IsDirectory for a directory; Ll for the inode operations'
  // errors, among them KeptStaged when no answer settled the publication (the bytes stay staged)
  // and the refusal of a publication that was taken back (StagingOps::write_staged). A Stale from a
  // removal that took the file (or a directory above it) meanwhile writes the path again.
  [[nodiscard]] std::expected<void, FsError> write_file(std::string_view path, std::span<const std::uint8_t> data);
  // Appends `data` at the end of the file (created as by write_file when missing) and publishes
  // it. The append is never repeated once its bytes may have reached the service; a removal that
  // took the file before they did makes it go again on the path.
  [[nodiscard]] std::expected<void, FsError> append_file(std::string_view path, std::span<const std::uint8_t> data);
  // One directory (recursive false) or every missing directory of the path (true), 0o755.
  [[nodiscard]] std::expected<void, FsError> mkdir(std::string_view path, bool recursive);
  // AlreadyExists for anything at the path; NotFound (the parent's path) for a missing parent.
  [[nodiscard]] std::expected<void, FsError> mkdir_one(std::string_view path);
  // AlreadyExists (the whole path) for a file or a link to a non-directory on the way; every
  // directory of the path stays referenced in dir_refs.
  [[nodiscard]] std::expected<void, FsError> mkdir_all(std::string_view path);
  // Whole-file writes retry a Stale step this many times in all.
  static constexpr int kWriteAttempts = 4;

  // Runs in the core's direct read after the service calls, before the publication check
  // (tests interfere there). Set before use.
  void set_direct_read_hook(std::function<void()> hook) { direct_read_hook_ = std::move(hook); }

  // ---- Namespace mutations (orvix_fs_mutate.cpp) ----

  // The mode of the path's target (links followed), as setattr records it.
  [[nodiscard]] std::expected<void, FsError> chmod(std::string_view path, std::uint32_t mode);
  // Accepted and checked like chmod; times are not recorded.
  [[nodiscard]] std::expected<void, FsError> utimes(std::string_view path, orvix_ll::Timestamp atime, orvix_ll::Timestamp mtime);
  // Removes a file or link, or with `recursive` a directory tree (files of a directory before
  // its subdirectories, children before parents). `force` turns a missing path into success.
  // The root, mount endpoints and layout scaffolding are refused before anything is removed.
  [[nodiscard]] std::expected<void, FsError> rm(std::string_view path, bool recursive, bool force);
  // Copies a file (links followed), or with `recursive` a tree (links copied as links, files at
  // 0o644). A directory copy refuses an existing destination and one inside its source.
  [[nodiscard]] std::expected<void, FsError> cp(std::string_view src, std::string_view dest, bool recursive);
  [[nodiscard]] std::expected<void, FsError> copy_dir(std::string_view src, std::string_view dest);
  // Moves an entry; a Stale first attempt is retried once with both paths resolved afresh.
  [[nodiscard]] std::expected<void, FsError> rename(std::string_view src, std::string_view dest);
  // A link holding `target` unchanged: UTF-8 and at most kSymlinkTargetMax bytes.
  [[nodiscard]] std::expected<void, FsError> symlink(std::span<const std::uint8_t> target, std::string_view path);
  // Hard links are not supported: Unsupported once both paths resolve.
  [[nodiscard]] std::expected<void, FsError> link(std::string_view existing, std::string_view new_path);
  // Sets (a value) or removes (none) metadata keys of the path's target (links followed).
  [[nodiscard]] std::expected<void, FsError> set_metadata(std::string_view path, std::vector<MetadataUpdate> updates);
  // Removes every metadata key of the path's target. Both resolve the path again when a removal
  // or rename took the target meanwhile (Stale).
  [[nodiscard]] std::expected<void, FsError> clear_metadata(std::string_view path);
  static constexpr std::uint64_t kSymlinkTargetMax = 4096;

  // ---- Repository operations (orvix_fs_vcs.cpp): the core's, by organisation and name ----

  using ChangeId = vcs_proto::ChangeId;
  // The saved change and the new, active change.
  [[nodiscard]] std::expected<std::pair<ChangeId, ChangeId>, FsError> checkpoint(std::string_view org, std::string_view repo,
                                                                                 const std::optional<std::string>& message);
  [[nodiscard]] std::expected<ChangeId, FsError> new_change(std::string_view org, std::string_view repo,
                                                            const orvix_ll::Revision& rev,
                                                            const std::optional<std::string>& message);
  [[nodiscard]] std::expected<ChangeId, FsError> edit_change(std::string_view org, std::string_view repo,
                                                             const orvix_ll::Revision& rev);
  [[nodiscard]] std::expected<std::pair<ChangeId, vcs_proto::CommitOid>, FsError> current_change(std::string_view org,
                                                                                                 std::string_view repo);
  // At most `limit` changes from the current commit; 0 means all.
  [[nodiscard]] std::expected<std::vector<orvix_ll::ChangeListEntry>, FsError> list_changes(std::string_view org,
                                                                                            std::string_view repo,
                                                                                            std::uint64_t limit);
  [[nodiscard]] std::expected<std::vector<std::string>, FsError> list_bookmarks(std::string_view org, std::string_view repo);
  // A new bookmark at the repository's current revision.
  [[nodiscard]] std::expected<void, FsError> create_bookmark(std::string_view org, std::string_view repo,
                                                             std::string_view bookmark);
  // `bookmark` is a glob: "*" any run, "?" one character.
  [[nodiscard]] std::expected<void, FsError> move_bookmark(std::string_view org, std::string_view repo, std::string_view bookmark,
                                                           const orvix_ll::Revision& rev, bool allow_backwards);
  // A receiver of the core's invalidations from now on.
  [[nodiscard]] orvix::platform::broadcast::Receiver<orvix_ll::Invalidation> watch_changes() const;

 private:
  // resolve_with; the canonical path is left empty unless `with_canonical`.
  [[nodiscard]] std::expected<std::pair<ResolvedPath, std::string>, FsError> walk_path(std::string_view path, bool follow_final,
                                                                                       bool with_canonical);
  // unlink (or rmdir) of the path's final entry under its parent.
  [[nodiscard]] std::expected<void, FsError> remove_entry(std::string_view path, bool directory);
  // stat (follow) and lstat.
  [[nodiscard]] std::expected<orvix_ll::InodeAttr, FsError> attributes(std::string_view path, bool follow);
  // The core's priming of the path's ancestors; the directories it learned stay in dir_refs.
  // Errors: the path's syntax, a failed batch stat (Ll with Data).
  [[nodiscard]] std::expected<void, FsError> prime_parent_chain(std::string_view path);
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, FsError> inode_read(std::string_view path);
  // The file a write or append works on: the one at the path, or a new one (with its missing
  // parent directories); `created` when this call made it. IsDirectory for a directory.
  struct FileForWrite {
    orvix_ll::InodeRef inode;
    bool created = false;
    std::optional<orvix_ll::InodeRef> parent;  // where this call made it, when created
    std::string name;
  };
  [[nodiscard]] std::expected<FileForWrite, FsError> file_for_write(std::string_view path);
  [[nodiscard]] std::expected<FileForWrite, FsError> file_for_write_once(std::string_view path);
  // The file a write through the dangling link `link` (at `path`) goes to: the link's final
  // target, created when missing. `unresolved` is the error when it cannot be created there.
  [[nodiscard]] std::expected<FileForWrite, FsError> create_link_target(std::string_view path,
                                                                        std::pair<ResolvedPath, std::string> link,
                                                                        FsError unresolved);
  // Resolves the path (creating the file and its missing parents) and hands the write to the
  // core's write_staged, again on the path when the file left the tree first.
  [[nodiscard]] std::expected<void, FsError> write_by_path(std::string_view path, std::span<const std::uint8_t> data,
                                                           orvix_ll::StagedWriteKind kind);

  std::shared_ptr<orvix_ll::OrvixLL> ll_;
  std::shared_ptr<DirRefs> dir_refs_;
  std::atomic<std::uint64_t> retained_since_prune_{0};
  std::atomic<std::uint64_t> retain_stamp_{0};  // entries kept so far (the root's aside)
  // dir_refs holds the root (from then on for good).
  std::atomic<bool> root_kept_{false};
  std::atomic<std::size_t> dir_ref_limit_{kMaxDirRefs};
  std::function<void()> direct_read_hook_;
};

}  // namespace orvixfs_core::orvix_fs
