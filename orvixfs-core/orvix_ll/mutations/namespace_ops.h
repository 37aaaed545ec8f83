#pragma once
// NamespaceOps: the namespace mutations, each inside a MutationFrame: create and mkdir
// (mutate.cpp); symlink, unlink, rmdir, rename (namespace_mutations.cpp); setattr through a path
// or an open handle (setattr.cpp); path metadata (xattr.cpp).

#include "orvixfs-core/orvix_ll/core_parts.h"

namespace orvixfs_core::orvix_ll {

class NamespaceOps : public CoreFamily {
 public:
  using CoreFamily::CoreFamily;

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
  // What a setattr through an open handle may change; the times go on to the setattr body.
  struct HandleSetattr {
    std::optional<std::uint64_t> length;
    std::optional<std::uint32_t> mode;
    std::optional<Timestamp> atime;
    std::optional<Timestamp> mtime;
  };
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

 private:
  // The length step of setattr_open_handle: the live file cut under the repository lock and
  // the publication gate; the attributes after it.
  [[nodiscard]] std::expected<InodeAttr, LlError> truncate_open_handle(const OpenHandle& handle, std::uint64_t length);
  struct RenameMove;  // rename once its checks passed (namespace_mutations.cpp)
  struct ModeChange;  // setattr's change of a file's mode (setattr.cpp)
  struct XattrSteps;  // set_xattrs, clear_xattrs (xattr.cpp)
};

}  // namespace orvixfs_core::orvix_ll
