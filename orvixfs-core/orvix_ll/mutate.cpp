// The mutation frame, and the mutations that change only local state: create and mkdir. The
// truncation of an open with TRUNC, on live and detached handles.
#include <cerrno>
#include <utility>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/inode/detached_snapshot.h"
#include "orvixfs-core/orvix_ll/mutation_frame.h"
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

// The parent's record is there and attached.
bool parent_live(const std::optional<InodeSnapshot>& record) { return record && !record->detached; }

// The blob a detached inode's private body still defers to, if it does.
std::optional<DetachedBody::DeferredBlob> deferred_blob_of(InodeShared& shared) {
  // open_lock is held until the function returns. Below it, the snapshot mutex and the body's
  // content lock are taken one after the other, never together, and setattr_detached_handle keeps
  // the same order. A new path that nests them the other way round could deadlock with these two.
  auto inode_lock = shared.open_lock.lock();
  const auto* cell = shared.detached_body.get();
  if (cell == nullptr) {
    return std::nullopt;
  }
  // The shared body is copied out in its own scope, so the snapshot mutex is released before the
  // content lock is taken, and the copied pointer keeps the body alive in between. Frozen content
  // and a freeze failure leave the pointer null and so yield no deferred blob.
  std::shared_ptr<DetachedBody> body;
  {
    auto snapshot = (*cell)->lock();
    if (const auto* shared_body = std::get_if<std::shared_ptr<DetachedBody>>(&snapshot->body)) {
      body = *shared_body;
    }
  }
  if (body == nullptr) {
    return std::nullopt;
  }
  auto content = body->content.read();
  // The blob's description is returned by value because the content lock ends with this function.
  // Another cut may turn the blob into a private copy right afterwards, so a caller has to compare
  // the oid again under its own lock.
  const auto* deferred = std::get_if<DetachedBody::DeferredBlob>(&*content);
  return deferred ? std::optional<DetachedBody::DeferredBlob>(*deferred) : std::nullopt;
}

}  // namespace

// Picks the heap directory that receives a new child. A parent whose record already carries a
// directory node is used as it stands. For a parent with no record, another backing or a null
// node, the directories are ensured by path instead. Callers undo only their own child, so
// directories made here stay in the heap.
std::expected<std::shared_ptr<EphemeralNode>, LlError> parent_dir_node(OrvixLL& ll, heap::EphemeralHeap& heap,
                                                                       std::uint64_t parent, const RepoLocation& location) {
  if (auto record = ll.inode_ops().inode_snapshot(parent)) {
    if (const auto* local = std::get_if<backing::LocalOnly>(&record->backing);
        local && local->node && local->node->kind() == heap::EphemeralNodeKind::Dir) {
      return local->node;
    }
  }
  auto dirs = heap.ensure_dirs(location.org, location.repo, location.path);
  if (!dirs) {
    return std::unexpected(LlError(dirs.error().into_fault()));
  }
  return std::move(*dirs);
}

// Accepts exactly one path component: "a.txt" and "..." pass, while "", ".", "..", "a/b" and a
// name with an embedded NUL do not. enter joins the name to the parent's path, so a slash or a
// dot-dot would make the result point at an entry other than a direct child. Length is not checked
// here.
bool valid_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Refusals that need no lock come first. Then each round of the loop takes the repository lock and
// an epoch, decides whether the entry is ignored, checks write permission and confirms all of it
// in one final admission. The round either returns the frame with the repository lock still held,
// or lets everything go, waits and starts over.
std::expected<MutationFrame, LlError> MutationFrame::enter(OrvixLL& ll, const InodeRef& parent_ref, std::string_view name,
                                                           const MutationKind& kind) {
  const std::uint64_t parent = parent_ref.addr();
  // Names never reach a service path unchecked.
  if (!valid_entry_name(name)) {
    return std::unexpected(LlError(LlError::Posix{EINVAL}));
  }
  // Layout nodes, the root and scaffolding outside every mount.
  if (auto busy = ll.inode_ops().check_layout_busy(parent, name); !busy) {
    return std::unexpected(std::move(busy.error()));
  }
  if (parent == ROOT_ADDR) {
    return std::unexpected(LlError(LlError::OutsideRepoInterior{ROOT_ADDR}));
  }
  if (ll.inode_ops().is_layout_only(parent)) {
    return std::unexpected(LlError(LlError::NotRepoInterior{parent}));
  }
  // A detached parent.
  if (auto record = ll.inode_ops().inode_snapshot(parent); record && record->detached) {
    // A parent with no record at all passes this test and goes on to the location lookup. The
    // parent_live check at the end of each round refuses both cases, since the parent can vanish
    // or be detached while the checks run.
    return std::unexpected(LlError(LlError::Stale{parent}));
  }
  // Where the parent lies.
  auto location = ll.inode_ops().resolve_repo_location(parent);
  if (!location) {
    return std::unexpected(std::move(location.error()));
  }
  MutationFrame frame(ll, parent);
  frame.location_ = std::move(*location);
  // loc refers into the frame itself, so it has to be bound after location_ is filled and must not
  // outlive this function, which moves the frame out to the caller.
  const RepoLocation& loc = frame.location_;
  frame.gate_ = ll.gates().gate(loc.org, loc.repo);
  frame.entry_path_ = join_path(loc.path, name);
  if (ll.data() == nullptr) {
    return std::unexpected(LlError::not_initialized("data layer"));
  }
  for (;;) {
    // The repository lock and write admission.
    frame.repo_guard_.emplace(ll.gates().lock(loc.org, loc.repo));
    // The epoch is taken before the ignore and permission checks, so that the final admission can
    // tell whether a publication step ran while they were being made. It is taken anew in each
    // round because the waits below drop the lock, and an older epoch would say nothing about what
    // happened meanwhile.
    frame.epoch_ = frame.gate_->acquire_for_write();
    // The ignore decision of the entry path, with the parent's rules loaded.
    if (auto loaded = ll.inode_ops().ensure_parent_ignores(loc.org, loc.repo, loc.path, parent_ref); !loaded) {
      return std::unexpected(std::move(loaded.error()));
    }
    // A name the service holds but the view does not show is never written over.
    if (auto shown = ll.inode_ops().refuse_hidden_entry(parent_ref, name); !shown) {
      return std::unexpected(std::move(shown.error()));
    }
    // on_service forces the decision to false without asking the rules, so such an entry goes
    // through the write checks below even where a rule matches it. For an ignored entry those
    // checks and the write handle are skipped, as its content stays local.
    frame.ignored_ = !kind.on_service && ll.data()->is_ignored(loc.org, loc.repo, frame.entry_path_, kind.is_dir);
    // Write permission for what may reach the service.
    if (!frame.ignored_) {
      if (auto writable = ll.inode_ops().ensure_writable(parent); !writable) {
        return std::unexpected(std::move(writable.error()));
      }
      if (kind.data_writable) {
        if (auto writable = ll.data()->ensure_repo_writable(loc.org, loc.repo); !writable) {
          return std::unexpected(LlError(std::move(writable.error())));
        }
      }
    }
    // The write handle of a mutation that publishes at once.
    if (kind.publishing && !frame.ignored_) {
      // The handle is opened before the final admission and given back when the round ends in a
      // wait, so each round that needs one opens its own.
      if (auto writer = frame.change_writer(); !writer) {
        return std::unexpected(std::move(writer.error()));
      }
    }
    // The final check under state_lock.
    if (!frame.admit({frame.entry_path_}) || !parent_live(ll.inode_ops().inode_snapshot(parent))) {
      return std::unexpected(LlError(LlError::Stale{parent}));
    }
    // A mutation sent for the path (or an ancestor) lands, locally too, before this one.
    const bool fenced = frame.gate_->fenced_at_or_above(frame.entry_path_);
    // A removal lands after the publication of the path in flight, never before it: otherwise
    // that publication would bring the entry back on the service.
    const bool applying = kind.removes && !frame.ignored_ && frame.gate_->applying_at_or_below({frame.entry_path_});
    // For example, while a call fences "a", an attempt to create "a/b.txt" finds the fence at an
    // ancestor and waits. If a fence and a publication in flight both stand in the way, only the
    // fence is waited for, and the next round then sees the publication.
    if (!fenced && !applying) {
      return frame;
    }
    // All that this frame holds is released before sleeping, the repository lock last. The
    // operation being waited for may need these locks to land, and would never finish if this
    // thread kept them.
    frame.state_.reset();
    frame.release_write_handle();
    frame.repo_guard_.reset();
    if (fenced) {
      frame.gate_->wait_unfenced(frame.entry_path_);
    } else {
      frame.gate_->wait_applied({frame.entry_path_});
    }
  }
}

// Builds a frame for work on an existing inode instead of a name. No name, ignore, permission or
// fence check is made and the entry path is not set, so the caller does its own checks and then
// calls lock_state and admits, as truncate_open_handle does. With repo_lock false, the repository
// lock is not taken.
MutationFrame MutationFrame::for_inode(OrvixLL& ll, std::uint64_t ino, std::string org, std::string repo, bool repo_lock) {
  MutationFrame frame(ll, ino);
  if (repo_lock) {
    frame.repo_guard_.emplace(ll.gates().lock(org, repo));
  }
  frame.gate_ = ll.gates().gate(org, repo);
  frame.epoch_ = frame.gate_->acquire_for_write();
  // The strings are moved only now because the lock and the gate lookup above still read them.
  frame.location_.org = std::move(org);
  frame.location_.repo = std::move(repo);
  return frame;
}

// Asks the data layer for a writeable and turns it into a handle and a change in one call. Both
// members are set only after both steps succeed, so a failure leaves them as they were.
std::expected<void, LlError> MutationFrame::change_writer() {
  if (ll_->data() == nullptr) {
    return std::unexpected(LlError::not_initialized("data layer"));
  }
  auto writeable = ll_->data()->writeable(location_.org, location_.repo);
  if (!writeable) {
    return std::unexpected(LlError(std::move(writeable.error())));
  }
  auto ensured = orvix_data::WriteHandle::ensure_change(std::move(*writeable));
  if (!ensured) {
    return std::unexpected(LlError(std::move(ensured.error())));
  }
  handle_.emplace(std::move(ensured->first));
  change_.emplace(std::move(ensured->second));
  return {};
}

void MutationFrame::lock_state() { state_.emplace(gate_->lock_state()); }

// Compares with the epoch stored at the last admission. The answer holds only as long as the state
// lock is held, so lock_state comes first and the lock is kept until the change is made.
bool MutationFrame::admits(std::initializer_list<std::string_view> paths) const { return gate_->admits(epoch_, paths); }

// Renews the admission while keeping the repository lock. The state lock goes first, because a
// publication step needs it exclusively. Any earlier answer of admits is void afterwards, so the
// caller has to lock the state and ask again.
void MutationFrame::readmit() {
  state_.reset();
  release_write_handle();
  epoch_ = gate_->acquire_for_write();
}

// Prepares for a service call made without the locks: the paths are fenced, the locks dropped, and
// the caller receives the holds. A mutation that reaches enter for one of these paths, or for
// something below it, then waits until the fence is gone.
std::vector<PublicationGate::ApplyHold> MutationFrame::hold_for_call(std::initializer_list<std::string_view> paths) {
  std::vector<PublicationGate::ApplyHold> holds;
  holds.reserve(paths.size());
  for (std::string_view path : paths) {
    holds.push_back(gate_->hold_apply(std::string(path), /*fences=*/true));
  }
  // The holds must be in place before the locks go. In the other order, another mutation could
  // pass enter's fence test in the gap and land ahead of this one.
  state_.reset();
  repo_guard_.reset();
  if (handle_) {
    handle_->share();
  }
  return holds;
}

// Ends a mutation that succeeded. The parent is touched while the locks are still held, and the
// repository lock is released last. The gate pointer is empty afterwards, so lock_state, admits
// and readmit must not be called on a finished frame; its location can still be read.
void MutationFrame::finish() {
  ll_->inode_ops().touch_inode(parent_);
  state_.reset();
  release_write_handle();
  gate_.reset();
  repo_guard_.reset();
}

// ---- create and mkdir ----

namespace {

// What the table binds to the name, when it is live.
std::optional<InodeKind> bound_kind(OrvixLL& ll, std::uint64_t parent, std::string_view name) {
  if (auto child = ll.inode_ops().existing_child(parent, name)) {
    return child->second.kind;
  }
  return std::nullopt;
}

}  // namespace

// The new file goes first into the heap, then into the inode table, then gets a counted reference
// and, unless it is ignored, an entry in the write log. Only after the frame is finished is a
// handle opened on it. A file that already exists under the name is opened with its content kept.
std::expected<NamespaceOps::CreateReply, LlError> NamespaceOps::create(const InodeRef& parent_ref, std::string_view name,
                                                             std::uint32_t mode) {
  const std::uint64_t parent = parent_ref.addr();
  auto span = ORVIX_SPAN(Level::Debug, kMutateTarget, "create", {"name", std::string(name)}, {"mode", std::uint64_t{mode}},
                         {"parent_ino", parent});
  auto entered = span.enter();
  auto result = [&]() -> std::expected<CreateReply, LlError> {
    auto frame = MutationFrame::enter(core_, parent_ref, name, MutationKind{.op = "create"});
    if (!frame) {
      return std::unexpected(std::move(frame.error()));
    }
    const RepoLocation& location = frame->location();
    // A directory or link the table binds to the name is never handed out as the new file.
    if (auto kind = bound_kind(core_, parent, name); kind && *kind != InodeKind::File) {
      // A directory answers EISDIR and another kind, such as a symlink, answers EEXIST. A file
      // already bound to the name passes and is opened below.
      return std::unexpected(LlError(LlError::Posix{*kind == InodeKind::Directory ? EISDIR : EEXIST}));
    }
    if (parts_.ephemeral == nullptr) {
      return std::unexpected(LlError::not_initialized("ephemeral heap"));
    }
    // Just two modes come out of the request: a single execute bit is enough for the executable
    // one. 0644 & 0111 is 0 and gives the regular mode, while 0755 and 0100 both give the
    // executable mode; the remaining bits are dropped.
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
    auto holder = (*dir_node)->insert_child(name, *fresh);
    if (!holder) {
      ORVIX_ERROR(kMutateTarget, frame->ignored() ? "failed to add ephemeral child" : "failed to add pending VCS child",
                  {"e", holder.error().debug_form()});
      return std::unexpected(LlError(holder.error().into_fault()));
    }
    // insert_child returns the node that holds the name afterwards, which can be one that was
    // there before. If "a.txt" already has a node, holder is that node, inserted is false and the
    // rollback leaves it alone. Without this test a failed create could remove a file that an
    // earlier call made.
    const bool inserted = *holder == *fresh;
    // Takes our node out of the local tree again when a later step fails.
    auto roll_back = [&] {
      if (inserted) {
        (void)(*dir_node)->remove_child(name, fresh->get());
      }
    };
    // The heap can hold a name for which the table has no live binding, so the kind is tested here
    // too. Nothing has to be rolled back: a node that is not a file cannot be the one just made.
    if ((*holder)->kind() != heap::EphemeralNodeKind::File) {
      return std::unexpected(LlError(LlError::Posix{EEXIST}));
    }
    // An ignored file keeps its content in the heap node. For a tracked one the null node means
    // that the content is staged in the write log, and truncate_open_handle reads it that way when
    // it decides whether the read-only checks apply.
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
    // An ignored create may have met an existing node with content, so the size comes from the
    // node that holds the name and not from the fresh one.
    attr.size = frame->ignored() ? (*holder)->attr().size : 0;
    attr.uid = parts_.uid;
    attr.gid = parts_.gid;
    attr.mode = perm;
    attr.kind = InodeKind::File;
    // The record is built before the table entry is taken, so the callback only has to move it in.
    // If the entry is occupied, this record is dropped unused.
    auto record = InodeRecord::make(name, attr, new_backing, *mount_link, parts_.data->is_read_only(location.org, location.repo),
                                    vcs_proto::RepoId(parts_.gates.number(location.org, location.repo)));
    // A record already under the number stays, with its content.
    bool kept_existing = false;
    // The callback returns the attributes that stand in the table, whichever record won. The reply
    // uses these and not the ones filled in above, so opening an existing file reports its real
    // size and times.
    const InodeAttr in_table = parts_.inodes.entry(ino, [&](InodeTable::Entry& entry) {
      if (entry.vacant()) {
        return entry.insert(std::move(record)).attr;
      }
      kept_existing = true;
      return entry.value().attr;
    });
    // bound_kind saw only a live binding of the name, so a record of another kind can still turn
    // up under this number and has to be refused here.
    if (kept_existing && in_table.kind != InodeKind::File) {
      roll_back();
      return std::unexpected(LlError(LlError::Posix{in_table.kind == InodeKind::Directory ? EISDIR : EEXIST}));
    }
    // Before the log entry: the reference keeps the new inode in the table from here on.
    InodeRef inode = core_.inode_ops().acquire_inode(ino);
    // An uncounted reference does not keep the inode in the table, so going on would hand out a
    // file whose record may disappear.
    if (!inode.counted()) {
      roll_back();
      return std::unexpected(LlError(LlError::Stale{ino}));
    }
    if (!frame->ignored()) {
      auto key = core_.read_ops().file_wal_key(ino);
      if (!key) {
        return std::unexpected(std::move(key.error()));
      }
      auto wal = core_.staging_ops().file_wal();
      if (!wal) {
        return std::unexpected(std::move(wal.error()));
      }
      // An empty write is enough to give the new file its log entry, so a tracked file that is
      // never written to still exists as staged content.
      if (auto staged = core_.staging_ops().stage_write(**wal, *key, 0, {}); !staged) {
        return std::unexpected(staged.error().into_ll_error());
      }
    }
    // This is called for every new file, ignored or not, because the file itself may be an ignore
    // file whose rules matter to later decisions. It happens before finish, while the repository
    // lock still keeps other mutations out.
    core_.inode_ops().ignore_file_changed(location.org, location.repo, frame->entry_path());
    frame->finish();
    // The handle is registered after finish, so neither the state lock nor the repository lock is
    // held during it. The reference taken above keeps the inode in place meanwhile.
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

// Takes the same course as create, but writes nothing to the log and opens no handle: the
// directory exists only as a heap node and a table record, and the reply carries the counted
// reference.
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
    // Keeps the twelve permission bits, including setuid, setgid and sticky, and drops the file
    // type: 041755 & 07777 is 01755. Unlike create, the requested bits are stored as they are.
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
    // As in create, only a node that this call put in may be taken out again.
    const bool inserted = *holder == fresh;
    auto roll_back = [&] {
      if (inserted) {
        (void)(*dir_node)->remove_child(name, fresh.get());
      }
    };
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
    // A record already under the number stays and the new one is dropped, so the reply shows the
    // attributes that are really in the table.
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
    // The reference is taken before finish gives up the locks, and the reply passes it on to the
    // caller, who then keeps the directory's record alive.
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

// ---- Truncation on open ----

std::expected<void, LlError> NamespaceOps::open_truncate(const OpenHandle& handle) {
  // The mark is read here without open_lock, so it only selects the path to try. Both paths check
  // again under that lock, and a wrong choice comes back as Stale instead of cutting the wrong
  // body.
  auto detached = [&] { return handle.shared->detach_mark.load(std::memory_order_acquire) != DETACH_MARK_LIVE; };
  if (detached()) {
    auto done = setattr_detached_handle(handle, 0);
    return done ? std::expected<void, LlError>() : std::unexpected(std::move(done.error()));
  }
  auto live =
      setattr_open_handle(handle, HandleSetattr{.length = 0, .mode = std::nullopt, .atime = std::nullopt, .mtime = std::nullopt});
  // The file can be detached between the first test and the cut. Stale together with a mark that
  // is now set means exactly that, and the cut is made once more, on the private body. Stale on a
  // file that is still live goes back to the caller, as does every other error.
  if (!live && live.error().get<LlError::Stale>() && detached()) {
    auto done = setattr_detached_handle(handle, 0);
    return done ? std::expected<void, LlError>() : std::unexpected(std::move(done.error()));
  }
  return live ? std::expected<void, LlError>() : std::unexpected(std::move(live.error()));
}

std::expected<InodeAttr, LlError> NamespaceOps::setattr_open_handle(const OpenHandle& handle, const HandleSetattr& request) {
  const std::uint64_t ino = handle.attr.addr;
  if (auto current = core_.read_ops().ensure_handle_current(handle); !current) {
    return std::unexpected(std::move(current.error()));
  }
  std::optional<InodeAttr> cut;
  // cut stays empty unless a length was given. Without a mode it is the answer; with one, setattr
  // runs after the cut and its reply is the newer one.
  if (request.length) {
    auto done = truncate_open_handle(handle, *request.length);
    if (!done) {
      return std::unexpected(std::move(done.error()));
    }
    cut = std::move(*done);
  }
  // A mode goes to the setattr body, for the incarnation the handle was opened on.
  if (request.mode) {
    // The size is left out because the cut has already been made above. A request with length 0
    // and mode 0755 thus cuts first and then changes only the mode and times.
    return setattr(*handle.inode, SetattrRequest{.size = std::nullopt,
                                                 .mode = request.mode,
                                                 .atime = request.atime,
                                                 .mtime = request.mtime,
                                                 .expected_incarnation = handle.shared->incarnation});
  }
  if (cut) {
    return std::move(*cut);
  }
  // The attributes of the live record while it still matches the handle, else the handle's.
  auto inode_lock = handle.shared->open_lock.lock();
  // Comparing the shared state by pointer shows whether the number still belongs to the file that
  // was opened, since another file's record could stand there by now. A detached file answers from
  // its private snapshot, and the attributes from the time of opening are the last resort.
  auto record = core_.inode_ops().inode_snapshot(ino);
  if (record && !record->detached && record->shared == handle.shared &&
      handle.shared->detach_mark.load(std::memory_order_acquire) == DETACH_MARK_LIVE) {
    return record->attr;
  }
  if (const auto* cell = handle.shared->detached_body.get()) {
    return (*cell)->lock()->attr;
  }
  return handle.attr;
}

// Stored content is read first, with no lock held. Then the repository lock, the state lock and
// the inode's open_lock are taken in that order, with a new check after each, because the file can
// be moved, detached or replaced until the last one is held.
std::expected<InodeAttr, LlError> NamespaceOps::truncate_open_handle(const OpenHandle& handle, std::uint64_t length) {
  const std::uint64_t ino = handle.attr.addr;
  // The repository lock and write admission, as a write takes them.
  auto names = core_.inode_ops().resolve_org_repo(ino);
  if (!names) {
    return std::unexpected(std::move(names.error()));
  }
  // An ignored file still read from its blob is copied before any lock is taken; the copy is
  // re-checked against the file's backing under the locks.
  auto fetched = core_.staging_ops().fetch_ignored_blob(ino);
  if (!fetched) {
    return std::unexpected(std::move(fetched.error()));
  }
  // So is the stored content a cut to a non-zero length keeps.
  std::optional<StagingOps::SeedContent> seed;
  // A cut to 0 keeps no byte, so nothing is read and seed stays empty. Cutting a file of 100 bytes
  // to 10 needs the first 10, so its stored content is fetched here.
  if (length > 0) {
    auto read = core_.staging_ops().fetch_seed_content(ino);
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    seed = std::move(*read);
  }
  // The reads above can take long, so an outdated handle is turned away before any lock is taken.
  // The check that decides is the one made under open_lock below.
  if (*fetched || seed) {
    if (auto current = core_.read_ops().ensure_handle_current(handle); !current) {
      return std::unexpected(std::move(current.error()));
    }
  }
  // The repository lock and write admission, as a write takes them.
  auto frame = MutationFrame::for_inode(core_, ino, names->first, names->second);
  // A tracked file of a read-only repository is refused before anything is staged.
  auto record = core_.inode_ops().inode_snapshot(ino);
  if (!record || record->detached || record->shared != handle.shared) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  // True where the content goes through the write log. A blob copy counts as logged until it has a
  // local node, and a local-only file counts as logged when its node is null, which is how create
  // marks a tracked file. Ignored files and those with their own node are cut locally, so they
  // skip the read-only checks.
  const bool staged_in_log = std::visit(
      Overloaded{[](const backing::Tracked&) { return true; }, [](const backing::Synthetic&) { return true; },
                 [](const backing::BlobCopy& b) { return b.local == nullptr; },
                 [](const backing::LocalOnly& b) { return b.node == nullptr; }, [](const backing::Ignored&) { return false; }},
      record->backing);
  if (staged_in_log) {
    if (auto writable = core_.inode_ops().ensure_writable(ino); !writable) {
      return std::unexpected(std::move(writable.error()));
    }
    if (record->read_only) {
      return std::unexpected(LlError(orvix_data::DataError(orvix_data::DataError::ReadOnly{})));
    }
  }
  // The path is read only after the state lock is taken, since a rename could otherwise change it
  // between the lookup and the admission, which would then be asked about the wrong path.
  frame.lock_state();
  auto path = core_.inode_ops().inode_repo_path(ino);
  if (!path || !frame.admits({*path})) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  // open_lock comes last. The handle is checked once more under it, because the file may have been
  // detached since the record was compared above.
  auto inode_lock = handle.shared->open_lock.lock();
  if (auto current = core_.read_ops().ensure_handle_current(handle); !current) {
    return std::unexpected(std::move(current.error()));
  }
  // The log creates the entry itself; a truncation to empty reads no stored content.
  if (auto cut = core_.staging_ops().truncate(*handle.inode, length, *fetched ? &**fetched : nullptr, seed ? &*seed : nullptr); !cut) {
    return std::unexpected(std::move(cut.error()));
  }
  // The record is read again to pick up the size and times that the cut left. If it is gone, the
  // attributes from the time of opening are returned.
  auto after = core_.inode_ops().inode_snapshot(ino);
  return after ? after->attr : handle.attr;
}

// Changes a file that no longer has a live record. Only the private body and its snapshot are
// touched, not the inode table, and each of length, mtime and mode is applied only when given.
std::expected<InodeAttr, LlError> NamespaceOps::setattr_detached_handle(const OpenHandle& handle, std::optional<std::uint64_t> length,
                                                                   std::optional<Timestamp> mtime,
                                                                   std::optional<std::uint16_t> mode) {
  const std::uint64_t ino = handle.attr.addr;
  InodeShared& shared = *handle.shared;
  // A deferred blob that the cut keeps part of is read with no lock held.
  std::optional<std::pair<vcs_proto::BlobOid, std::vector<std::uint8_t>>> fetched;
  if (length && *length > 0) {
    auto deferred = deferred_blob_of(shared);
    if (deferred) {
      if (parts_.data == nullptr) {
        return std::unexpected(LlError::not_initialized("data layer"));
      }
      auto blob = parts_.data->read_blob(deferred->state, deferred->oid);
      if (!blob) {
        return std::unexpected(LlError(std::move(blob.error())));
      }
      // The oid is kept with the bytes because no lock is held here: another call on the same file
      // can replace the body before the locks below are taken, and the bytes may be used only if
      // the oid still matches.
      fetched.emplace(deferred->oid, std::move(*blob));
    }
  }
  auto inode_lock = shared.open_lock.lock();
  // A live file is refused, since its content does not lie in the private body. open_truncate
  // comes here only after it has seen the detach mark.
  if (shared.detach_mark.load(std::memory_order_acquire) == DETACH_MARK_LIVE) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  const auto* cell = shared.detached_body.get();
  if (cell == nullptr) {
    return std::unexpected(LlError::internal("detached descriptor has no private snapshot"));
  }
  // Frozen content is cut under the snapshot's mutex; a shared body under its own lock.
  std::shared_ptr<DetachedBody> body;
  {
    auto snapshot = (*cell)->lock();
    if (const auto* failure = std::get_if<FreezeFailure>(&snapshot->body)) {
      return std::unexpected(LlError::internal_owned(failure->text ? *failure->text : std::string()));
    }
    if (!length) {
      // No content change.
    } else if (auto* frozen = std::get_if<FrozenContent>(&snapshot->body)) {
      // The frozen bytes are const and may be shared, so the cut works on a copy and swaps in a
      // new buffer; a reader that holds the old pointer keeps the old content. A null pointer
      // counts as empty. Five bytes cut to 2 keep the first two, and extended to 8 they gain three
      // zero bytes.
      auto bytes = frozen->bytes ? std::vector<std::uint8_t>(*frozen->bytes) : std::vector<std::uint8_t>();
      bytes.resize(*length, 0);
      frozen->bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    } else if (auto* shared_body = std::get_if<std::shared_ptr<DetachedBody>>(&snapshot->body)) {
      body = *shared_body;
    } else {
      return std::unexpected(LlError::internal("detached descriptor has no mutable body"));
    }
  }
  if (body) {
    // The write lock covers the whole visit, because one of the cases replaces the variant's
    // content while the others change the body in place.
    auto content = body->content.write();
    auto cut = std::visit(Overloaded{
                              [&](DetachedBody::PrivateCopy& copy) -> std::expected<void, LlError> {
                                if (copy.buffer == nullptr) {
                                  return std::unexpected(LlError::internal("detached descriptor has no mutable body"));
                                }
                                auto resized = heap::HeapBuf::resize(copy.buffer->content(), *length);
                                if (!resized) {
                                  return std::unexpected(WalError::heap(resized.error()).into_ll_error());
                                }
                                return {};
                              },
                              [&](DetachedBody::SharedNode& node) -> std::expected<void, LlError> {
                                if (node.node == nullptr) {
                                  return std::unexpected(LlError::internal("detached descriptor has no mutable body"));
                                }
                                // The length is set on the node itself, so whoever else holds this
                                // node sees the cut as well.
                                if (auto set = node.node->set_len(*length); !set) {
                                  return std::unexpected(LlError(set.error().into_fault()));
                                }
                                return {};
                              },
                              [&](DetachedBody::DeferredBlob& deferred) -> std::expected<void, LlError> {
                                // The blob becomes a private copy that can be cut.
                                if (parts_.data == nullptr) {
                                  return std::unexpected(LlError::not_initialized("data layer"));
                                }
                                std::vector<std::uint8_t> bytes;
                                // Bytes read ahead are used only if the body still defers to the
                                // same blob. Otherwise the blob is read here with the locks held,
                                // which is slower but correct. For length 0 neither branch runs
                                // and the copy starts out empty.
                                if (fetched && fetched->first == deferred.oid) {
                                  bytes = std::move(fetched->second);
                                } else if (*length > 0) {
                                  auto blob = parts_.data->read_blob(deferred.state, deferred.oid);
                                  if (!blob) {
                                    return std::unexpected(LlError(std::move(blob.error())));
                                  }
                                  bytes = std::move(*blob);
                                }
                                bytes.resize(*length, 0);
                                auto wal = core_.staging_ops().file_wal();
                                if (!wal) {
                                  return std::unexpected(std::move(wal.error()));
                                }
                                auto buffer = (*wal)->snapshot_entry(bytes);
                                if (!buffer) {
                                  return std::unexpected(buffer.error().into_ll_error());
                                }
                                *content = DetachedBody::PrivateCopy{std::move(*buffer)};
                                // The assignment above replaced the variant's content, so the
                                // deferred parameter, which referred into it, is dangling from
                                // here on and must not be read again.
                                return {};
                              },
                          },
                          *content);
    if (!cut) {
      return std::unexpected(std::move(cut.error()));
    }
  }
  // The snapshot is locked again only after the content lock is gone, while open_lock is still
  // held. A failed cut has returned by now, so the size and times change only when the content
  // did.
  auto snapshot = (*cell)->lock();
  if (length) {
    snapshot->attr.size = *length;
    snapshot->attr.modified = Timestamp::now();
  }
  // This comes after the length so that an explicit time wins: a request with both ends up with
  // the given mtime and not with the time of the cut.
  if (mtime) {
    snapshot->attr.modified = *mtime;
  }
  if (mode) {
    snapshot->attr.mode = *mode;
  }
  return snapshot->attr;
}

}  // namespace orvixfs_core::orvix_ll
