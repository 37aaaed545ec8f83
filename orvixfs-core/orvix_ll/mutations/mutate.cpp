// create and mkdir: the mutations that change only local state.
#include <cerrno>
#include <utility>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/inode/detached_snapshot.h"
#include "orvixfs-core/orvix_ll/mutations/mutation_frame.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/paths.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/tracing.h"
#include "platform/overloaded.h"

namespace orvixfs_core::orvix_ll {

namespace {

constexpr const char* kMutateTarget = "orvixfs_core::orvix_ll::mutate";
using orvix::platform::tracing::Level;

using orvix::platform::Overloaded;

}  // namespace
// ---- create and mkdir ----

namespace {

// What the table binds to the name, when it is live.
std::optional<InodeKind> bound_kind(OrvixLL& ll, std::uint64_t parent, std::string_view name) {
  if (auto child = ll.inode_ops().existing_child(parent, name)) {
    return child->second.kind;
  }
  // An empty result lets the callers go on; a name held by the local tree alone is caught later,
  // by the kind check after insert_child.
  return std::nullopt;
}

}  // namespace

// The file is entered first as a node in the parent's local directory and then as a record in the
// inode table; a tracked (not ignored) file also gets a write log entry. An existing file of the
// same name is no error: its node and record are kept, and the reply carries the attributes of
// that record.
std::expected<NamespaceOps::CreateReply, LlError> NamespaceOps::create(const InodeRef& parent_ref, std::string_view name,
                                                                       std::uint32_t mode) {
  const std::uint64_t parent = parent_ref.addr();
  auto span = ORVIX_SPAN(Level::Debug, kMutateTarget, "create", {"name", std::string(name)}, {"mode", std::uint64_t{mode}},
                         {"parent_ino", parent});
  auto entered = span.enter();
  // The steps run in a lambda so that each early return ends at the one debug line below, still
  // inside the entered span.
  auto result = [&]() -> std::expected<CreateReply, LlError> {
    // enter() checks the name and parent, waits out fences on the path and decides whether the
    // path is ignored. Its locks stay held until finish() or, on an early return, until the frame
    // is destroyed.
    auto frame = MutationFrame::enter(core_, parent_ref, name, MutationKind{.op = "create"});
    if (!frame) {
      return std::unexpected(std::move(frame.error()));
    }
    // This refers into the frame, so it must not outlive it.
    const RepoLocation& location = frame->location();
    // A directory or link the table binds to the name is never handed out as the new file.
    if (auto kind = bound_kind(core_, parent, name); kind && *kind != InodeKind::File) {
      return std::unexpected(LlError(LlError::Posix{*kind == InodeKind::Directory ? EISDIR : EEXIST}));
    }
    // Checked before anything is inserted, so this return has nothing to undo.
    if (parts_.ephemeral == nullptr) {
      return std::unexpected(LlError::not_initialized("ephemeral heap"));
    }
    // Any one execute bit selects the executable mode, and the other requested bits are dropped:
    // 0755 & 0111 is 0111, giving MODE_EXECUTABLE, while 0644 & 0111 is 0, giving MODE_REGULAR.
    const std::uint16_t perm = (mode & 0111) != 0 ? MODE_EXECUTABLE : MODE_REGULAR;
    auto fresh = EphemeralNode::new_file(*parts_.ephemeral, {}, perm);
    if (!fresh) {
      return std::unexpected(LlError(fresh.error().into_fault()));
    }
    // A failed insertion fails the create: the file would otherwise exist nowhere in the
    // local tree.
    auto dir_node = parent_dir_node(core_, *parts_.ephemeral, parent, location);
    if (!dir_node) {
      return std::unexpected(std::move(dir_node.error()));
    }
    // The result is the node that now holds the name, which may be one that was there before
    // rather than the fresh one.
    auto holder = (*dir_node)->insert_child(name, *fresh);
    if (!holder) {
      ORVIX_ERROR(kMutateTarget, frame->ignored() ? "failed to add ephemeral child" : "failed to add pending VCS child",
                  {"e", holder.error().debug_form()});
      return std::unexpected(LlError(holder.error().into_fault()));
    }
    // Pointer identity tells whether this call added the node. Without it, a rollback could remove
    // a file that existed before the call.
    const bool inserted = *holder == *fresh;
    // Takes our node out of the local tree again when a later step fails.
    auto roll_back = [&] {
      if (inserted) {
        (void)(*dir_node)->remove_child(name, fresh->get());
      }
    };
    // No rollback is needed: the fresh node is a file, so another kind means that the holder was
    // already there and inserted is false.
    if ((*holder)->kind() != heap::EphemeralNodeKind::File) {
      return std::unexpected(LlError(LlError::Posix{EEXIST}));
    }
    const InodeBacking new_backing =
        frame->ignored() ? InodeBacking(backing::LocalOnly{*holder}) : InodeBacking(backing::LocalOnly{nullptr});
    const Timestamp now = Timestamp::now();
    const std::uint64_t ino = core_.inode_ops().child_addr(parent, name);
    auto mount_link = core_.inode_ops().repo_root_of(parent);
    if (!mount_link) {
      roll_back();
      return std::unexpected(std::move(mount_link.error()));
    }
    InodeAttr attr;
    attr.parent = parent;
    attr.created = now;
    attr.modified = now;
    attr.addr = ino;
    // An ignored file may have been in the local tree already, so its size comes from the holder:
    // a 12-byte file is recorded with 12, not 0.
    attr.size = frame->ignored() ? (*holder)->attr().size : 0;
    attr.uid = parts_.uid;
    attr.gid = parts_.gid;
    attr.mode = perm;
    attr.kind = InodeKind::File;
    // The record is built up front but moved into the table only if the entry is vacant; otherwise
    // it is dropped unused.
    auto record = InodeRecord::make(name, attr, new_backing, *mount_link, parts_.data->is_read_only(location.org, location.repo),
                                    vcs_proto::RepoId(parts_.gates.number(location.org, location.repo)));
    // A record already under the number stays, with its content.
    bool kept_existing = false;
    // The attributes are copied out of the entry. The reply uses this copy rather than attr,
    // because a kept record may have another mode, size or times than those requested here.
    const InodeAttr in_table = parts_.inodes.entry(ino, [&](InodeTable::Entry& entry) {
      if (entry.vacant()) {
        return entry.insert(std::move(record)).attr;
      }
      kept_existing = true;
      return entry.value().attr;
    });
    // The earlier kind check went by name, this one goes by inode number. By now our node may be
    // in the local tree, so a refusal has to take it out again.
    if (kept_existing && in_table.kind != InodeKind::File) {
      roll_back();
      return std::unexpected(LlError(LlError::Posix{in_table.kind == InodeKind::Directory ? EISDIR : EEXIST}));
    }
    // Before the log entry: the reference keeps the new inode in the table from here on.
    InodeRef inode = core_.inode_ops().acquire_inode(ino);
    // An uncounted reference would not keep the inode in the table, so the create ends as stale
    // instead of replying with it.
    if (!inode.counted()) {
      roll_back();
      return std::unexpected(LlError(LlError::Stale{ino}));
    }
    // Ignored files stay out of the write log. For a tracked one an empty write at offset 0 is
    // staged, so the log knows the file before any data is written.
    if (!frame->ignored()) {
      auto key = core_.read_ops().file_wal_key(ino);
      if (!key) {
        return std::unexpected(std::move(key.error()));
      }
      auto wal = core_.staging_ops().file_wal();
      if (!wal) {
        return std::unexpected(std::move(wal.error()));
      }
      if (auto staged = core_.staging_ops().stage_write(**wal, *key, 0, {}); !staged) {
        return std::unexpected(staged.error().into_ll_error());
      }
    }
    // Called for ignored and tracked paths alike, while the frame still holds its locks.
    core_.inode_ops().ignore_file_changed(location.org, location.repo, frame->entry_path());
    // finish() touches the parent, then drops the state lock, the write handle, the gate and the
    // repository lock. The frame's gate is null afterwards, so nothing that uses it may follow.
    frame->finish();
    auto handle = core_.read_ops().register_open_handle(inode);
    if (!handle) {
      return std::unexpected(std::move(handle.error()));
    }
    return CreateReply{in_table, std::move(inode), std::move(*handle)};
  }();
  if (!result) {
    ORVIX_DEBUG(kMutateTarget, "create failed", {"error", result.error().debug()});
  }
  return result;
}

// Follows the same order as create, local node first and table record second, but stages no log
// entry and opens no handle.
std::expected<LookupReply, LlError> NamespaceOps::mkdir(const InodeRef& parent_ref, std::string_view name, std::uint32_t mode) {
  const std::uint64_t parent = parent_ref.addr();
  auto span = ORVIX_SPAN(Level::Debug, kMutateTarget, "mkdir", {"name", std::string(name)}, {"mode", std::uint64_t{mode}},
                         {"parent_ino", parent});
  auto entered = span.enter();
  auto result = [&]() -> std::expected<LookupReply, LlError> {
    auto frame =
        MutationFrame::enter(core_, parent_ref, name, MutationKind{.op = "mkdir", .is_dir = true, .data_writable = true});
    if (!frame) {
      return std::unexpected(std::move(frame.error()));
    }
    const RepoLocation& location = frame->location();
    if (auto kind = bound_kind(core_, parent, name); kind && *kind != InodeKind::Directory) {
      return std::unexpected(LlError(LlError::Posix{EEXIST}));
    }
    if (parts_.ephemeral == nullptr) {
      return std::unexpected(LlError::not_initialized("ephemeral heap"));
    }
    // Unlike create, this keeps all permission bits along with setuid, setgid and sticky, and
    // strips file type bits: 040755 & 07777 is 0755. The largest result, 07777, fits in 16 bits.
    const auto perm = static_cast<std::uint16_t>(mode & 07777);
    auto fresh = EphemeralNode::new_dir(perm);
    auto dir_node = parent_dir_node(core_, *parts_.ephemeral, parent, location);
    if (!dir_node) {
      return std::unexpected(std::move(dir_node.error()));
    }
    auto holder = (*dir_node)->insert_child(name, fresh);
    if (!holder) {
      ORVIX_ERROR(kMutateTarget, "failed to add ephemeral dir", {"e", holder.error().debug_form()});
      return std::unexpected(LlError(holder.error().into_fault()));
    }
    // As in create, rollback may remove the node only if this call put it there.
    const bool inserted = *holder == fresh;
    auto roll_back = [&] {
      if (inserted) {
        (void)(*dir_node)->remove_child(name, fresh.get());
      }
    };
    // The fresh node is a directory, so a mismatch means an older node holds the name and there is
    // nothing to roll back.
    if ((*holder)->kind() != heap::EphemeralNodeKind::Dir) {
      return std::unexpected(LlError(LlError::Posix{EEXIST}));
    }
    // A tracked directory resolves its children by path (as a lookup makes it).
    const InodeBacking new_backing =
        frame->ignored() ? InodeBacking(backing::LocalOnly{*holder}) : InodeBacking(backing::Synthetic{});
    const Timestamp now = Timestamp::now();
    const std::uint64_t ino = core_.inode_ops().child_addr(parent, name);
    auto mount_link = core_.inode_ops().repo_root_of(parent);
    if (!mount_link) {
      roll_back();
      return std::unexpected(std::move(mount_link.error()));
    }
    // The size is not assigned for a directory and keeps the InodeAttr default.
    InodeAttr attr;
    attr.parent = parent;
    attr.created = now;
    attr.modified = now;
    attr.addr = ino;
    attr.uid = parts_.uid;
    attr.gid = parts_.gid;
    attr.mode = perm;
    attr.kind = InodeKind::Directory;
    auto record = InodeRecord::make(name, attr, new_backing, *mount_link, parts_.data->is_read_only(location.org, location.repo),
                                    vcs_proto::RepoId(parts_.gates.number(location.org, location.repo)));
    bool kept_existing = false;
    // An occupied entry wins here too, and the reply then carries its attributes instead of the
    // new ones.
    const InodeAttr in_table = parts_.inodes.entry(ino, [&](InodeTable::Entry& entry) {
      if (entry.vacant()) {
        return entry.insert(std::move(record)).attr;
      }
      kept_existing = true;
      return entry.value().attr;
    });
    if (kept_existing && in_table.kind != InodeKind::Directory) {
      roll_back();
      return std::unexpected(LlError(LlError::Posix{EEXIST}));
    }
    // Taken before finish() releases the locks, so the new inode is already referenced when other
    // mutations can run.
    InodeRef inode = core_.inode_ops().acquire_inode(ino);
    if (!inode.counted()) {
      roll_back();
      return std::unexpected(LlError(LlError::Stale{ino}));
    }
    frame->finish();
    return LookupReply{std::move(inode), in_table};
  }();
  if (!result) {
    ORVIX_DEBUG(kMutateTarget, "mkdir failed", {"error", result.error().debug()});
  }
  return result;
}

}  // namespace orvixfs_core::orvix_ll
