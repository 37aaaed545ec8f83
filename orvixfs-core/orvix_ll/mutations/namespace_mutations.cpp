// The mutations that change the namespace or a mode: symlink, rmdir, unlink, rename, setattr.
// Tracked entries reach the service as one apply operation each; ignored ones live only in the
// ephemeral heap. The checks run under the repository lock and the gate's state_lock; the service
// call holds neither, only fencing apply holds of its paths, and the bookkeeping takes state_lock
// again. The gate's order_mutations keeps the mutations of one repository (an unlink and a
// rename of one inode among them) one at a time, so they never interleave their changes.
#include <array>
#include <cerrno>
#include <utility>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/mutations/mutation_frame.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/overlay.h"
#include "orvixfs-core/orvix_ll/sync/realtime_watcher.h"
#include "orvixfs-core/orvix_ll/inode/tree_entry.h"
#include "orvixfs-core/orvix_ll/paths.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {

constexpr const char* kMutateTarget = "orvixfs_core::orvix_ll::mutate";
using orvix::platform::tracing::Level;

bool at_or_below(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

// The order of the namespace mutations of the repository `org`/`repo` names, when the entry lies
// in one (PublicationGate::order_mutations): taken before the mutation frame.
std::optional<orvix::platform::FifoMutexGuard<>> order_mutations_at(RepoGates& gates, const std::optional<std::string>& org,
                                                                    const std::optional<std::string>& repo) {
  if (!org || !repo) {
    return std::nullopt;
  }
  return gates.gate(*org, *repo)->order_mutations();
}

// Whether the record stands for an object of the service's tree (tracked, or ignored by a rule).
bool object_backed(const std::optional<InodeSnapshot>& record) {
  return record &&
         (std::holds_alternative<backing::Tracked>(record->backing) || std::holds_alternative<backing::Ignored>(record->backing));
}

// The local content that lookup kept for a file at `path` (written while a rule ignored the path,
// in the ephemeral heap, not covered by a publication since), published as the file's content:
// a rename of it is a write of the path. Nothing when there is none.
std::expected<void, LlError> publish_kept_content(OrvixLL& ll, const std::string& org, const std::string& repo,
                                                  const InodeRef& inode, const std::string& path) {
  const auto [parent, name] = split_parent_name(path);
  auto dir = ll.parts().ephemeral ? ll.parts().ephemeral->resolve(org, repo, parent) : nullptr;
  auto entry = dir ? dir->child(name) : std::nullopt;
  // The file's own staged content, or a publication of the path, is newer.
  if (!entry || entry->kind != heap::kAttrKindFile || ll.gates().gate(org, repo)->acknowledged(path) ||
      !ll.lookup_ops().has_clean_log_entry(inode.addr())) {
    return {};
  }
  auto bytes = entry->node->read_all();
  if (!bytes) {
    return std::unexpected(LlError::internal("local content node is not a file"));
  }
  auto replaced = ll.staging_ops().replace_content(inode, *bytes);
  if (!replaced) {
    return std::unexpected(std::move(replaced.error()));
  }
  return ll.staging_ops().flush_file_wal(*replaced);
}

// Makes an entry that a rename left under a name the rules do not ignore part of the repository:
// the record takes its tracked form, a file's local content is staged and published, and a
// directory's entries follow one by one (those the rules still ignore stay local). Runs without
// any lock of the rename: the publication takes its own.
std::expected<void, LlError> adopt_moved_entry(OrvixLL& ll, const std::string& org, const std::string& repo,
                                               const InodeRef& parent_ref, std::string_view name, const std::string& path) {
  auto found = ll.lookup_ops().lookup(parent_ref, name);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  const bool is_dir = found->attr.kind == InodeKind::Directory;
  // A read-only repository takes nothing: the entry stays local there.
  if (ll.data()->is_read_only(org, repo) || ll.data()->is_ignored(org, repo, path, is_dir)) {
    return {};
  }
  const std::uint64_t addr = found->inode.addr();
  auto record = ll.inode_ops().inode_snapshot(addr);
  if (!live(record)) {
    return std::unexpected(LlError(LlError::Stale{addr}));
  }
  std::shared_ptr<EphemeralNode> node = backing_node(record->backing);
  if (node == nullptr && !is_dir && std::holds_alternative<backing::Ignored>(record->backing) && ll.parts().ephemeral) {
    node = Overlay::ephemeral_node_for(ll, *ll.parts().ephemeral, addr);  // local content not bound yet
  }
  std::optional<InodeBacking> tracked;
  if (const auto* ignored = std::get_if<backing::Ignored>(&record->backing)) {
    tracked = backing::Tracked{ignored->object};
  } else if (const auto* local = std::get_if<backing::LocalOnly>(&record->backing); local && local->node) {
    // As a directory or file created under a tracked name: resolved by path, content staged.
    tracked = is_dir ? InodeBacking(backing::Synthetic{}) : InodeBacking(backing::LocalOnly{nullptr});
  }
  if (tracked) {
    auto gate = ll.gates().gate(org, repo);
    auto state = gate->lock_state();
    bool changed = false;
    (void)ll.inode_ops().update_inode(addr, [&](InodeRecord& r) {
      if (r.detached || r.shared != record->shared) {
        return;
      }
      if (const auto* ignored = std::get_if<backing::Ignored>(&r.backing); ignored && ignored->node) {
        node = ignored->node;
      }
      r.backing = *tracked;
      changed = true;
    });
    if (!changed) {
      return std::unexpected(LlError(LlError::Stale{addr}));
    }
  }
  if (is_dir) {
    auto listing = ll.lookup_ops().opendir(found->inode, LookupOps::ListingDetail::Names);
    if (!listing) {
      return std::unexpected(std::move(listing.error()));
    }
    for (const DirEntry& entry : ll.lookup_ops().readdir(*listing)) {
      if (auto adopted = adopt_moved_entry(ll, org, repo, found->inode, entry.name, join_path(path, entry.name)); !adopted) {
        return adopted;
      }
    }
    return {};
  }
  if (!tracked) {
    return publish_kept_content(ll, org, repo, found->inode, path);  // tracked already
  }
  if (node == nullptr) {
    return {};  // the service's content is what it shows
  }
  auto bytes = node->read_all();
  if (!bytes) {
    return std::unexpected(LlError::internal("local content node is not a file"));
  }
  auto key = ll.staging_ops().replace_content(found->inode, *bytes);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  return ll.staging_ops().flush_file_wal(*key);
}

}  // namespace

// ---- Symbolic link ----

std::expected<LookupReply, LlError> NamespaceOps::symlink(const InodeRef& parent_ref, std::string_view name,
                                                          std::string_view target) {
  const std::uint64_t parent = parent_ref.addr();
  auto span = ORVIX_SPAN(Level::Debug, kMutateTarget, "symlink", {"name", std::string(name)}, {"parent_ino", parent});
  auto entered = span.enter();
  return logged<LookupReply>("symlink", [&]() -> std::expected<LookupReply, LlError> {
    if (auto checked = entry_checks(core_, parent, name); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    // Anything that holds the name, on the service or locally, keeps it.
    if (auto existing = core_.lookup_ops().lookup(parent_ref, name)) {
      return std::unexpected(LlError(LlError::Posix{EEXIST}));
    } else if (!existing.error().get<LlError::PathNotFound>()) {
      return std::unexpected(std::move(existing.error()));
    }
    auto order = order_mutations_at(parts_.gates, core_.inode_ops().inode_org(parent), core_.inode_ops().inode_repo(parent));
    std::optional<MutationFrame> frame;
    if (auto entered = MutationFrame::enter(core_, parent_ref, name, MutationKind{.op = "symlink", .publishing = true})) {
      frame.emplace(std::move(*entered));
    } else {
      return std::unexpected(std::move(entered.error()));
    }
    if (core_.inode_ops().existing_child(parent, name)) {
      return std::unexpected(LlError(LlError::Posix{EEXIST}));
    }
    const RepoLocation& loc = frame->location();
    const auto target_bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(target.data()), target.size());
    InodeBacking link_backing = backing::Synthetic{};
    std::optional<std::uint64_t> op_id;
    std::vector<PublicationGate::ApplyHold> holds;
    if (frame->ignored()) {
      if (parts_.ephemeral == nullptr) {
        return std::unexpected(LlError::not_initialized("ephemeral heap"));
      }
      auto node = EphemeralNode::new_symlink(*parts_.ephemeral, target_bytes);
      if (!node) {
        return std::unexpected(LlError(node.error().into_fault()));
      }
      auto dir = parent_dir_node(core_, *parts_.ephemeral, parent, loc);
      if (!dir) {
        return std::unexpected(std::move(dir.error()));
      }
      auto holder = (*dir)->insert_child(name, *node);
      if (!holder) {
        ORVIX_ERROR(kMutateTarget, "failed to add ephemeral symlink", {"e", holder.error().debug_form()});
        return std::unexpected(LlError(holder.error().into_fault()));
      }
      if (*holder != *node) {
        // A local entry holds the name already: the link never gets a second target.
        return std::unexpected(LlError(LlError::Posix{EEXIST}));
      }
      link_backing = backing::LocalOnly{*holder};
    } else {
      auto* handle = frame->write_handle();
      if (handle == nullptr || frame->change() == nullptr) {
        return std::unexpected(LlError::internal("symlink mutation is missing its repo guard"));
      }
      vcs_proto::ApplyOp op;
      op.kind = vcs_proto::SymlinkOp{frame->entry_path(), std::string(target)};
      // Across the call only the hold: a create or mkdir of the name waits for the link.
      holds = frame->hold_for_call({frame->entry_path()});
      auto applied = handle->apply(*frame->change(), std::nullopt, std::move(op));
      if (!applied) {
        frame->release_write_handle();
        const std::string org = loc.org;
        const std::string repo = loc.repo;
        holds.clear();
        frame.reset();
        return std::unexpected(core_.realtime_ops().handle_stale_write(org, repo, std::move(applied.error())));
      }
      frame->lock_state();
      op_id = *applied;
      link_backing = backing::Tracked{BlobObject{vcs_proto::git_blob_oid(target_bytes)}};
    }
    const Timestamp now = Timestamp::now();
    const std::uint64_t ino = core_.inode_ops().child_addr(parent, name);
    auto mount_link = core_.inode_ops().repo_root_of(parent);
    if (!mount_link) {
      return std::unexpected(std::move(mount_link.error()));
    }
    InodeAttr attr;
    attr.parent = parent;
    attr.created = now;
    attr.modified = now;
    attr.addr = ino;
    attr.size = target.size();
    attr.uid = parts_.uid;
    attr.gid = parts_.gid;
    attr.mode = 0777;
    attr.kind = InodeKind::Symlink;
    auto record = InodeRecord::make(name, attr, link_backing, *mount_link, parts_.data->is_read_only(loc.org, loc.repo),
                                    vcs_proto::RepoId(parts_.gates.number(loc.org, loc.repo)));
    const InodeAttr in_table = parts_.inodes.entry(ino, [&](InodeTable::Entry& entry) {
      if (entry.vacant()) {
        return entry.insert(std::move(record)).attr;
      }
      return entry.value().attr;
    });
    InodeRef inode = core_.inode_ops().acquire_inode(ino);
    if (!inode.counted()) {
      return std::unexpected(LlError(LlError::Stale{ino}));
    }
    if (op_id) {
      frame->assert_state_locked();  // taken again after the call, or still held from the frame
      if (auto acked = core_.staging_ops().acknowledge_published(*frame->gate(), ino, std::nullopt, std::nullopt,
                                                                 frame->entry_path(), *op_id);
          !acked) {
        return std::unexpected(std::move(acked.error()));
      }
    }
    (void)core_.inode_ops().set_side_content(ino, std::vector<std::uint8_t>(target_bytes.begin(), target_bytes.end()));
    frame->finish();
    return LookupReply{std::move(inode), in_table};
  }());
}

// ---- Remove directory ----

std::expected<void, LlError> NamespaceOps::rmdir(const InodeRef& parent_ref, std::string_view name) {
  const std::uint64_t parent = parent_ref.addr();
  auto span = ORVIX_SPAN(Level::Debug, kMutateTarget, "rmdir", {"name", std::string(name)}, {"parent_ino", parent});
  auto entered = span.enter();
  return logged<void>("rmdir", [&]() -> std::expected<void, LlError> {
    if (auto checked = entry_checks(core_, parent, name); !checked) {
      return checked;
    }
    auto location = core_.inode_ops().resolve_repo_location(parent);
    if (!location) {
      return std::unexpected(std::move(location.error()));
    }
    const RepoLocation loc = std::move(*location);
    const std::string entry_path = join_path(loc.path, name);
    if (parts_.data == nullptr || parts_.ephemeral == nullptr) {
      return std::unexpected(LlError::not_initialized("data layer"));
    }
    // 5-7, before any lock: the lookup and the listing take the gate themselves.
    auto found = core_.lookup_ops().lookup(parent_ref, name);
    if (!found) {
      return std::unexpected(std::move(found.error()));
    }
    if (found->attr.kind != InodeKind::Directory) {
      return std::unexpected(LlError(LlError::Posix{ENOTDIR}));
    }
    {
      auto listing = core_.lookup_ops().opendir(found->inode, LookupOps::ListingDetail::Names);
      if (!listing) {
        return std::unexpected(std::move(listing.error()));
      }
      if (!core_.lookup_ops().readdir(*listing).empty()) {
        return std::unexpected(LlError(LlError::NotEmpty{parent, std::string(name)}));
      }
    }
    // Removing the directory would remove what the listing leaves out.
    if (auto shown = core_.inode_ops().refuse_hidden_entry(found->inode, std::nullopt); !shown) {
      return shown;
    }
    // The way follows the directory's backing: a directory made here and never published
    // (synthetic or local) with nothing acknowledged below it goes locally; anything the
    // service may hold is deleted there.
    const auto dir_record = core_.inode_ops().inode_snapshot(found->inode.addr());
    const bool object_backed = dir_record && (std::holds_alternative<backing::Tracked>(dir_record->backing) ||
                                              std::holds_alternative<backing::Ignored>(dir_record->backing));
    auto order = parts_.gates.gate(loc.org, loc.repo)->order_mutations();
    auto frame = MutationFrame::for_inode(core_, parent, loc.org, loc.repo);
    const auto& gate = frame.gate();
    const bool local_only = !object_backed && !gate->any_acknowledged_at_or_below(entry_path);
    if (!local_only) {
      if (auto writable = core_.inode_ops().ensure_writable(parent); !writable) {
        return writable;
      }
      if (auto writer = frame.change_writer(); !writer) {
        return writer;
      }
    }
    if (!frame.admit({entry_path}) || !live(core_.inode_ops().inode_snapshot(parent))) {
      return std::unexpected(LlError(LlError::Stale{parent}));
    }
    auto parent_node = parts_.ephemeral->resolve(loc.org, loc.repo, loc.path);
    std::shared_ptr<EphemeralNode> dir_node;
    if (parent_node) {
      if (auto child = parent_node->child(name)) {
        dir_node = child->node;
      }
    }
    if (dir_node && dir_node->kind() == heap::EphemeralNodeKind::Dir && !dir_node->list_children().empty()) {
      return std::unexpected(LlError(LlError::NotEmpty{parent, std::string(name)}));
    }
    auto recorded = parts_.inodes.bound(parent, name);
    std::vector<PublicationGate::ApplyHold> holds;  // given back once the directory is gone locally too
    if (!local_only) {
      // Across the call only the hold: a create or mkdir in the directory waits for it.
      holds = frame.hold_for_call({entry_path});
      auto applied = frame.write_handle()->delete_path(
          *frame.change(),
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(entry_path.data()), entry_path.size()));
      if (!applied) {
        holds.clear();
        frame.release_write_handle();
        return std::unexpected(core_.realtime_ops().handle_stale_write(loc.org, loc.repo, std::move(applied.error())));
      }
      frame.lock_state();
      if (auto acked = core_.staging_ops().acknowledge_published(*frame.gate(), std::nullopt, std::nullopt, std::nullopt,
                                                                 entry_path, *applied);
          !acked) {
        return acked;
      }
    }
    if (parent_node) {
      (void)parent_node->remove_child(name);
    }
    core_.inode_ops().remove_child_dir(recorded, parent, name);
    core_.inode_ops().forget_ignore_rules(loc.org, loc.repo, entry_path);
    core_.inode_ops().touch_inode(parent);
    return {};
  }());
}

// ---- Unlink ----

std::expected<void, LlError> NamespaceOps::unlink(const InodeRef& parent_ref, std::string_view name) {
  const std::uint64_t parent = parent_ref.addr();
  auto span = ORVIX_SPAN(Level::Debug, kMutateTarget, "unlink", {"name", std::string(name)}, {"parent_ino", parent});
  auto entered = span.enter();
  return logged<void>("unlink", [&]() -> std::expected<void, LlError> {
    if (auto checked = entry_checks(core_, parent, name); !checked) {
      return checked;
    }
    // A missing name and a directory are refused on both ways, before anything is sent.
    auto found = core_.lookup_ops().lookup(parent_ref, name);
    if (!found) {
      return std::unexpected(std::move(found.error()));
    }
    if (found->attr.kind == InodeKind::Directory) {
      return std::unexpected(LlError(LlError::Posix{EISDIR}));
    }
    const std::uint64_t target = found->inode.addr();
    // The way follows whether the service holds the entry, not the rules alone: an object of
    // its tree that a rule ignores is removed there too.
    const bool on_service = object_backed(core_.inode_ops().inode_snapshot(target));
    // The removal goes out without the repository lock: removals, renames, links and mode
    // changes of the repository keep their order by order_mutations.
    auto order = order_mutations_at(parts_.gates, core_.inode_ops().inode_org(parent), core_.inode_ops().inode_repo(parent));
    std::optional<MutationFrame> frame;
    if (auto entered =
            MutationFrame::enter(core_, parent_ref, name,
                                 MutationKind{.op = "unlink", .publishing = true, .removes = true, .on_service = on_service})) {
      frame.emplace(std::move(*entered));
    } else {
      return std::unexpected(std::move(entered.error()));
    }
    const RepoLocation& loc = frame->location();
    // Under the gate's lock: the name still binds the inode looked up. A rename or unlink
    // that ran meanwhile took it: nothing is removed and nothing is sent.
    auto bound = parts_.inodes.bound(parent, name);
    auto record = core_.inode_ops().inode_snapshot(target);
    if (!bound || *bound != target || !live(record) || record->attr.parent != parent || record->name != name) {
      return std::unexpected(LlError(LlError::PathNotFound{parent, std::string(name)}));
    }
    std::vector<PublicationGate::ApplyHold> holds;
    if (!frame->ignored()) {
      auto* handle = frame->write_handle();
      if (handle == nullptr || frame->change() == nullptr) {
        return std::unexpected(LlError::internal("unlink mutation is missing its repo guard"));
      }
      const std::string& path = frame->entry_path();
      // Across the call only the holds: lookups still find the entry, and what would publish or
      // change the path waits until it is gone locally too.
      holds = frame->hold_for_call({path});
      core_.read_ops().prepare_detach(target);
      auto applied = handle->delete_path(
          *frame->change(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
      if (!applied) {
        const std::string org = loc.org;
        const std::string repo = loc.repo;
        holds.clear();
        frame.reset();
        return std::unexpected(core_.realtime_ops().handle_stale_write(org, repo, std::move(applied.error())));
      }
      // The bookkeeping under state_lock; a step that began meanwhile waits for the holds.
      frame->lock_state();
      if (auto acked =
              core_.staging_ops().acknowledge_published(*frame->gate(), std::nullopt, std::nullopt, std::nullopt, path, *applied);
          !acked) {
        return acked;
      }
    }
    if (parts_.ephemeral != nullptr) {
      if (auto dir = parts_.ephemeral->resolve(loc.org, loc.repo, loc.path)) {
        (void)dir->remove_child(name);
      }
    }
    core_.inode_ops().remove_child(bound, parent, name);
    core_.inode_ops().ignore_file_changed(loc.org, loc.repo, frame->entry_path());
    frame->finish();
    return {};
  }());
}

// ---- Rename ----

namespace {

// The checks of both places before anything is looked up.
std::expected<void, LlError> rename_place_checks(const OrvixLL& ll, std::uint64_t op, std::string_view old_name, std::uint64_t np,
                                                 std::string_view new_name) {
  if (!valid_entry_name(old_name) || !valid_entry_name(new_name)) {
    return std::unexpected(LlError(LlError::Posix{EINVAL}));
  }
  if (auto busy = ll.inode_ops().check_layout_busy(op, old_name); !busy) {
    return busy;
  }
  if (auto busy = ll.inode_ops().check_layout_busy(np, new_name); !busy) {
    return busy;
  }
  for (std::uint64_t p : {op, np}) {
    if (p == ROOT_ADDR) {
      return std::unexpected(LlError(LlError::OutsideRepoInterior{ROOT_ADDR}));
    }
    if (ll.inode_ops().is_layout_only(p)) {
      return std::unexpected(LlError(LlError::NotRepoInterior{p}));
    }
  }
  if (auto same = ll.inode_ops().ensure_same_mount(op, np); !same) {
    return same;
  }
  for (std::uint64_t p : {op, np}) {
    if (auto record = ll.inode_ops().inode_snapshot(p); record && record->detached) {
      return std::unexpected(LlError(LlError::Stale{p}));
    }
  }
  return {};
}

// The entry the new name holds, if any, must be of the moved entry's kind, and an empty
// directory.
std::expected<void, LlError> check_replaced_entry(OrvixLL& ll, const InodeRef& new_parent_ref, std::string_view new_name,
                                                  std::uint64_t moved, bool is_dir) {
  auto target = ll.lookup_ops().lookup(new_parent_ref, new_name);
  if (!target) {
    if (!target.error().get<LlError::PathNotFound>()) {
      return std::unexpected(std::move(target.error()));
    }
    return {};
  }
  if (target->inode.addr() == moved) {
    return {};
  }
  const bool target_dir = target->attr.kind == InodeKind::Directory;
  if (is_dir && !target_dir) {
    return std::unexpected(LlError(LlError::Posix{ENOTDIR}));
  }
  if (!is_dir && target_dir) {
    return std::unexpected(LlError(LlError::Posix{EISDIR}));
  }
  if (target_dir) {
    auto listing = ll.lookup_ops().opendir(target->inode, LookupOps::ListingDetail::Names);
    if (!listing) {
      return std::unexpected(std::move(listing.error()));
    }
    if (!ll.lookup_ops().readdir(*listing).empty()) {
      return std::unexpected(LlError(LlError::Posix{ENOTEMPTY}));
    }
  }
  return {};
}

}  // namespace

// The move of one entry whose checks passed, under its mutation frame (the repository lock and
// the gate's admission): of an ignored entry in the heap alone, of a tracked one through the
// service first.
struct NamespaceOps::RenameMove {
  OrvixLL& ll;
  MutationFrame& frame;
  const std::uint64_t op;
  const std::string_view old_name;
  const std::uint64_t np;
  const std::string_view new_name;
  const std::uint64_t s;  // the moved inode
  const bool is_dir;
  const std::string& org;
  const std::string& repo;
  const RepoLocation& old_loc;
  const RepoLocation& new_loc;
  const std::string& old_path;
  const std::string& new_path;
  // An object of the service's tree that a rule ignores.
  const bool moved_ignored_object;
  // Set when the moved entry may now belong to the repository: adopted once the rename's locks
  // are gone.
  std::optional<std::array<std::string, 3>>& adopt;  // org, repo, new path

  // A node below the old parent's directory of the heap, moved to the new one.
  struct HeapMove {
    std::shared_ptr<EphemeralNode> from, to, node, previous;
  };

  [[nodiscard]] std::expected<void, LlError> move_ignored();
  // Publishes staged content below a moved directory, then sends the rename and relinks.
  [[nodiscard]] std::expected<void, LlError> move_tracked();
  [[nodiscard]] std::expected<void, LlError> flush_below_moved_dir(FileWal& wal);
  // Whether both places still resolve to the paths the rename was admitted for.
  [[nodiscard]] bool paths_unchanged() const;
  [[nodiscard]] bool parents_admitted();
  [[nodiscard]] bool record_matches(const std::optional<InodeSnapshot>& r) const {
    return live(r) && r->attr.parent == op && r->name == old_name;
  }
  [[nodiscard]] std::expected<std::optional<HeapMove>, LlError> heap_move();
  void undo_heap(const HeapMove& m);
  void rules_moved();
  void touch_parents();
};

bool NamespaceOps::RenameMove::parents_admitted() {
  return frame.admit({old_path, new_path}) && live(ll.inode_ops().inode_snapshot(op)) && live(ll.inode_ops().inode_snapshot(np));
}

std::expected<std::optional<NamespaceOps::RenameMove::HeapMove>, LlError> NamespaceOps::RenameMove::heap_move() {
  auto from = ll.parts().ephemeral->resolve(org, repo, old_loc.path);
  if (!from) {
    return std::optional<HeapMove>();
  }
  auto child = from->child(old_name);
  if (!child) {
    return std::optional<HeapMove>();
  }
  auto to = ll.parts().ephemeral->ensure_dirs(org, repo, new_loc.path);
  if (!to) {
    return std::unexpected(LlError::internal_owned("failed to publish ephemeral rename: " + to.error().display()));
  }
  HeapMove m{from, *to, child->node, nullptr};
  if (auto prev = (*to)->child(new_name)) {
    m.previous = prev->node;
  }
  (void)from->remove_child(old_name, m.node.get());
  if (auto put = (*to)->replace_child(new_name, m.node); !put) {
    if (auto back = from->replace_child(old_name, m.node); !back) {
      ORVIX_ERROR(kMutateTarget, "failed to roll back ephemeral rename", {"restore_error", back.error().debug_form()});
    }
    return std::unexpected(LlError::internal_owned("failed to publish ephemeral rename: " + put.error().display()));
  }
  return std::optional<HeapMove>(std::move(m));
}

void NamespaceOps::RenameMove::undo_heap(const HeapMove& m) {
  (void)m.to->remove_child(new_name, m.node.get());
  if (m.previous) {
    (void)m.to->replace_child(new_name, m.previous);
  }
  (void)m.from->replace_child(old_name, m.node);
}

void NamespaceOps::RenameMove::rules_moved() {
  if (is_dir) {
    ll.inode_ops().forget_ignore_rules(org, repo, old_path);
    ll.inode_ops().forget_ignore_rules(org, repo, new_path);
  } else {
    ll.inode_ops().ignore_file_changed(org, repo, old_path);
    ll.inode_ops().ignore_file_changed(org, repo, new_path);
  }
}

void NamespaceOps::RenameMove::touch_parents() {
  ll.inode_ops().touch_inode(op);
  if (np != op) {
    ll.inode_ops().touch_inode(np);
  }
}

std::expected<void, LlError> NamespaceOps::RenameMove::move_ignored() {
  if (!parents_admitted()) {
    return std::unexpected(LlError(LlError::Stale{op}));
  }
  if (!record_matches(ll.inode_ops().inode_snapshot(s))) {
    return std::unexpected(LlError(LlError::Stale{s}));
  }
  auto heap = heap_move();
  if (!heap) {
    return std::unexpected(std::move(heap.error()));
  }
  if (auto relinked = ll.inode_ops().move_child(op, old_name, np, new_name); !relinked) {
    if (*heap) {
      undo_heap(**heap);
    }
    return relinked;
  }
  rules_moved();
  touch_parents();
  // A local entry moved to a name the rules do not ignore belongs to the repository now.
  adopt = {org, repo, new_path};
  return {};
}

std::expected<void, LlError> NamespaceOps::RenameMove::flush_below_moved_dir(FileWal& wal) {
  const std::uint64_t number = ll.gates().number(org, repo);
  const std::string prefix = old_path + "/";
  for (const FileWalKey& key : wal.dirty_keys()) {
    if (key.repo_id != vcs_proto::RepoId(number)) {
      continue;
    }
    auto at = ll.inode_ops().resolve_repo_location(key.addr);
    if (!at || !at->path.starts_with(prefix)) {
      continue;
    }
    if (auto flushed = ll.staging_ops().flush_file_wal(key); !flushed) {
      return flushed;
    }
  }
  return {};
}

bool NamespaceOps::RenameMove::paths_unchanged() const {
  auto old_again = ll.inode_ops().resolve_repo_location(op);
  auto new_again = ll.inode_ops().resolve_repo_location(np);
  return old_again && new_again && old_again->org == org && old_again->repo == repo && new_again->org == org &&
         new_again->repo == repo && join_path(old_again->path, old_name) == old_path &&
         join_path(new_again->path, new_name) == new_path;
}

std::expected<void, LlError> NamespaceOps::RenameMove::move_tracked() {
  // Staged content below a moved directory is published first.
  auto wal = ll.staging_ops().file_wal();
  if (!wal) {
    return std::unexpected(std::move(wal.error()));
  }
  if (is_dir) {
    if (auto flushed = flush_below_moved_dir(**wal); !flushed) {
      return flushed;
    }
  }
  auto key = ll.read_ops().file_wal_key(s);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  const auto& gate = frame.gate();
  for (;;) {
    // A flush takes the gate itself: nothing of the frame but the repository lock is held.
    frame.release_state();
    frame.release_write_handle();
    if (!is_dir) {
      if (auto flushed = ll.staging_ops().flush_file_wal(*key); !flushed) {
        return flushed;
      }
    }
    frame.readmit();
    if (auto writer = frame.change_writer(); !writer) {
      return writer;
    }
    if (!parents_admitted()) {
      return std::unexpected(LlError(LlError::Stale{op}));
    }
    // A publication in flight at or below either path lands first: landing after the rename
    // it would bring the old path back or overwrite the moved entry.
    if (gate->applying_at_or_below({old_path, new_path})) {
      frame.release_state();
      frame.release_write_handle();
      gate->wait_applied({old_path, new_path});
      continue;
    }
    auto record = ll.inode_ops().inode_snapshot(s);
    if (!record_matches(record) || record->shared->incarnation != key->incarnation) {
      return std::unexpected(LlError(LlError::Stale{s}));
    }
    auto inode_lock = record->shared->open_lock.lock();
    if (!ll.read_ops().is_wal_key_current(*key) || ll.parts().inodes.bound(op, old_name) != std::optional<std::uint64_t>(s)) {
      return std::unexpected(LlError(LlError::Stale{s}));
    }
    // Content staged meanwhile is published before the rename.
    if (!is_dir && (*wal)->is_dirty(*key)) {
      continue;
    }
    if (!paths_unchanged()) {
      return std::unexpected(LlError(LlError::Stale{s}));
    }
    vcs_proto::ApplyOp apply_op;
    apply_op.kind = vcs_proto::RenameOp{old_path, new_path};
    // Across the call only the holds of both paths: lookups see the old names until the
    // bookkeeping; publications, metadata writes and creates at or below either path wait.
    inode_lock.unlock();
    auto holds = frame.hold_for_call({old_path, new_path});
    if (auto replaced = ll.parts().inodes.bound(np, new_name); replaced && *replaced != s) {
      ll.read_ops().prepare_detach(*replaced);
    }
    auto applied = frame.write_handle()->apply(*frame.change(), std::nullopt, std::move(apply_op));
    if (!applied) {
      // The refresh after a stale write resets inodes, this one included: nothing of ours may
      // be held while it runs.
      holds.clear();
      frame.release_write_handle();
      return std::unexpected(ll.realtime_ops().handle_stale_write(org, repo, std::move(applied.error())));
    }
    // The bookkeeping under state_lock; a step that began meanwhile waits for the holds.
    frame.lock_state();
    if (auto relinked = ll.inode_ops().move_child(op, old_name, np, new_name); !relinked) {
      return relinked;
    }
    if (auto heap = heap_move(); !heap) {
      return std::unexpected(std::move(heap.error()));
    }
    gate->rekey_acknowledged(old_path, new_path);
    if (auto acked =
            ll.staging_ops().acknowledge_published(*frame.gate(), std::nullopt, std::nullopt, std::nullopt, old_path, *applied);
        !acked) {
      return acked;
    }
    if (auto acked = ll.staging_ops().acknowledge_published(*frame.gate(), s, std::nullopt, std::nullopt, new_path, *applied);
        !acked) {
      return acked;
    }
    rules_moved();
    touch_parents();
    // An ignored object moved to a name the rules do not ignore is tracked from here on.
    if (moved_ignored_object) {
      adopt = {org, repo, new_path};
    }
    return {};
  }
}

std::expected<void, LlError> NamespaceOps::rename(const InodeRef& old_parent_ref, std::string_view old_name,
                                                  const InodeRef& new_parent_ref, std::string_view new_name) {
  const std::uint64_t op = old_parent_ref.addr();
  const std::uint64_t np = new_parent_ref.addr();
  auto span = ORVIX_SPAN(Level::Debug, kMutateTarget, "rename", {"old_name", std::string(old_name)},
                         {"new_name", std::string(new_name)}, {"old_parent_ino", op}, {"new_parent_ino", np});
  auto entered = span.enter();
  // Set when the moved entry may now belong to the repository: adopted once the rename's locks
  // are gone.
  std::optional<std::array<std::string, 3>> adopt;  // org, repo, new path
  auto renamed = logged<void>("rename", [&]() -> std::expected<void, LlError> {
    if (auto placed = rename_place_checks(core_, op, old_name, np, new_name); !placed) {
      return placed;
    }
    auto old_loc = core_.inode_ops().resolve_repo_location(op);
    if (!old_loc) {
      return std::unexpected(std::move(old_loc.error()));
    }
    auto new_loc = core_.inode_ops().resolve_repo_location(np);
    if (!new_loc) {
      return std::unexpected(std::move(new_loc.error()));
    }
    const std::string org = old_loc->org;
    const std::string repo = old_loc->repo;
    const std::string old_path = join_path(old_loc->path, old_name);
    const std::string new_path = join_path(new_loc->path, new_name);
    // Before the locks (the lookup takes the gate itself).
    auto moved = core_.lookup_ops().lookup(old_parent_ref, old_name);
    if (!moved) {
      return std::unexpected(std::move(moved.error()));
    }
    const std::uint64_t s = moved->inode.addr();
    const bool is_dir = moved->attr.kind == InodeKind::Directory;
    if (op == np && old_name == new_name) {
      return {};
    }
    // A directory never moves into its own subtree.
    if (is_dir && at_or_below(new_path, old_path)) {
      return std::unexpected(LlError(LlError::Posix{EINVAL}));
    }
    if (auto fits = check_replaced_entry(core_, new_parent_ref, new_name, s, is_dir); !fits) {
      return fits;
    }
    if (parts_.data == nullptr || parts_.ephemeral == nullptr) {
      return std::unexpected(LlError::not_initialized("data layer"));
    }
    // Local content a file kept from an ignored past moves with it: published first, before
    // the rename's locks (the publication takes its own).
    if (!is_dir && !parts_.data->is_ignored(org, repo, old_path, false)) {
      if (auto kept = publish_kept_content(core_, org, repo, moved->inode, old_path); !kept) {
        return kept;
      }
    }
    // The ignore test takes the moved inode's kind.
    auto order = parts_.gates.gate(org, repo)->order_mutations();
    auto frame = MutationFrame::for_inode(core_, s, org, repo);
    if (auto loaded = core_.inode_ops().ensure_parent_ignores(org, repo, old_loc->path, old_parent_ref); !loaded) {
      return loaded;
    }
    // The way follows whether the service holds the entry: an object of its tree is renamed
    // there whatever the rules say; a local entry moves locally when its old path is ignored
    // (a directory also by the directory-only rules).
    const auto moved_record = core_.inode_ops().inode_snapshot(s);
    const bool on_service = object_backed(moved_record);
    const bool moved_ignored_object = moved_record && std::holds_alternative<backing::Ignored>(moved_record->backing);
    const bool ignored = !on_service && (parts_.data->is_ignored(org, repo, old_path, false) ||
                                         (is_dir && parts_.data->is_ignored(org, repo, old_path, true)));
    if (!ignored) {
      if (auto writable = core_.inode_ops().ensure_writable(op); !writable) {
        return writable;
      }
      if (auto writable = core_.inode_ops().ensure_writable(np); !writable) {
        return writable;
      }
    }
    RenameMove move{core_,    frame,    op,       old_name, np,
                    new_name, s,        is_dir,   org,      repo,
                    *old_loc, *new_loc, old_path, new_path, moved_ignored_object,
                    adopt};
    return ignored ? move.move_ignored() : move.move_tracked();
  }());
  if (!renamed || !adopt) {
    return renamed;
  }
  return logged<void>("rename", adopt_moved_entry(core_, (*adopt)[0], (*adopt)[1], new_parent_ref, new_name, (*adopt)[2]));
}

// ---- Set attributes ----

}  // namespace orvixfs_core::orvix_ll
