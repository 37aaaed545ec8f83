// Lookup of a name in a directory inode, the attributes of an inode, the open backing of a
// detached inode and the lazy refresh of scaffolding directories inside a mount.
//
// Lookup and open backing are optimistic against publication: under the gate's state lock they
// record the epoch while no step is active, do the service work (listings, ignore rules,
// conflicts) without the lock, and apply the result under the lock only while the epoch has not
// moved and no step is active; otherwise they start over, at most kMaxAttempts times, then
// answer Stale (transient) rather than spin while the sweeper publishes.
#include <algorithm>
#include <utility>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/overlay.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/orvix_ll/inode/tree_entry.h"
#include "orvixfs-core/orvix_ll/paths.h"
#include "orvixfs-core/prefetch/prefetch.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {

constexpr const char* kLookupTarget = "orvixfs_core::orvix_ll::lookup";
using orvix::platform::tracing::Level;

// Attempts of one lookup or open-backing step before it answers Stale.
constexpr int kMaxAttempts = 64;

ConflictedObject conflicted_of(const orvix_data::ConflictSides& sides) {
  ConflictedObject out;
  out.adds.assign(sides.adds.begin(), sides.adds.end());
  out.removes.assign(sides.removes.begin(), sides.removes.end());
  return out;
}

std::string child_path(std::string_view parent_path, std::string_view name) {
  std::string out(parent_path);
  if (!out.empty()) {
    out += '/';
  }
  out += name;
  return out;
}

const RepoObject* backing_object(const InodeBacking& backing) {
  if (const auto* tracked = std::get_if<backing::Tracked>(&backing)) {
    return &tracked->object;
  }
  if (const auto* ignored = std::get_if<backing::Ignored>(&backing)) {
    return &ignored->object;
  }
  return nullptr;
}

// Whether the service acknowledged the removal of `path` or of a directory above it.
bool removed_at_or_above(const PublicationGate& gate, std::string_view path) {
  for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
    if (auto acked = gate.acknowledged(path.substr(0, end)); acked && !acked->inode) {
      return true;
    }
    if (end == std::string_view::npos) {
      return false;
    }
  }
}

// The entry at `path` below the tree `root`, one listing per component; none when a component
// is missing or is not a tree.
std::expected<std::optional<vcs_proto::TreeItem>, LlError> entry_at_path(orvix_data::OrvixData& data, std::string_view org,
                                                                         std::string_view repo, const vcs_proto::TreeOid& root,
                                                                         std::string_view path) {
  std::vector<std::string_view> components;
  for (std::size_t start = 0; start < path.size();) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  vcs_proto::TreeOid current = root;
  for (std::size_t i = 0; i < components.size(); ++i) {
    auto entries = data.list_tree(org, repo, current);
    if (!entries) {
      return std::unexpected(LlError(std::move(entries.error())));
    }
    const vcs_proto::TreeItem* found = nullptr;
    for (const auto& item : **entries) {
      if (item.name == components[i]) {
        found = &item;
        break;
      }
    }
    if (found == nullptr) {
      return std::nullopt;
    }
    if (i + 1 == components.size()) {
      return *found;
    }
    const auto* sub = std::get_if<vcs_proto::TreeOid>(&found->oid);
    if (sub == nullptr) {
      return std::nullopt;
    }
    current = *sub;
  }
  return std::nullopt;
}

// The backing of a listed entry at `path`: its object, its conflict, and lookup's ignore rule.
InodeBacking backing_of_entry(orvix_data::OrvixData& data, std::string_view org, std::string_view repo, std::string_view path,
                              const vcs_proto::TreeItem& entry) {
  const bool is_dir = entry.item_class == vcs_proto::TreeItemClass::Tree;
  const bool ignored = data.is_ignored(org, repo, path, is_dir);
  RepoObject object = repo_object_of(entry);
  if (std::holds_alternative<BlobObject>(object) && !ignored) {
    if (auto sides = data.conflict_for_path(org, repo, path)) {
      object = conflicted_of(*sides);
    }
  }
  return ignored ? InodeBacking(backing::Ignored{object, nullptr}) : InodeBacking(backing::Tracked{object});
}

bool attached(const InodeRecord* record) { return record != nullptr && !record->detached; }

// One attempt's outcome: an answer, or start over.
struct Retry {};
template <class T>
using Attempt = std::variant<std::expected<T, LlError>, Retry>;

}  // namespace

Timestamp LookupOps::repo_time(std::string_view org, std::string_view repo) const {
  return parts_.gates.time(org, repo).value_or(Timestamp::now());
}

std::expected<LookupReply, LlError> LookupOps::lookup(const InodeRef& parent, std::string_view name) {
  auto span = ORVIX_SPAN(Level::Debug, kLookupTarget, "lookup", {"name", std::string(name)}, {"parent_ino", parent.addr()});
  auto entered = span.enter();
  auto result = lookup_inner(parent, name, true);
  if (!result) {
    ORVIX_DEBUG(kLookupTarget, "lookup failed", {"error", result.error().debug()});
  }
  return result;
}

// The parent's layout role. Layout inodes are realised only under the root and layout nodes, so
// below any other directory no layout step is taken.
enum class LookupOps::LayoutRole : std::uint8_t { None, Scaffolding, Mount };

LookupOps::LayoutRole LookupOps::layout_role(std::uint64_t addr) const {
  return parts_.layout.with_node(addr, [](const LayoutNode* node) {
    if (node == nullptr) {
      return LayoutRole::None;
    }
    return node->as_scaffolding() != nullptr ? LayoutRole::Scaffolding : LayoutRole::Mount;
  });
}

std::optional<std::expected<LookupReply, LlError>> LookupOps::lookup_layout_child(std::uint64_t p, std::string_view name,
                                                                                  LayoutRole role, bool realize_layout) {
  if (role == LayoutRole::None) {
    return std::nullopt;
  }
  // A layout node of that name is realised (or found realised).
  if (realize_layout) {
    if (auto child = parts_.layout.tree_child(p, name)) {
      auto attr = ensure_layout_realized(p, name, *child->key, child->kind);
      if (!attr) {
        return std::unexpected(std::move(attr.error()));
      }
      InodeRef ref = core_.inode_ops().acquire_inode(attr->addr);
      if (!ref.counted()) {
        return std::unexpected(LlError(LlError::Stale{attr->addr}));
      }
      return LookupReply{std::move(ref), *attr};
    }
  }
  // A layout inode already bound under the name (the binding is read first: most names bind
  // no layout inode, and their records are not read here).
  if (auto bound = parts_.inodes.bound(p, name); bound && parts_.layout.is_node(*bound)) {
    if (auto live = core_.inode_ops().existing_child(p, name); live && parts_.layout.is_node(live->first)) {
      InodeRef ref = core_.inode_ops().acquire_inode(live->first);
      if (ref.counted()) {
        return LookupReply{std::move(ref), live->second};
      }
    }
  }
  return std::nullopt;
}

bool LookupOps::holds_only_layout(std::uint64_t p, LayoutRole role) const {
  return p == ROOT_ADDR || (role == LayoutRole::Scaffolding && core_.inode_ops().is_layout_only(p));
}

std::optional<LookupReply> LookupOps::live_child_when_idle(std::uint64_t p, std::string_view name) {
  auto root = parts_.inodes.with(p, [](const InodeRecord* record) -> std::optional<std::uint64_t> {
    return record != nullptr && !record->detached ? record->repo_root : std::nullopt;
  });
  PublicationGate* gate = root && parts_.data != nullptr ? core_.staging_ops().mount_gate(*root) : nullptr;
  if (gate == nullptr) {
    return std::nullopt;
  }
  // The same protocol as a lookup attempt's start: no step active, under the state lock.
  gate->wait_idle();
  auto state = gate->lock_state_shared();
  if (gate->active() != 0 || !parts_.inodes.with(p, attached)) {
    return std::nullopt;
  }
  return core_.inode_ops().live_child(p, name);
}

// One attempt of a lookup below a repository directory. It starts under the gate's state lock
// while no step is active and records the epoch, resolves the name against the directory's
// backing without the lock (listings, ignore rules, conflicts), and answers under the lock only
// while the gate still admits the child's path; otherwise it asks to start over (Retry).
struct LookupOps::ChildLookup {
  OrvixLL& ll;
  const std::uint64_t p;
  const std::string_view name;
  const std::string& org;
  const std::string& repo;
  PublicationGate& gate;
  // Set while the attempt starts.
  std::uint64_t generation = 0;
  std::optional<InodeSnapshot> parent_record{};
  std::string dir_path{};  // the directory's path in the repository
  std::string path{};      // the child's
  InodeAttr base{};        // what a new child's attributes start from

  // Made only when answered: a warm lookup builds no error.
  [[nodiscard]] LlError not_found() const { return LlError(LlError::PathNotFound{p, std::string(name)}); }
  [[nodiscard]] LlError parent_stale() const { return LlError(LlError::Stale{p}); }

  [[nodiscard]] Attempt<LookupReply> run();
  // The child by the kind of the directory's backing.
  [[nodiscard]] Attempt<LookupReply> from_backing(const InodeBacking& dir_backing);
  // The child from the directory's tree listing, or the heap when the tree does not hold it.
  [[nodiscard]] Attempt<LookupReply> from_tree(const vcs_proto::TreeOid& tree);
  // A child from its listed entry.
  [[nodiscard]] Attempt<LookupReply> from_entry(const vcs_proto::TreeItem& found);
  // A local-only entry of the ephemeral heap.
  [[nodiscard]] Attempt<LookupReply> from_heap(const std::shared_ptr<EphemeralNode>& dir);
  [[nodiscard]] std::shared_ptr<EphemeralNode> heap_dir() const;
  // The local file of the child's name that the rules no longer ignore: content written while
  // they did, which no publication of this mount has covered since. Null otherwise.
  [[nodiscard]] std::shared_ptr<EphemeralNode> unignored_local_file(const std::shared_ptr<EphemeralNode>& dir) const;
  // Moves such content into a clean log entry of the new child over its stored state: reads
  // and stats show it, nothing publishes it, and the next write or append of the file publishes
  // the file as it then reads. An entry already there stays.
  void keep_local_content(std::uint64_t child, const std::shared_ptr<EphemeralNode>& node) const;
  // Inserts (or finds) the child's record under the gate, counting the answer's reference.
  [[nodiscard]] Attempt<std::pair<InodeRef, InodeAttr>> insert_child(InodeAttr attr, InodeBacking backing);
  // insert_child, then `then` (the reference and attributes) on success; a Retry or an error is
  // the attempt's outcome.
  template <class Then>
  [[nodiscard]] Attempt<LookupReply> insert_child_then(InodeAttr attr, InodeBacking backing, Then&& then) {
    auto created = insert_child(attr, std::move(backing));
    if (std::holds_alternative<Retry>(created)) {
      return Retry{};
    }
    auto& made = std::get<0>(created);
    if (!made) {
      return std::unexpected(std::move(made.error()));
    }
    return std::forward<Then>(then)(std::move(made->first), made->second);
  }
  // The last checks before an answer, under the gate.
  [[nodiscard]] Attempt<LookupReply> answer(InodeRef child, InodeAttr attr);
  [[nodiscard]] Attempt<LookupReply> answer_not_found();
};

Attempt<LookupReply> LookupOps::ChildLookup::run() {
  // Attempt start: no step active, epoch recorded under the state lock. Lookups only read the
  // gate and insert-or-find records atomically, so they share the lock; commits exclude them.
  gate.wait_idle();
  auto state = gate.lock_state_shared();
  if (gate.active() != 0) {
    return Retry{};
  }
  generation = gate.epoch();
  // A live child of a live parent is answered from the index, before any copy or walk.
  if (ll.parts().inodes.with(p, attached)) {
    if (auto reply = ll.inode_ops().live_child(p, name)) {
      return std::move(*reply);
    }
  }
  if (auto parent_path = ll.inode_ops().inode_repo_path(p); !parent_path) {
    return std::unexpected(std::move(parent_path.error()));
  }
  // The parent's record.
  parent_record = ll.inode_ops().inode_snapshot(p);
  if (!parent_record || parent_record->detached) {
    return std::unexpected(parent_stale());
  }
  if (auto reply = ll.inode_ops().live_child(p, name)) {
    return std::move(*reply);
  }
  state.unlock();

  const Timestamp time = ll.lookup_ops().repo_time(org, repo);
  auto repo_path = ll.inode_ops().inode_repo_path(p);
  if (!repo_path) {
    return std::unexpected(std::move(repo_path.error()));
  }
  dir_path = std::move(*repo_path);
  path = child_path(dir_path, name);
  // What the children are resolved against.
  auto dir_backing = ll.lookup_ops().refresh_stale_directory(p, parent_record->backing);
  if (!dir_backing) {
    return std::unexpected(std::move(dir_backing.error()));
  }
  base.parent = p;
  base.created = time;
  base.modified = time;
  base.uid = ll.parts().uid;
  base.gid = ll.parts().gid;
  // A removal the service acknowledged hides the entry the listed tree may still show.
  if (auto acked = gate.acknowledged(path); acked && !acked->inode) {
    return answer_not_found();
  }
  return from_backing(*dir_backing);
}

Attempt<LookupReply> LookupOps::ChildLookup::from_backing(const InodeBacking& dir_backing) {
  const RepoObject* object = backing_object(dir_backing);
  if (object == nullptr) {
    if (const auto* local = std::get_if<backing::LocalOnly>(&dir_backing)) {
      return from_heap(local->node);
    }
    if (std::holds_alternative<backing::Synthetic>(dir_backing)) {
      return from_heap(heap_dir());
    }
    return std::unexpected(LlError::internal("resolving a child against a non-directory inode"));
  }
  if (std::holds_alternative<BlobObject>(*object)) {
    return std::unexpected(LlError::internal("resolving a child against a non-directory inode"));
  }
  if (std::holds_alternative<ConflictedObject>(*object)) {
    return std::unexpected(LlError::internal("conflicted OID used as directory backing"));
  }
  // A tree listed below an acknowledged removal is older than the change: only local entries
  // remain there.
  if (removed_at_or_above(gate, path)) {
    return from_heap(heap_dir());
  }
  return from_tree(std::get<TreeObject>(*object).oid);
}

Attempt<LookupReply> LookupOps::ChildLookup::from_tree(const vcs_proto::TreeOid& tree) {
  auto entries = ll.parts().data->list_tree(org, repo, tree);
  if (!entries) {
    return std::unexpected(LlError(std::move(entries.error())));
  }
  // Names the service tracks are found without the directory's rules; only creating a name
  // there needs them (and is refused until they can be read).
  if (auto probed = ll.inode_ops().probe_dir_ignores(org, repo, p, dir_path, **entries); !probed) {
    ORVIX_DEBUG(kLookupTarget, "ignore files of a looked-up directory not loaded", {"error", probed.error().debug()});
  }
  for (const auto& item : **entries) {
    if (item.name == name) {
      return from_entry(item);
    }
  }
  // A name the tree holds but listings leave out is refused, never taken as absent: a create
  // by that name would write over it on the service.
  auto hidden = ll.parts().data->hidden_entry_names(org, repo, tree);
  if (!hidden) {
    return std::unexpected(LlError(std::move(hidden.error())));
  }
  if (std::find(hidden->begin(), hidden->end(), name) != hidden->end()) {
    return std::unexpected(LlError(LlError::UnsupportedEntry{org + "/" + repo + "/" + path}));
  }
  return from_heap(heap_dir());
}

Attempt<LookupReply> LookupOps::ChildLookup::from_entry(const vcs_proto::TreeItem& found) {
  const bool is_dir = found.item_class == vcs_proto::TreeItemClass::Tree;
  const bool ignored = ll.parts().data->is_ignored(org, repo, path, is_dir);
  RepoObject child_object = repo_object_of(found);
  std::optional<ConflictedObject> conflict;
  if (std::holds_alternative<BlobObject>(child_object) && !ignored) {
    if (auto sides = ll.parts().data->conflict_for_path(org, repo, path)) {
      conflict = conflicted_of(*sides);
      child_object = *conflict;
    }
  }
  std::optional<vcs_proto::TreeOid> prefetch_tree;
  if (is_dir) {
    if (const auto* t = std::get_if<TreeObject>(&child_object)) {
      prefetch_tree = t->oid;
    }
  }
  InodeAttr attr = base;
  attr.size = found.size;
  attr.mode = permission_bits(found.kind);
  attr.kind = inode_kind_of(found);
  // An ignored file with local content shows that content, and its size; so does a committed
  // file whose local content a rule no longer ignores.
  std::shared_ptr<EphemeralNode> local;
  std::shared_ptr<EphemeralNode> unignored;
  if (std::holds_alternative<BlobObject>(child_object)) {
    if (auto dir = heap_dir()) {
      if (auto entry = dir->child(name); entry && entry->kind != heap::kAttrKindDir) {
        if (ignored) {
          local = entry->node;
        } else {
          unignored = unignored_local_file(dir);
        }
        if (local || unignored) {
          attr.size = entry->size;
          attr.mode = entry->perm;
        }
      }
    }
  }
  InodeBacking backing =
      ignored ? InodeBacking(backing::Ignored{child_object, local}) : InodeBacking(backing::Tracked{child_object});
  return insert_child_then(attr, std::move(backing), [&](InodeRef child, InodeAttr result_attr) -> Attempt<LookupReply> {
    if (unignored) {
      keep_local_content(child.addr(), unignored);
    }
    if (ll.parts().prefetcher && prefetch_tree) {
      ll.parts().prefetcher->schedule(org, repo, *prefetch_tree);
    }
    if (conflict) {
      // The conflict view is built before the answer; its size is read back.
      if (auto sized = ll.lookup_ops().conflict_view_size(child.addr(), *conflict); !sized) {
        if (sized.error().get<LlError::Stale>() != nullptr) {
          return Retry{};
        }
        return std::unexpected(std::move(sized.error()));
      }
      auto now = ll.inode_ops().inode_snapshot(child.addr());
      if (!now) {
        return std::unexpected(LlError(LlError::Stale{child.addr()}));
      }
      result_attr = now->attr;
    }
    return answer(std::move(child), result_attr);
  });
}

Attempt<LookupReply> LookupOps::ChildLookup::from_heap(const std::shared_ptr<EphemeralNode>& dir) {
  auto entry = dir ? dir->child(name) : std::nullopt;
  if (!entry) {
    return answer_not_found();
  }
  const bool is_dir = entry->kind == heap::kAttrKindDir;
  const bool ignored = ll.parts().data->is_ignored(org, repo, path, is_dir);
  // Ignored entries stay bound to their node; tracked directories resolve their children by
  // path. A file created while ignored that the rules no longer ignore is a file created here
  // whose content is kept, unpublished, until its next write; other files keep their node.
  auto unignored = !ignored && entry->kind == heap::kAttrKindFile ? unignored_local_file(dir) : nullptr;
  InodeBacking backing = (!ignored && is_dir) ? InodeBacking(backing::Synthetic{})
                                              : InodeBacking(backing::LocalOnly{unignored ? nullptr : entry->node});
  InodeAttr attr = base;
  attr.size = entry->size;
  attr.mode = entry->perm;
  attr.kind = static_cast<InodeKind>(entry->kind);
  return insert_child_then(attr, std::move(backing), [&](InodeRef child, InodeAttr child_attr) {
    if (unignored) {
      keep_local_content(child.addr(), unignored);
    }
    return answer(std::move(child), child_attr);
  });
}

bool LookupOps::has_clean_log_entry(std::uint64_t addr) const {
  auto wal = core_.staging_ops().file_wal();
  auto key = core_.read_ops().file_wal_key(addr);
  return wal && key && (*wal)->contains(*key) && !(*wal)->is_dirty(*key);
}

std::shared_ptr<EphemeralNode> LookupOps::ChildLookup::unignored_local_file(const std::shared_ptr<EphemeralNode>& dir) const {
  auto entry = dir ? dir->child(name) : std::nullopt;
  if (!entry || entry->kind == heap::kAttrKindDir || entry->kind == heap::kAttrKindSymlink) {
    return nullptr;
  }
  // A publication of the path since is newer than the local copy.
  if (gate.acknowledged(path)) {
    return nullptr;
  }
  return entry->node;
}

void LookupOps::ChildLookup::keep_local_content(std::uint64_t child, const std::shared_ptr<EphemeralNode>& node) const {
  auto wal = ll.staging_ops().file_wal();
  auto key = ll.read_ops().file_wal_key(child);
  auto bytes = node->read_all();
  if (!wal || !key || !bytes || (*wal)->contains(*key)) {
    return;
  }
  auto state = ll.staging_ops().stored_oid(child);
  if (!state) {
    return;
  }
  if (auto seeded = (*wal)->seed(*key, BackingContent{std::move(*bytes), std::move(*state)}); !seeded) {
    ORVIX_WARN(kLookupTarget, "local content of an unignored file not kept", {"path", path}, {"error", seeded.error().display()});
  }
}

std::shared_ptr<EphemeralNode> LookupOps::ChildLookup::heap_dir() const {
  return ll.parts().ephemeral ? ll.parts().ephemeral->resolve(org, repo, dir_path) : nullptr;
}

Attempt<std::pair<InodeRef, InodeAttr>> LookupOps::ChildLookup::insert_child(InodeAttr attr, InodeBacking backing) {
  auto lock = gate.lock_state_shared();
  if (!gate.admits(generation, {path})) {
    return Retry{};
  }
  if (!ll.read_ops().is_handle_current(p, parent_record->shared)) {
    return std::unexpected(parent_stale());
  }
  const std::uint64_t ino = ll.inode_ops().child_addr(p, name);
  attr.addr = ino;
  auto record = InodeRecord::make(name, attr, backing, parent_record->repo_root, ll.parts().data->is_read_only(org, repo),
                                  vcs_proto::RepoId(ll.gates().number(org, repo)));
  // The reference is counted in the same step that inserts or finds the record: counted
  // afterwards, a concurrent lookup's reference could drop the new record to zero and evict it
  // in between.
  struct Counted {
    InodeAttr attr;
    std::uint64_t incarnation = 0;
  };
  const Counted counted = ll.parts().inodes.entry(ino, [&](InodeTable::Entry& entry) {
    InodeRecord& in_table = entry.vacant() ? entry.insert(std::move(record)) : entry.value();
    in_table.refcount.add();
    return Counted{in_table.attr, in_table.counted_incarnation};
  });
  return std::pair{ll.inode_ops().counted_ref(ino, counted.incarnation), counted.attr};
}

Attempt<LookupReply> LookupOps::ChildLookup::answer(InodeRef child, InodeAttr attr) {
  auto lock = gate.lock_state_shared();
  if (!gate.admits(generation, {path})) {
    return Retry{};
  }
  if (!ll.read_ops().is_handle_current(p, parent_record->shared)) {
    return std::unexpected(parent_stale());
  }
  return LookupReply{std::move(child), attr};
}

Attempt<LookupReply> LookupOps::ChildLookup::answer_not_found() {
  auto lock = gate.lock_state_shared();
  if (!gate.admits(generation, {path})) {
    return Retry{};
  }
  if (ll.read_ops().is_handle_current(p, parent_record->shared)) {
    return std::unexpected(not_found());
  }
  return std::unexpected(parent_stale());
}

std::expected<LookupReply, LlError> LookupOps::lookup_inner(const InodeRef& parent, std::string_view name, bool realize_layout) {
  const std::uint64_t p = parent.addr();
  const LayoutRole role = p == ROOT_ADDR ? LayoutRole::Scaffolding : layout_role(p);
  if (auto layout = lookup_layout_child(p, name, role, realize_layout)) {
    return std::move(*layout);
  }
  // The root and pure layout directories hold nothing but layout nodes.
  if (holds_only_layout(p, role)) {
    return std::unexpected(LlError(LlError::PathNotFound{p, std::string(name)}));
  }
  // A live child of a live parent is answered before the repository's names and path are
  // looked up.
  if (auto reply = live_child_when_idle(p, name)) {
    return std::move(*reply);
  }
  // The repository and its gate.
  auto names = core_.inode_ops().resolve_org_repo(p);
  if (!names) {
    return std::unexpected(std::move(names.error()));
  }
  auto gate = parts_.gates.gate(names->first, names->second);
  if (parts_.data == nullptr) {
    return std::unexpected(LlError::not_initialized("data layer"));
  }
  for (int i = 0; i < kMaxAttempts; ++i) {
    ChildLookup attempt{core_, p, name, names->first, names->second, *gate};
    auto outcome = attempt.run();
    if (auto* done = std::get_if<0>(&outcome)) {
      return std::move(*done);
    }
  }
  return std::unexpected(LlError(LlError::Stale{p}));
}

std::expected<std::uint64_t, LlError> LookupOps::conflict_view_size(std::uint64_t ino, const ConflictedObject& conflict) {
  auto key = core_.read_ops().file_wal_key(ino);
  if (!key) {
    return std::unexpected(LlError(LlError::Stale{ino}));  // evicted meanwhile
  }
  auto wal = core_.staging_ops().file_wal();
  if (!wal) {
    return std::unexpected(std::move(wal.error()));
  }
  // Staged content decides the size of its own.
  if ((*wal)->contains(*key)) {
    auto snapshot = core_.inode_ops().inode_snapshot(ino);
    if (!snapshot) {
      return std::unexpected(LlError(LlError::Stale{ino}));
    }
    return snapshot->attr.size;
  }
  if (parts_.overlay == nullptr) {
    return std::unexpected(LlError::not_initialized("overlay"));
  }
  // The overlay caches the text and stores its length for the live incarnation.
  auto text = parts_.overlay->conflict_view(core_, ino, *key, conflict);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return (*text)->size();
}

std::expected<InodeAttr, LlError> LookupOps::getattr(const InodeRef& inode) {
  const std::uint64_t ino = inode.addr();
  auto span = ORVIX_SPAN(Level::Debug, kLookupTarget, "getattr", {"ino", ino});
  auto entered = span.enter();
  auto result = [&]() -> std::expected<InodeAttr, LlError> {
    // The record's attributes as they are, unless its size needs the corrections below.
    auto plain = parts_.inodes.with(ino, [](const InodeRecord* record) -> std::optional<InodeAttr> {
      if (record == nullptr) {
        return std::nullopt;
      }
      if (const auto* ignored = std::get_if<backing::Ignored>(&record->backing);
          ignored != nullptr && ignored->node == nullptr && std::holds_alternative<BlobObject>(ignored->object)) {
        return std::nullopt;
      }
      if (const auto* tracked = std::get_if<backing::Tracked>(&record->backing);
          tracked != nullptr && std::holds_alternative<ConflictedObject>(tracked->object)) {
        return std::nullopt;
      }
      return record->attr;
    });
    if (plain) {
      return *plain;
    }
    auto snapshot = core_.inode_ops().inode_snapshot(ino);
    if (!snapshot) {
      // Evicted by a reset while the caller held its reference: transient.
      return std::unexpected(LlError(LlError::Stale{ino}));
    }
    InodeAttr attr = snapshot->attr;
    // An ignored file not yet bound to its local node reports the node's body length.
    if (const auto* ignored = std::get_if<backing::Ignored>(&snapshot->backing);
        ignored != nullptr && ignored->node == nullptr && std::holds_alternative<BlobObject>(ignored->object)) {
      if (auto node = ephemeral_node_for(ino)) {
        attr.size = node->attr().size;
      }
      return attr;
    }
    // A conflicted file reports its conflict text's length unless it has staged content.
    if (const auto* tracked = std::get_if<backing::Tracked>(&snapshot->backing)) {
      if (const auto* conflict = std::get_if<ConflictedObject>(&tracked->object)) {
        auto size = conflict_view_size(ino, *conflict);
        if (!size) {
          return std::unexpected(std::move(size.error()));
        }
        attr.size = *size;
      }
    }
    return attr;
  }();
  if (!result) {
    ORVIX_DEBUG(kLookupTarget, "getattr failed", {"error", result.error().debug()});
  }
  return result;
}

std::shared_ptr<EphemeralNode> LookupOps::ephemeral_node_for(std::uint64_t ino) {
  if (parts_.ephemeral == nullptr) {
    return nullptr;
  }
  return Overlay::ephemeral_node_for(core_, *parts_.ephemeral, ino);
}

std::expected<void, LlError> LookupOps::resolve_open_backing(std::uint64_t ino) {
  const LlError stale(LlError::Stale{ino});
  // Only a detached inode that is not retired and has a parent.
  auto first = core_.inode_ops().inode_snapshot(ino);
  if (!first) {
    return std::unexpected(stale);
  }
  if (!first->detached) {
    return {};
  }
  if (first->shared->detach_mark.load(std::memory_order_acquire) == DETACH_MARK_RESET || !first->attr.parent) {
    return std::unexpected(stale);
  }
  const std::uint64_t p = *first->attr.parent;
  const std::string n = first->name;
  auto location = core_.inode_ops().resolve_repo_location(ino);
  if (!location) {
    return std::unexpected(std::move(location.error()));
  }
  auto repo_root = core_.inode_ops().repo_root_of(ino);
  if (!repo_root) {
    return std::unexpected(std::move(repo_root.error()));
  }
  if (parts_.data == nullptr) {
    return std::unexpected(LlError::not_initialized("data layer"));
  }
  const std::string& org = location->org;
  const std::string& repo = location->repo;
  auto gate = parts_.gates.gate(org, repo);

  auto attempt = [&]() -> Attempt<std::monostate> {
    gate->wait_idle();
    auto state = gate->lock_state();
    if (gate->active() != 0) {
      return Retry{};
    }
    const std::uint64_t generation = gate->epoch();
    std::optional<vcs_proto::TreeOid> tree;
    if (*repo_root) {
      if (auto root = core_.inode_ops().inode_snapshot(**repo_root)) {
        tree = backing_tree_oid(root->backing);
      }
    }
    if (!tree) {
      return std::unexpected(LlError::internal("repo root has no current tree backing"));
    }
    state.unlock();
    auto entry = entry_at_path(*parts_.data, org, repo, *tree, location->path);
    if (!entry) {
      return std::unexpected(std::move(entry.error()));
    }
    if (!*entry) {
      auto lock = gate->lock_state();
      if (!gate->admits(generation, {location->path})) {
        return Retry{};
      }
      return std::unexpected(LlError(LlError::PathNotFound{p, n}));
    }
    InodeBacking backing = backing_of_entry(*parts_.data, org, repo, location->path, **entry);
    auto lock = gate->lock_state();
    if (!gate->admits(generation, {location->path})) {
      return Retry{};
    }
    if (auto swapped = reattach_record(ino, ChildKey{p, n}, **entry, std::move(backing)); !swapped) {
      return std::unexpected(std::move(swapped.error()));
    }
    return std::monostate{};
  };

  for (int i = 0; i < kMaxAttempts; ++i) {
    auto outcome = attempt();
    if (auto* done = std::get_if<0>(&outcome)) {
      if (!*done) {
        return std::unexpected(std::move(done->error()));
      }
      return {};
    }
  }
  return std::unexpected(stale);
}

std::expected<void, LlError> LookupOps::reattach_record(std::uint64_t ino, const ChildKey& binding,
                                                        const vcs_proto::TreeItem& entry, InodeBacking backing) {
  const LlError stale(LlError::Stale{ino});
  auto again = core_.inode_ops().inode_snapshot(ino);
  if (again && again->shared->detach_mark.load(std::memory_order_acquire) == DETACH_MARK_RESET) {
    return std::unexpected(stale);
  }
  if (parts_.inodes.bound(binding.parent, binding.name) != ino) {
    return {};  // the name designates another inode now
  }
  auto key = core_.read_ops().file_wal_key(ino);
  if (!key) {
    return std::unexpected(stale);  // evicted meanwhile
  }
  auto fresh = std::make_shared<InodeShared>(next_incarnation(), key->repo_id);
  std::shared_ptr<InodeShared> old_shared;
  InodeBacking old_backing;
  // References counted before the swap release against the record: they name its
  // counted_incarnation, which stays.
  (void)parts_.inodes.entry(ino, [&](InodeTable::Entry& e) {
    if (e.vacant() || !e.value().detached) {
      return;
    }
    InodeRecord& record = e.value();
    record.attr.size = entry.size;
    record.attr.kind = inode_kind_of(entry);
    record.attr.mode = permission_bits(entry.kind);
    old_backing = std::exchange(record.backing, std::move(backing));
    old_shared = std::exchange(record.shared, std::move(fresh));
    record.detached = false;
  });
  // The name binding stays: one path never has two live inodes with two log keys.
  return {};
}

std::expected<InodeBacking, LlError> LookupOps::refresh_stale_directory(std::uint64_t ino, InodeBacking backing) {
  auto node = parts_.layout.node(ino);
  if (!node) {
    return backing;
  }
  const auto* scaffolding = node->as_scaffolding();
  if (scaffolding == nullptr || !scaffolding->layout_path) {
    return backing;
  }
  auto root = core_.inode_ops().repo_root_of(ino);
  if (!root || !*root) {
    return backing;
  }
  auto mount_node = parts_.layout.node(**root);
  const auto* mount = mount_node ? mount_node->as_mount() : nullptr;
  if (mount == nullptr || mount->mount == nullptr) {
    return backing;
  }
  std::optional<std::string_view> base;
  if (mount->mount->layout_path) {
    base = **mount->mount->layout_path;
  }
  auto rest = strip_layout_prefix(base, std::string_view(**scaffolding->layout_path));
  if (!rest) {
    return InodeBacking(backing::Synthetic{});
  }
  auto tree = reload_directory_listing(**root, *rest);
  if (!tree) {
    return std::unexpected(std::move(tree.error()));
  }
  if (!*tree) {
    return InodeBacking(backing::Synthetic{});
  }
  return InodeBacking(backing::Tracked{TreeObject{**tree}});
}

std::expected<std::optional<vcs_proto::TreeOid>, LlError> LookupOps::reload_directory_listing(std::uint64_t root,
                                                                                              std::string_view path) {
  auto node = parts_.layout.node(root);
  const auto* mount = node ? node->as_mount() : nullptr;
  if (mount == nullptr || mount->mount == nullptr) {
    return std::nullopt;
  }
  auto snapshot = core_.inode_ops().inode_snapshot(root);
  if (!snapshot) {
    return std::nullopt;
  }
  auto tree = backing_tree_oid(snapshot->backing);
  if (!tree) {
    return std::nullopt;
  }
  if (parts_.data == nullptr) {
    return std::unexpected(LlError::not_initialized("data layer"));
  }
  vcs_proto::TreeOid current = *tree;
  for (std::size_t start = 0; start <= path.size();) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty()) {
      if (slash == std::string_view::npos) {
        break;
      }
      continue;
    }
    auto entries = parts_.data->list_tree(mount->mount->org, mount->mount->repo, current);
    if (!entries) {
      return std::unexpected(LlError(std::move(entries.error())));
    }
    const vcs_proto::TreeOid* next = nullptr;
    for (const auto& item : **entries) {
      if (item.name == component) {
        next = std::get_if<vcs_proto::TreeOid>(&item.oid);
        break;
      }
    }
    if (next == nullptr) {
      return std::nullopt;
    }
    current = *next;
    if (slash == std::string_view::npos) {
      break;
    }
  }
  return current;
}

}  // namespace orvixfs_core::orvix_ll
