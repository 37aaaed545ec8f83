// Resets of a repository's local view: eviction of stale inodes, the full reset after a change
// switch, the reset after a commit advance of the same change, and the selective reset after a
// realtime update. See ARCHITECTURE.md, "Changes, bookmarks and resets".

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/inode/kernel_cache.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/orvix_ll/inode/tree_entry.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {

constexpr std::string_view kTarget = "orvixfs_core::orvix_ll::reset";

std::string_view kind_text(InodeKind kind) {
  switch (kind) {
    case InodeKind::File: return "File";
    case InodeKind::Directory: return "Directory";
    case InodeKind::Symlink: return "Symlink";
  }
  return "File";
}

// Parent part and name of a repository-relative path ("" and the path without a "/").
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return {std::string_view{}, path};
  }
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", and an empty path gives one empty piece, not
// zero. The views point into `path`, which must outlive them.
std::vector<std::string_view> split_all(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Drops the empty pieces that split_all keeps. An empty path therefore has no components, and a
// walk along it stays at the directory it started from.
std::vector<std::string_view> non_empty_components(std::string_view path) {
  std::vector<std::string_view> out;
  for (auto piece : split_all(path)) {
    if (!piece.empty()) {
      out.push_back(piece);
    }
  }
  return out;
}

// An entry as the reset compares it: kind, permission bits, size, backing.
struct EntryView {
  InodeKind kind = InodeKind::File;
  std::uint16_t mode = 0;
  std::uint64_t size = 0;
  InodeBacking backing;
};

// The Synthetic backing says that no Git object stands behind the directory. tree_of gives none
// for such a view, so a walk through the commit finds no tree to descend into.
EntryView local_directory(std::uint16_t mode) { return EntryView{InodeKind::Directory, mode, 0, backing::Synthetic{}}; }

// The pointer leads into `backing` itself, so it holds only while that backing lives and is not
// reassigned. Null means any backing other than Tracked.
const RepoObject* object_of_backing(const InodeBacking& backing) {
  if (const auto* tracked = std::get_if<backing::Tracked>(&backing)) {
    return &tracked->object;
  }
  return nullptr;
}

// Gives the tree a walk may list next. A file, a symbolic link and a directory without a tracked
// tree all give none.
std::optional<vcs_proto::TreeOid> tree_of(const EntryView& view) {
  if (view.kind != InodeKind::Directory) {
    return std::nullopt;
  }
  if (const auto* object = object_of_backing(view.backing)) {
    if (const auto* tree = std::get_if<TreeObject>(object)) {
      return tree->oid;
    }
  }
  return std::nullopt;
}

ConflictedObject conflicted_from(const std::vector<vcs_proto::OidBytes>& adds, const std::vector<vcs_proto::OidBytes>& removes) {
  ConflictedObject out;
  out.adds.assign(adds.begin(), adds.end());
  out.removes.assign(removes.begin(), removes.end());
  return out;
}

}  // namespace

// ---- Eviction ----

void VcsOps::evict_inode_for_reset(const std::vector<EvictCandidate>& candidates) {
  // Holding the shared pointer keeps the invalidator alive for the whole loop. It may be null, and
  // then the kernel is told nothing.
  const std::shared_ptr<KernelCacheInvalidator> hook = core_.inode_ops().kernel_cache_hook();
  std::vector<std::uint64_t> unbound;
  for (const auto& candidate : candidates) {
    // Out of the name space first: no lookup finds it from here on.
    parts_.inodes.unbind(candidate.parent, candidate.name);
    // The kind has to be read now, because the record may be gone a few steps further on.
    // Directories are gathered so that the names below them can be forgotten in one call after the
    // loop.
    if (parts_.inodes.with(candidate.ino, [](const InodeRecord* record) {
          return record != nullptr && record->attr.kind == InodeKind::Directory;
        })) {
      unbound.push_back(candidate.ino);
    }
    if (hook != nullptr) {
      hook->invalidate_inode(candidate.ino);
    }
    // The removal decision under the record's bucket lock, as InodeRef's release makes it.
    std::optional<InodeRecord> removed =
        parts_.inodes.entry(candidate.ino, [](InodeTable::Entry& entry) -> std::optional<InodeRecord> {
          // A record leaves only if it is present, unreferenced and not pinned, and the test and
          // the removal happen in one entry access so that no reference can be taken in between.
          // Moving the record out lets the cleanup run after that access has ended.
          if (entry.vacant() || entry.value().refcount != 0 || entry.value().pinned) {
            return std::nullopt;
          }
          return entry.remove();
        });
    if (!removed) {
      // Still referenced (or gone): its open files are frozen, its staged content dropped.
      core_.read_ops().detach_open_file(candidate.ino, true);
      // The observer hears nothing about this inode, as its record was not removed here.
      continue;
    }
    // Side content, conflict text and staged content of the removed record.
    core_.inode_ops().drop_inode_leftovers(candidate.ino, removed->shared, true);
    if (parts_.observer != nullptr) {
      parts_.observer->inode_retired(candidate.ino);
    }
  }
  // Names below the evicted directories (of children whose records left earlier) are unreachable.
  parts_.inodes.forget_children_of(std::move(unbound));
}

// ---- Collections shared by the resets ----

std::vector<std::uint64_t> VcsOps::repo_root_inodes(std::string_view org, std::string_view repo) const {
  // Where the data layer knows a canonical ID, mounts are compared by it alone, so a mount of the
  // same repository under other names still matches, while a mount record without an ID does not.
  // Without a canonical ID, org and repo must both be equal.
  const std::optional<std::string> repo_id = parts_.data ? parts_.data->canonical_id(org, repo) : std::nullopt;
  std::vector<std::uint64_t> roots;
  parts_.layout.for_each_node([&](const std::uint64_t& ino, const LayoutNode& node) {
    const auto* mount = node.as_mount();
    if (mount == nullptr || mount->mount == nullptr) {
      return;
    }
    const MountRecord& record = *mount->mount;
    const bool matches =
        repo_id ? (record.repo_id != nullptr && *record.repo_id == *repo_id) : (record.org == org && record.repo == repo);
    if (matches) {
      roots.push_back(ino);
    }
  });
  return roots;
}

namespace {

using ChildGroups = std::unordered_map<std::uint64_t, std::vector<EvictCandidate>>;

}  // namespace

// Groups every record by its parent in one pass over the table, then walks breadth first from the
// roots, so a directory comes before its children in the result. With inode 2 under root 1 and
// inode 3 under 2, the result is 2, 3. The roots themselves are not included.
std::vector<EvictCandidate> VcsOps::collect_reset_descendants(const std::vector<std::uint64_t>& roots) const {
  ChildGroups groups;
  parts_.inodes.for_each([&](const std::uint64_t& ino, const InodeRecord& record) {
    if (record.attr.parent) {
      groups[*record.attr.parent].push_back(EvictCandidate{record.name, ino, *record.attr.parent});
    }
  });
  std::vector<EvictCandidate> out;
  std::deque<std::uint64_t> queue(roots.begin(), roots.end());
  while (!queue.empty()) {
    const std::uint64_t ino = queue.front();
    queue.pop_front();
    auto group = groups.find(ino);
    if (group == groups.end()) {
      continue;
    }
    std::vector<EvictCandidate> children = std::move(group->second);
    // A group is taken out once it is used. A root given twice, or a loop among parent links, then
    // finds no group the second time, and the walk ends.
    groups.erase(group);
    for (auto& child : children) {
      const auto node = parts_.layout.node(child.ino);
      if (node && node->as_mount() != nullptr) {
        continue;  // another repository's root: not this reset's
      }
      // A layout inode that is no mount is walked through but not returned: it has to survive the
      // reset, while the ordinary inodes below it have to go.
      queue.push_back(child.ino);
      if (!node) {
        out.push_back(std::move(child));
      }
    }
  }
  return out;
}

// ---- Full reset ----

std::expected<void, LlError> VcsOps::reset_repo_state(std::string_view org, std::string_view repo,
                                                      const vcs_proto::TreeOid& root_tree) {
  // The gate's mutex for the whole reset; writes admitted before it become stale.
  const std::shared_ptr<PublicationGate> gate = parts_.gates.gate(org, repo);
  auto state = gate->lock_state();
  gate->advance_epoch();

  const std::vector<std::uint64_t> roots = repo_root_inodes(org, repo);
  ORVIX_INFO(kTarget, "resetting repo state after switch", {"org", std::string(org)}, {"repo", std::string(repo)},
             {"repo_root_count", static_cast<std::uint64_t>(roots.size())});
  // With no roots the loops below have nothing to do, but the ignore rules, the local-only entries
  // and the gate's records are still cleared, as they belong to the repository and not to an
  // inode.
  if (roots.empty()) {
    ORVIX_DEBUG(kTarget, "reset_repo_state: no repo root inodes to update (not yet looked up)", {"org", std::string(org)},
                {"repo", std::string(repo)});
  }
  // Roots onto the new tree.
  for (const std::uint64_t root : roots) {
    (void)core_.inode_ops().update_inode(root, [&](InodeRecord& record) {
      if (record.attr.kind != InodeKind::Directory) {
        ORVIX_ERROR(kTarget, "repo root inode is not a directory — invariant violated", {"addr", root},
                    {"itype", std::string(kind_text(record.attr.kind))});
      }
      // The root keeps its inode number and its references; a new backing is enough to put it onto
      // the new tree.
      record.backing = backing::Tracked{TreeObject{root_tree}};
    });
    ORVIX_DEBUG(kTarget, "updated repo root backing OID", {"root_addr", root});
  }
  // Everything below them out of the name space.
  const std::vector<EvictCandidate> candidates = collect_reset_descendants(roots);
  ORVIX_INFO(kTarget, "evicting stale descendant inodes", {"org", std::string(org)}, {"repo", std::string(repo)},
             {"descendant_count", static_cast<std::uint64_t>(candidates.size())});
  // The roots already carry the new tree at this point, so a name looked up again right after its
  // eviction is searched for in the new tree and not in the old one.
  evict_inode_for_reset(candidates);
  ORVIX_DEBUG(kTarget, "invalidated FUSE kernel cache entries",
              {"invalidated_count", static_cast<std::uint64_t>(candidates.size() + roots.size())});
  // Ignore rules, local-only entries and the gate's records.
  if (parts_.data != nullptr) {
    parts_.data->clear_ignore_tracker(org, repo);
  }
  // Unlike the reset after a commit advance, this one carries no local state over: the
  // repository's ephemeral tree goes as a whole, and the gate's records are cleared without being
  // compared with the new commit.
  if (parts_.ephemeral != nullptr) {
    parts_.ephemeral->remove_repo_root(org, repo);
  }
  gate->clear_acknowledged();
  return {};
}

// ---- Reset after a commit advance ----

namespace {

// What planning needs to know of one live inode, copied so that no table access is held open while
// trees are listed. `path` is relative to the repository root. `key` finds the inode's write-ahead
// log entry by inode number, incarnation and repository ID together.
struct Snapshot {
  EvictCandidate candidate;
  InodeAttr attr;
  InodeBacking backing;
  std::string path;
  FileWalKey key;
};

// Local state that wins over the commit at one path. An empty view is an override too: the path
// has a published record, but neither a live inode nor one kept in the record, so a walk that
// passes through finds nothing there.
struct Override {
  std::optional<EntryView> view;
};

// `inode` points into CommitAdvanceReset::snapshots, so that vector must not change once plans
// exist. An empty `entry` means that neither the commit nor local state has the path, and the
// inode will be evicted.
struct Plan {
  const Snapshot* inode = nullptr;
  std::optional<EntryView> entry;
};

EntryView view_of(const Snapshot& snapshot) {
  return EntryView{snapshot.attr.kind, snapshot.attr.mode, snapshot.attr.size, snapshot.backing};
}

bool same_object(const RepoObject& a, const RepoObject& b) { return a == b; }

}  // namespace

// One reset after a commit advance, run under the gate's state lock: the live inodes below the
// repository's roots are planned against the new commit, with what this file system published
// beyond the base or staged overriding it, then rebound, kept or evicted.
struct VcsOps::CommitAdvanceReset {
  // The references and views here belong to the caller, reset_after_commit_advance, so the object
  // must not outlive that call.
  OrvixLL& ll;
  const std::string_view org;
  const std::string_view repo;
  const orvix_data::WriteBase& base;
  const std::optional<std::vector<vcs_proto::ConflictInfo>>& conflicts;
  const vcs_proto::TreeOid& root_tree;
  PublicationGate& gate;
  const std::shared_ptr<FileWal> wal;

  // Points into `conflicts`, and stays empty when no list was given.
  std::map<std::string, const vcs_proto::ConflictInfo*, std::less<>> conflict_index{};
  std::vector<std::uint64_t> roots{};
  std::vector<Snapshot> snapshots{};
  // Points into `snapshots`, so it may be filled only when that vector has reached its final size.
  std::map<std::string, const Snapshot*, std::less<>> by_path{};
  // A copy of the gate's records, in path order.
  std::map<std::string, AckView, std::less<>> published{};
  std::map<std::string, Override, std::less<>> overrides{};
  std::set<std::string, std::less<>> override_ancestors{};
  // Tree IDs already known for some directory paths. A walk goes on from such an ID without
  // listing the directory's parent.
  std::map<std::string, vcs_proto::TreeOid, std::less<>> hint_map{};
  // Every tree is listed once.
  std::map<vcs_proto::TreeOid, std::shared_ptr<const std::vector<vcs_proto::TreeItem>>> memo{};

  // The live inodes below the roots with their paths.
  [[nodiscard]] std::expected<void, LlError> snapshot_inodes();
  // The paths whose local state overrides the commit, and the directories above them.
  void collect_overrides();
  [[nodiscard]] std::expected<std::vector<Plan>, LlError> plan();
  // What an inode's path resolves to in the new commit, overrides and hints first; none when
  // the commit lacks it.
  [[nodiscard]] std::expected<std::optional<EntryView>, LlError> resolve_in_commit(const Snapshot& snapshot);
  [[nodiscard]] std::expected<std::shared_ptr<const std::vector<vcs_proto::TreeItem>>, LlError> listing(
      const vcs_proto::TreeOid& tree);
  // A conflicted file's entry gets its conflict as the backing.
  void add_conflict(const Snapshot& snapshot, EntryView& resolved) const;
  // From here on nothing fails.
  void rebind_keep_or_evict(const std::vector<Plan>& plans);
  void settle_published();
};

std::expected<void, LlError> VcsOps::CommitAdvanceReset::snapshot_inodes() {
  roots = ll.vcs_ops().repo_root_inodes(org, repo);
  const std::vector<EvictCandidate> descendants = ll.vcs_ops().collect_reset_descendants(roots);
  snapshots.reserve(descendants.size());
  for (const auto& candidate : descendants) {
    auto record = ll.inode_ops().inode_snapshot(candidate.ino);
    // The inode may have left or been detached since the descendants were collected. It then has
    // no place in the new view, and skipping it is enough.
    if (!record || record->detached) {
      continue;
    }
    auto location = ll.inode_ops().resolve_repo_location(candidate.ino);
    if (!location) {
      return std::unexpected(std::move(location.error()));
    }
    snapshots.push_back(Snapshot{candidate, record->attr, record->backing, std::move(location->path),
                                 FileWalKey{candidate.ino, record->shared->incarnation, record->shared->repo_id}});
  }
  // A second loop, run after the last push_back, so that the stored pointers stay valid. When two
  // snapshots share a path, as with two mounts of one repository, the first one stays in the
  // index.
  for (const auto& snapshot : snapshots) {
    by_path.emplace(snapshot.path, &snapshot);
  }
  return {};
}

// Fills `published`, `overrides` and `override_ancestors` in this order, as each is built from the
// one before. The predicate copies every record and answers false, so this pass over the gate
// removes nothing.
void VcsOps::CommitAdvanceReset::collect_overrides() {
  (void)gate.remove_acknowledged_if([&](const std::string& path, const AckView& view) {
    published.emplace(path, view);
    return false;
  });
  // Overrides from published records: beyond the base, or newer locally.
  for (const auto& [path, record] : published) {
    const Snapshot* live = nullptr;
    if (auto it = by_path.find(path); it != by_path.end()) {
      live = it->second;
    }
    const bool newer_locally = live != nullptr && wal != nullptr && wal->has_unacknowledged_changes(live->key, record.generation);
    // With base.snapshot_op_id 10, a record whose last_op_id is 12 lies beyond the base and
    // overrides the commit. One with 8 or 10 is already contained in the base and gives way,
    // unless the log holds changes newer than the record's generation.
    if (record.last_op_id <= base.snapshot_op_id && !newer_locally) {
      continue;
    }
    Override entry;
    if (live != nullptr) {
      // The live inode is what this file system published (or changed since).
      entry.view = view_of(*live);
    } else if (record.inode) {
      // No live inode is left, so the view is rebuilt from what the record kept. Its Synthetic
      // backing names no object, so nothing below this path is looked for in the commit by way of
      // it.
      entry.view = record.inode->attr.kind == InodeKind::Directory ? local_directory(record.inode->attr.mode)
                                                                   : EntryView{record.inode->attr.kind, record.inode->attr.mode,
                                                                               record.inode->attr.size, backing::Synthetic{}};
    }
    overrides.emplace(path, std::move(entry));
  }
  // Overrides from staged content not yet published.
  if (wal != nullptr) {
    for (const auto& snapshot : snapshots) {
      // A path with a published record was judged above with its generation taken into account.
      // The plain dirty test is meant for paths that were never published.
      if (published.contains(snapshot.path) || overrides.contains(snapshot.path)) {
        continue;
      }
      if (wal->is_dirty(snapshot.key)) {
        overrides.emplace(snapshot.path, Override{view_of(snapshot)});
      }
    }
  }
  // Directories above an override with a view stay, as local directories when the commit
  // lacks them.
  for (const auto& [path, entry] : overrides) {
    // An override without a view stands for nothing at its path, so it gives no reason to keep the
    // directories above it.
    if (!entry.view) {
      continue;
    }
    // Stops at each "/" in turn: for "a/b/c" it adds "a" and then "a/b", but not the path itself.
    // A path without "/" adds nothing, since the root is kept anyway.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      override_ancestors.insert(path.substr(0, slash));
    }
  }
}

std::expected<std::shared_ptr<const std::vector<vcs_proto::TreeItem>>, LlError> VcsOps::CommitAdvanceReset::listing(
    const vcs_proto::TreeOid& tree) {
  // Inodes in the same directory share all the trees above them. Looking up by tree ID also covers
  // two paths that hold the same tree.
  if (auto it = memo.find(tree); it != memo.end()) {
    return it->second;
  }
  if (ll.parts().data == nullptr) {
    // The data layer is needed only once a walk has to list a tree, so a reset with no inode to
    // plan gets by without one.
    return std::unexpected(LlError::internal("reset without a data layer"));
  }
  auto listed = ll.parts().data->list_tree(org, repo, tree);
  if (!listed) {
    return std::unexpected(LlError(std::move(listed.error())));
  }
  memo.emplace(tree, *listed);
  return *listed;
}

// Walks down from the root tree one component at a time: `prefix` is the path so far, `resolved`
// the entry found there and `current` the tree to search next. For "a/b/f" it asks for "a", "a/b"
// and "a/b/f" in turn. Overrides and hints count only above the last component; plan has already
// left out inodes that are overridden themselves, and a hint carries no kind, mode or size.
std::expected<std::optional<EntryView>, LlError> VcsOps::CommitAdvanceReset::resolve_in_commit(const Snapshot& snapshot) {
  const std::vector<std::string_view> components = split_all(snapshot.path);
  std::optional<vcs_proto::TreeOid> current = root_tree;
  std::optional<EntryView> resolved;
  std::string prefix;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    if (!prefix.empty() || i > 0) {
      prefix += '/';
    }
    prefix += components[i];
    if (auto over = overrides.find(prefix); !last && over != overrides.end()) {
      // An empty view leaves `resolved` empty, and the walk then ends as not found unless a deeper
      // override needs this directory.
      resolved = over->second.view;
    } else if (auto hinted = hint_map.find(prefix); !last && hinted != hint_map.end()) {
      // The ID is enough to descend. `resolved` can be left alone because a further component
      // follows and will set it.
      current = hinted->second;
      continue;
    } else if (current) {
      auto items = listing(*current);
      if (!items) {
        return std::unexpected(std::move(items.error()));
      }
      resolved.reset();
      for (const auto& item : **items) {
        if (item.name == components[i]) {
          resolved =
              EntryView{inode_kind_of(item), permission_bits(item.kind), item.size, backing::Tracked{repo_object_of(item)}};
          break;
        }
      }
    } else {
      // There is no tree to search, because the directory above is local or no directory at all.
      resolved.reset();
    }
    if (!resolved) {
      // The commit lacks this directory, but local state lies somewhere below it. It is taken as a
      // local directory and the walk goes on without a tree, so a deeper component is found only
      // through an override, a hint or another such ancestor.
      if (override_ancestors.contains(prefix)) {
        resolved = local_directory(snapshot.attr.mode);
        current.reset();
        continue;
      }
      return std::nullopt;
    }
    // None for a file or a local directory, so the next component cannot be found by listing.
    current = tree_of(*resolved);
  }
  return resolved;
}

void VcsOps::CommitAdvanceReset::add_conflict(const Snapshot& snapshot, EntryView& resolved) const {
  if (resolved.kind == InodeKind::Directory) {
    return;
  }
  // An entry with no tracked object, or with one that is not a plain blob, has no file content
  // that a conflict could replace.
  const RepoObject* object = object_of_backing(resolved.backing);
  if (object == nullptr || !std::holds_alternative<BlobObject>(*object)) {
    return;
  }
  // A given list is taken as complete: a path it does not name has no conflict, and the data layer
  // is not asked. Only without a list do the conflicts known to the data layer count. Kind, mode
  // and size stay those of the tree entry in both cases.
  if (conflicts) {
    if (auto it = conflict_index.find(snapshot.path); it != conflict_index.end()) {
      resolved.backing = backing::Tracked{conflicted_from(it->second->adds, it->second->removes)};
    }
  } else if (ll.parts().data != nullptr) {
    if (auto sides = ll.parts().data->conflict_for_path(org, repo, snapshot.path)) {
      resolved.backing = backing::Tracked{conflicted_from(sides->adds, sides->removes)};
    }
  }
}

std::expected<std::vector<Plan>, LlError> VcsOps::CommitAdvanceReset::plan() {
  std::vector<Plan> plans;
  for (const auto& snapshot : snapshots) {
    // An inode whose path is overridden, or whose backing has a node of its own, already shows the
    // local state. Without a plan it is neither rebound nor evicted.
    if (overrides.contains(snapshot.path) || backing_node(snapshot.backing) != nullptr) {
      continue;
    }
    auto resolved = resolve_in_commit(snapshot);
    if (!resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
    if (*resolved) {
      add_conflict(snapshot, **resolved);
    }
    // Directories the commit lacks but that hold local state stay local directories.
    if (!*resolved && snapshot.attr.kind == InodeKind::Directory) {
      const bool local = std::holds_alternative<backing::Synthetic>(snapshot.backing);
      const bool has_local_entries =
          ll.parts().ephemeral != nullptr && ll.parts().ephemeral->resolve(org, repo, snapshot.path) != nullptr;
      if (local || has_local_entries) {
        *resolved = local_directory(snapshot.attr.mode);
      }
    }
    plans.push_back(Plan{&snapshot, std::move(*resolved)});
  }
  return plans;
}

// Each plan has one of three outcomes. A directory that stays a directory is rebound in place, a
// file or link that is the same in object, kind, mode and size is kept, and everything else is
// evicted, whether it changed or is gone.
void VcsOps::CommitAdvanceReset::rebind_keep_or_evict(const std::vector<Plan>& plans) {
  for (const Plan& plan : plans) {
    const Snapshot& inode = *plan.inode;
    // Directories are handled first and without comparison: giving them the new backing keeps
    // their inode number, and the inodes below them are settled by their own plans.
    if (plan.entry && plan.entry->kind == InodeKind::Directory && inode.attr.kind == InodeKind::Directory) {
      (void)ll.inode_ops().update_inode(inode.candidate.ino, [&](InodeRecord& record) {
        record.backing = plan.entry->backing;
        record.attr.mode = plan.entry->mode;
        record.attr.size = plan.entry->size;
      });
      if (std::holds_alternative<backing::Synthetic>(plan.entry->backing)) {
        ll.lookup_ops().note_local_directory(inode.candidate.parent, inode.candidate.name);  // listed by its parent
      }
      continue;
    }
    // A Synthetic entry has no object, so it can never count as unchanged. The pointer leads into
    // the plan, which outlives this step.
    const RepoObject* new_object = plan.entry ? object_of_backing(plan.entry->backing) : nullptr;
    const RepoObject* old_object = object_of_backing(inode.backing);
    const bool unchanged = new_object != nullptr && old_object != nullptr && plan.entry->kind == inode.attr.kind &&
                           plan.entry->mode == inode.attr.mode && plan.entry->size == inode.attr.size &&
                           same_object(*new_object, *old_object);
    if (unchanged) {
      // The content is the same but the base has moved, so the file's log entry has to move with
      // it. The generation tells the log which local version was published, and is none when the
      // path has no record.
      if (wal != nullptr && wal->contains(inode.key)) {
        std::optional<std::uint64_t> published_generation;
        if (auto it = published.find(inode.path); it != published.end()) {
          published_generation = it->second.generation;
        }
        std::optional<vcs_proto::BlobOid> blob;
        if (const auto* b = std::get_if<BlobObject>(new_object)) {
          // A conflicted file has no single blob, so `blob` stays empty for it.
          blob = b->oid;
        }
        // A clean entry, or a dirty one whose content is the published version.
        wal->rebase(inode.key, WalVersion{blob, base}, published_generation);
      }
      continue;
    }
    // The name is free afterwards, so the next lookup can build a fresh inode from the new tree,
    // while a record still referenced lives on without its name.
    ll.vcs_ops().evict_inode_for_reset({inode.candidate});
  }
}

void VcsOps::CommitAdvanceReset::settle_published() {
  // Records absorbed by the base go.
  (void)gate.remove_acknowledged_if([&](const std::string& path, const AckView&) { return !overrides.contains(path); });
  // A published file now in the base has no local-only twin.
  if (ll.parts().ephemeral != nullptr) {
    for (const auto& [path, record] : published) {
      // Records that still override keep their local entry. Directories are passed over as well,
      // because removing one from the local tree could take other local-only entries below it
      // along.
      if (overrides.contains(path) || !record.inode || record.inode->attr.kind == InodeKind::Directory) {
        continue;
      }
      const auto [parent, name] = split_last(path);
      if (auto node = ll.parts().ephemeral->resolve(org, repo, parent)) {
        (void)node->remove_child(name);
      }
    }
  }
}

std::expected<void, LlError> VcsOps::reset_after_commit_advance(
    std::string_view org, std::string_view repo, const orvix_data::WriteBase& base,
    const std::optional<std::vector<vcs_proto::ConflictInfo>>& conflicts, const std::vector<TreeHint>& hints,
    const vcs_proto::TreeOid& root_tree) {
  // The gate's mutex until the end.
  const std::shared_ptr<PublicationGate> gate = parts_.gates.gate(org, repo);
  auto state = gate->lock_state();
  CommitAdvanceReset reset{core_, org, repo, base, conflicts, root_tree, *gate, core_.staging_ops().file_wal_if_set()};
  if (conflicts) {
    for (const auto& info : *conflicts) {
      reset.conflict_index.emplace(info.path, &info);
    }
  }
  // The order is fixed: collect_overrides finds live inodes through the path index that
  // snapshot_inodes builds, and plan needs both the overrides and the hints. These steps change no
  // inode and no gate record, so an error in them leaves the old view in place.
  if (auto snapped = reset.snapshot_inodes(); !snapped) {
    return snapped;
  }
  reset.collect_overrides();
  reset.hint_map = std::map<std::string, vcs_proto::TreeOid, std::less<>>(hints.begin(), hints.end());
  auto plans = reset.plan();
  if (!plans) {
    return std::unexpected(std::move(plans.error()));
  }

  // From here on nothing fails.
  if (conflicts && parts_.data != nullptr) {
    parts_.data->replace_repo_state(org, repo, *conflicts);
  }
  // The roots are not among the snapshots, which hold only what lies below them, so they get their
  // new tree here.
  for (const std::uint64_t root : reset.roots) {
    (void)core_.inode_ops().update_inode(root,
                                         [&](InodeRecord& record) { record.backing = backing::Tracked{TreeObject{root_tree}}; });
  }
  reset.rebind_keep_or_evict(*plans);
  reset.settle_published();
  // The gate takes the new base after the log entries were rebased and the absorbed records
  // dropped. All of this happens under the state lock taken at the start.
  gate->set_write_base(base, true);
  if (parts_.data != nullptr) {
    parts_.data->clear_ignore_tracker(org, repo);
  }
  core_.inode_ops().drop_kept_records();  // classified (tracked or ignored) under the old rules
  return {};
}

// ---- Trees of a reset, read before its locks ----

std::expected<vcs_proto::TreeOid, LlError> VcsOps::prefetch_reset_trees(std::string_view org, std::string_view repo,
                                                                        const vcs_proto::CommitOid& commit) {
  if (parts_.data == nullptr) {
    return std::unexpected(LlError::internal("reset without a data layer"));
  }
  auto state = parts_.data->repo_state(org, repo);
  if (!state) {
    return std::unexpected(LlError(std::move(state.error())));
  }
  auto root = parts_.data->get_commit(*(*state)->client, org, repo, commit);
  if (!root) {
    return std::unexpected(LlError(std::move(root.error())));
  }
  // The live inodes as they stand now; one that appears later is listed by the reset itself.
  std::map<vcs_proto::TreeOid, std::shared_ptr<const std::vector<vcs_proto::TreeItem>>> listed;
  // Keeps each listing for the length of this call, so a tree that many inodes share is asked for
  // once. The returned pointer stays valid as long as `listed` exists, because the map shares
  // ownership of the vector.
  auto list = [&](const vcs_proto::TreeOid& tree) -> std::expected<const std::vector<vcs_proto::TreeItem>*, LlError> {
    auto it = listed.find(tree);
    if (it == listed.end()) {
      auto items = parts_.data->list_tree(org, repo, tree);
      if (!items) {
        return std::unexpected(LlError(std::move(items.error())));
      }
      it = listed.emplace(tree, std::move(*items)).first;
    }
    return it->second.get();
  };
  for (const auto& candidate : collect_reset_descendants(repo_root_inodes(org, repo))) {
    auto record = core_.inode_ops().inode_snapshot(candidate.ino);
    if (!record || record->detached) {
      continue;
    }
    auto location = core_.inode_ops().resolve_repo_location(candidate.ino);
    // An inode that cannot be placed is skipped here, whereas snapshot_inodes fails on it: this
    // pass only reads ahead and decides nothing.
    if (!location) {
      continue;
    }
    std::optional<vcs_proto::TreeOid> current = *root;
    // For "src/lib/a.c" this lists the root, "src" and "src/lib". The file's own ID is no tree, so
    // `current` becomes none and the walk stops. A component missing from the commit ends it in
    // the same way.
    for (const auto component : non_empty_components(location->path)) {
      auto items = list(*current);
      if (!items) {
        return std::unexpected(std::move(items.error()));
      }
      const auto found = std::find_if((*items)->begin(), (*items)->end(),
                                      [&](const vcs_proto::TreeItem& item) { return item.name == component; });
      const auto* subtree = found != (*items)->end() ? std::get_if<vcs_proto::TreeOid>(&found->oid) : nullptr;
      current = subtree != nullptr ? std::optional(*subtree) : std::nullopt;
      if (!current) {
        break;
      }
    }
    // A directory's own listing is read by the selective reset of a path below it.
    if (current && record->attr.kind == InodeKind::Directory) {
      if (auto items = list(*current); !items) {
        return std::unexpected(std::move(items.error()));
      }
    }
  }
  // The caller gets the commit's root tree, the value that the resets take as `root_tree`.
  return *root;
}

// ---- Selective reset ----

std::expected<void, LlError> VcsOps::selective_reset_repo_state(std::string_view org, std::string_view repo,
                                                                const std::map<std::string, bool>& hints,
                                                                const vcs_proto::TreeOid& root_tree) {
  // Normalised paths, in the hints' order.
  std::vector<std::pair<std::string, bool>> paths;
  for (const auto& [path, recursive] : hints) {
    // Slashes are cut at both ends: in "/src//" the first other character is at 1 and the last at
    // 3, which gives "src". A path with nothing but slashes, or an empty one, names no entry and
    // is refused before any inode is touched.
    const auto first = path.find_first_not_of('/');
    if (first == std::string::npos) {
      return std::unexpected(LlError::internal("empty realtime invalidation path"));
    }
    const auto last = path.find_last_not_of('/');
    paths.emplace_back(path.substr(first, last - first + 1), recursive);
  }
  if (paths.empty()) {
    return std::unexpected(LlError::internal("realtime invalidation had no paths"));
  }
  // Distinct parents, shallowest first, byte order within a depth.
  std::set<std::string> parent_set;
  // Hints for "src/a" and "src/b" share the parent "src", which is then walked once. An entry at
  // the top level has the parent "".
  for (const auto& [path, recursive] : paths) {
    parent_set.insert(std::string(split_last(path).first));
  }
  std::vector<std::string> parents(parent_set.begin(), parent_set.end());
  // The set already yields byte order, and a stable sort keeps it among parents of equal depth.
  // Going from shallow to deep means that a directory is rebound or dropped before parents below
  // it are walked.
  std::stable_sort(parents.begin(), parents.end(), [](const std::string& a, const std::string& b) {
    return non_empty_components(a).size() < non_empty_components(b).size();
  });
  const std::vector<std::uint64_t> roots = repo_root_inodes(org, repo);
  ORVIX_INFO(kTarget, "selectively resetting repo state after realtime update", {"org", std::string(org)},
             {"repo", std::string(repo)}, {"repo_root_count", static_cast<std::uint64_t>(roots.size())},
             {"path_count", static_cast<std::uint64_t>(paths.size())},
             {"parent_path_count", static_cast<std::uint64_t>(parents.size())});
  auto clear_ignores = [&] {
    if (parts_.data != nullptr) {
      parts_.data->clear_ignore_tracker(org, repo);
    }
    core_.inode_ops().drop_kept_records();  // classified under the old rules
  };
  // Ignore rules belong to the repository, so they are cleared even when no root inode exists yet.
  if (roots.empty()) {
    clear_ignores();
    return {};
  }
  if (parts_.data == nullptr) {
    return std::unexpected(LlError::internal("reset without a data layer"));
  }
  // Each mount of the repository has inodes of its own, so the parents and the changed paths are
  // gone through again for every root.
  for (const std::uint64_t root : roots) {
    (void)core_.inode_ops().update_inode(root,
                                         [&](InodeRecord& record) { record.backing = backing::Tracked{TreeObject{root_tree}}; });
    for (const auto& parent : parents) {
      std::uint64_t current = root;
      vcs_proto::TreeOid tree = root_tree;
      std::string prefix;
      // Follows the new tree and the live inodes side by side: `tree` is searched for the
      // component, and `current` is the inode that stands for that tree. For the parent "a/b" it
      // rebinds "a" and then "b". The parent "" has no components, and its inode, the root, has
      // just been rebound.
      for (const auto component : non_empty_components(parent)) {
        if (!prefix.empty()) {
          prefix += '/';
        }
        prefix += component;
        auto listed = parts_.data->list_tree(org, repo, tree);
        if (!listed) {
          return std::unexpected(LlError(std::move(listed.error())));
        }
        const vcs_proto::TreeItem* found = nullptr;
        for (const auto& item : **listed) {
          if (item.name == component) {
            found = &item;
            break;
          }
        }
        const vcs_proto::TreeOid* subtree = found ? std::get_if<vcs_proto::TreeOid>(&found->oid) : nullptr;
        // The new tree has no directory at this prefix, so everything cached at or below it is
        // stale. The whole subtree is evicted, not just the hinted path, and there is nothing
        // further down to walk.
        if (subtree == nullptr) {
          if (auto evicted = reset_invalidated_path(root, prefix, true); !evicted) {
            return evicted;
          }
          break;
        }
        const auto child = parts_.inodes.bound(current, component);
        // Without a bound inode there is nothing here to rebind, and the walk has no inode to go
        // on from. A layout inode is left as it is.
        if (!child || parts_.layout.is_node(*child)) {
          break;
        }
        // The tests and the update share one entry access, so the record cannot be detached or
        // replaced between them.
        const bool rebound = parts_.inodes.entry(*child, [&](InodeTable::Entry& entry) {
          if (entry.vacant() || entry.value().detached || entry.value().attr.kind != InodeKind::Directory) {
            return false;
          }
          InodeRecord& record = entry.value();
          record.backing = backing::Tracked{TreeObject{*subtree}};
          record.attr.mode = permission_bits(found->kind);
          record.attr.size = found->size;
          return true;
        });
        if (!rebound) {
          break;
        }
        current = *child;
        tree = *subtree;
      }
    }
    // Runs after the parents have their new trees, so that an evicted name looked up again is
    // searched for in a renewed directory. reset_invalidated_path takes the gate's lock itself,
    // which is why no lock is held around the call.
    for (const auto& [path, recursive] : paths) {
      if (auto evicted = reset_invalidated_path(root, path, recursive); !evicted) {
        return evicted;
      }
    }
  }
  // Local-only entries at the changed paths go.
  if (parts_.ephemeral != nullptr) {
    for (const auto& [path, recursive] : paths) {
      const auto [parent, name] = split_last(path);
      if (auto node = parts_.ephemeral->resolve(org, repo, parent)) {
        (void)node->remove_child(name);
      }
    }
  }
  clear_ignores();
  return {};
}

// Evicts the inode at one path below `root`, alone or with everything under it. Finding no inode
// on the way is a success: what is not cached cannot be stale.
std::expected<void, LlError> VcsOps::reset_invalidated_path(std::uint64_t root, std::string_view path, bool recursive) {
  auto names = core_.inode_ops().resolve_org_repo(root);
  if (!names) {
    return std::unexpected(std::move(names.error()));
  }
  // The gate's mutex for the walk and eviction; writes admitted before become stale.
  const std::shared_ptr<PublicationGate> gate = parts_.gates.gate(names->first, names->second);
  auto state = gate->lock_state();
  // The epoch moves on before the walk, so earlier writes become stale even if no inode turns out
  // to be bound at the path.
  gate->advance_epoch();
  const auto [parent_part, name] = split_last(path);
  std::uint64_t current = root;
  for (const auto component : non_empty_components(parent_part)) {
    const auto child = parts_.inodes.bound(current, component);
    if (!child) {
      return {};
    }
    current = *child;
  }
  const auto target = parts_.inodes.bound(current, name);
  if (!target) {
    return {};
  }
  const auto node = parts_.layout.node(*target);
  // The root of another mounted repository is left alone. Any other layout inode is entered only
  // by a recursive reset, which spares the node itself and takes the ordinary inodes below it.
  if (node && (node->as_mount() != nullptr || !recursive)) {
    return {};
  }
  const auto record = core_.inode_ops().inode_snapshot(*target);
  if (!record) {
    return {};
  }
  const EvictCandidate candidate{record->name, *target, current};
  if (recursive) {
    evict_inode_for_reset(collect_invalidated_subtree(candidate));
  } else {
    evict_inode_for_reset({candidate});
  }
  return {};
}

// Works like collect_reset_descendants, but starts from one candidate and includes it in the
// result, ahead of what lies below it.
std::vector<EvictCandidate> VcsOps::collect_invalidated_subtree(const EvictCandidate& candidate) const {
  ChildGroups groups;
  parts_.inodes.for_each([&](const std::uint64_t& ino, const InodeRecord& record) {
    if (record.attr.parent) {
      groups[*record.attr.parent].push_back(EvictCandidate{record.name, ino, *record.attr.parent});
    }
  });
  std::vector<EvictCandidate> out;
  std::deque<EvictCandidate> queue{candidate};
  while (!queue.empty()) {
    EvictCandidate element = std::move(queue.front());
    queue.pop_front();
    const auto node = parts_.layout.node(element.ino);
    // Skipped before its children are queued, so nothing inside the other repository gets into the
    // result.
    if (node && node->as_mount() != nullptr) {
      continue;
    }
    if (auto group = groups.find(element.ino); group != groups.end()) {
      for (auto& child : group->second) {
        queue.push_back(std::move(child));
      }
      groups.erase(group);
    }
    // Layout inodes are left out only after their children were queued, so the ordinary inodes
    // below them are still found.
    if (!node) {
      out.push_back(std::move(element));
    }
  }
  return out;
}

}  // namespace orvixfs_core::orvix_ll
