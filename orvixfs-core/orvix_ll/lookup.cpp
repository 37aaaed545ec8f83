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

// One attempt's outcome: an answer, or start over.
struct Retry {};
template <class T>
using Attempt = std::variant<std::expected<T, LlError>, Retry>;

}  // namespace

Timestamp OrvixLL::repo_time(std::string_view org, std::string_view repo) const {
  return gates_.time(org, repo).value_or(Timestamp::now());
}

std::expected<LookupReply, LlError> OrvixLL::lookup(const InodeRef& parent, std::string_view name) {
  auto span = ORVIX_SPAN(Level::Debug, kLookupTarget, "lookup", {"name", std::string(name)}, {"parent_ino", parent.addr()});
  auto entered = span.enter();
  auto result = lookup_inner(parent, name, true);
  if (!result) {
    ORVIX_DEBUG(kLookupTarget, "lookup failed", {"error", result.error().debug()});
  }
  return result;
}

std::expected<LookupReply, LlError> OrvixLL::lookup_inner(const InodeRef& parent, std::string_view name, bool realize_layout) {
  const std::uint64_t p = parent.addr();
  // Made only when answered: a warm lookup builds no error.
  auto not_found = [&] { return LlError(LlError::PathNotFound{p, std::string(name)}); };
  auto parent_stale = [&] { return LlError(LlError::Stale{p}); };

  // The parent's layout role. Layout inodes are realised only under the root and layout
  // nodes, so below any other directory neither step for them is taken.
  enum class Role : std::uint8_t { None, Scaffolding, Mount };
  auto role_of = [&](std::uint64_t addr) {
    return layout_.with_node(addr, [](const LayoutNode* node) {
      if (node == nullptr) {
        return Role::None;
      }
      return node->as_scaffolding() != nullptr ? Role::Scaffolding : Role::Mount;
    });
  };
  const Role role = p == ROOT_ADDR ? Role::Scaffolding : role_of(p);
  // A layout node of that name is realised (or found realised).
  if (realize_layout && role != Role::None) {
    if (auto child = layout_.tree_child(p, name)) {
      auto attr = ensure_layout_realized(p, name, *child->key, child->kind);
      if (!attr) {
        return std::unexpected(std::move(attr.error()));
      }
      InodeRef ref = acquire_inode(attr->addr);
      if (!ref.counted()) {
        return std::unexpected(LlError(LlError::Stale{attr->addr}));
      }
      return LookupReply{std::move(ref), *attr};
    }
  }
  // A layout inode already bound under the name (the binding is read first: most names bind
  // no layout inode, and their records are not read here).
  if (role != Role::None) {
    if (auto bound = inodes_.bound(p, name); bound && layout_.is_node(*bound)) {
      if (auto live = existing_child(p, name); live && layout_.is_node(live->first)) {
        InodeRef ref = acquire_inode(live->first);
        if (ref.counted()) {
          return LookupReply{std::move(ref), live->second};
        }
      }
    }
  }
  // The root and pure layout directories hold nothing but layout nodes.
  const bool pure_layout = [&] {
    if (p == ROOT_ADDR) {
      return true;
    }
    if (role != Role::Scaffolding) {
      return false;
    }
    auto up = inodes_.with(p, [](const InodeRecord* record) -> std::optional<std::optional<std::uint64_t>> {
      if (record == nullptr) {
        return std::nullopt;
      }
      return record->attr.parent;
    });
    if (!up || !*up) {
      return true;
    }
    return role_of(**up) != Role::Mount;
  }();
  if (pure_layout) {
    return std::unexpected(not_found());
  }
  // A live child of a live parent is answered under the gate of the parent's repository root
  // (the mount its record names), before the repository's names and path are looked up. The
  // same protocol as an attempt's start below: no step active, under the state lock.
  if (auto root = inodes_.with(p, [](const InodeRecord* record) -> std::optional<std::uint64_t> {
        return record != nullptr && !record->detached ? record->repo_root : std::nullopt;
      })) {
    if (PublicationGate* gate = data_ != nullptr ? mount_gate(*root) : nullptr) {
      gate->wait_idle();
      auto state = gate->lock_state_shared();
      if (gate->active() == 0 &&
          inodes_.with(p, [](const InodeRecord* record) { return record != nullptr && !record->detached; })) {
        if (auto reply = live_child(p, name)) {
          return std::move(*reply);
        }
      }
    }
  }
  // The repository and its gate.
  auto names = resolve_org_repo(p);
  if (!names) {
    return std::unexpected(std::move(names.error()));
  }
  const std::string& org = names->first;
  const std::string& repo = names->second;
  auto gate = publication_gate(org, repo);
  if (data_ == nullptr) {
    return std::unexpected(LlError::internal("data layer must be initialized in OrvixLL::new"));
  }

  auto attempt = [&]() -> Attempt<LookupReply> {
    // Attempt start: no step active, epoch recorded under the state lock. Lookups only read the
    // gate and insert-or-find records atomically, so they share the lock; commits exclude them.
    gate->wait_idle();
    auto state = gate->lock_state_shared();
    if (gate->active() != 0) {
      return Retry{};
    }
    const std::uint64_t generation = gate->epoch();
    // A live child of a live parent is answered from the index, before any copy or walk.
    if (inodes_.with(p, [](const InodeRecord* record) { return record != nullptr && !record->detached; })) {
      if (auto reply = live_child(p, name)) {
        return std::move(*reply);
      }
    }
    auto parent_path = inode_repo_path(p);
    if (!parent_path) {
      return std::unexpected(std::move(parent_path.error()));
    }
    // The parent's record.
    auto parent_record = inode_snapshot(p);
    if (!parent_record || parent_record->detached) {
      return std::unexpected(parent_stale());
    }
    if (auto reply = live_child(p, name)) {
      return std::move(*reply);
    }
    state.unlock();

    const Timestamp time = repo_time(org, repo);
    auto dir_path = inode_repo_path(p);
    if (!dir_path) {
      return std::unexpected(std::move(dir_path.error()));
    }
    // What the children are resolved against.
    auto dir_backing = refresh_stale_directory(p, parent_record->backing);
    if (!dir_backing) {
      return std::unexpected(std::move(dir_backing.error()));
    }

    // Applies a new child under the gate; Retry when a step began meanwhile.
    auto create = [&](InodeAttr attr, InodeBacking backing) -> Attempt<std::pair<InodeRef, InodeAttr>> {
      auto lock = gate->lock_state_shared();
      if (!gate->admits(generation, {child_path(*dir_path, name)})) {
        return Retry{};
      }
      if (!is_handle_current(p, parent_record->shared)) {
        return std::unexpected(parent_stale());
      }
      const std::uint64_t ino = child_addr(p, name);
      attr.addr = ino;
      auto record = InodeRecord::make(name, attr, backing, parent_record->repo_root, data_->is_read_only(org, repo),
                                      vcs_proto::RepoId(repo_number(org, repo)));
      // The reference is counted in the same step that inserts or finds the record: counted
      // afterwards, a concurrent lookup's reference could drop the new record to zero and
      // evict it in between.
      struct Counted {
        InodeAttr attr;
        std::uint64_t incarnation = 0;
      };
      const Counted counted = inodes_.entry(ino, [&](InodeTable::Entry& entry) {
        InodeRecord& in_table = entry.vacant() ? entry.insert(std::move(record)) : entry.value();
        in_table.refcount.add();
        return Counted{in_table.attr, in_table.shared->incarnation};
      });
      return std::pair{InodeRef(weak_from_this(), ino, true, counted.incarnation), counted.attr};
    };
    // The last check before an answer.
    auto final_check = [&](InodeRef child, InodeAttr attr) -> Attempt<LookupReply> {
      auto lock = gate->lock_state_shared();
      if (!gate->admits(generation, {child_path(*dir_path, name)})) {
        return Retry{};
      }
      if (!is_handle_current(p, parent_record->shared)) {
        return std::unexpected(parent_stale());
      }
      return LookupReply{std::move(child), attr};
    };
    auto not_found_check = [&]() -> Attempt<LookupReply> {
      auto lock = gate->lock_state_shared();
      if (!gate->admits(generation, {child_path(*dir_path, name)})) {
        return Retry{};
      }
      if (is_handle_current(p, parent_record->shared)) {
        return std::unexpected(not_found());
      }
      return std::unexpected(parent_stale());
    };
    InodeAttr base;
    base.parent = p;
    base.created = time;
    base.modified = time;
    base.uid = uid_;
    base.gid = gid_;
    // A removal the service acknowledged hides the entry the listed tree may still show.
    if (auto acked = gate->acknowledged(child_path(*dir_path, name)); acked && !acked->inode) {
      return not_found_check();
    }

    // A local-only entry of the ephemeral heap.
    auto from_heap = [&](const std::shared_ptr<EphemeralNode>& dir) -> Attempt<LookupReply> {
      auto entry = dir ? dir->child(name) : std::nullopt;
      if (!entry) {
        return not_found_check();
      }
      const bool is_dir = entry->kind == heap::kAttrKindDir;
      const bool ignored = data_->is_ignored(org, repo, child_path(*dir_path, name), is_dir);
      // Ignored entries stay bound to their node; tracked directories resolve their
      // children by path, files keep their node (their content lives only there).
      InodeBacking backing =
          (!ignored && is_dir) ? InodeBacking(backing::Synthetic{}) : InodeBacking(backing::LocalOnly{entry->node});
      InodeAttr attr = base;
      attr.size = entry->size;
      attr.mode = entry->perm;
      attr.kind = static_cast<InodeKind>(entry->kind);
      auto created = create(attr, std::move(backing));
      if (std::holds_alternative<Retry>(created)) {
        return Retry{};
      }
      auto& made = std::get<0>(created);
      if (!made) {
        return std::unexpected(std::move(made.error()));
      }
      return final_check(std::move(made->first), made->second);
    };
    auto heap_dir = [&]() -> std::shared_ptr<EphemeralNode> {
      return ephemeral_ ? ephemeral_->resolve(org, repo, *dir_path) : nullptr;
    };

    const RepoObject* object = backing_object(*dir_backing);
    if (object == nullptr) {
      if (const auto* local = std::get_if<backing::LocalOnly>(&*dir_backing)) {
        return from_heap(local->node);
      }
      if (std::holds_alternative<backing::Synthetic>(*dir_backing)) {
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
    // A tree listed below an acknowledged removal is older than the change: only local
    // entries remain there.
    if (removed_at_or_above(*gate, child_path(*dir_path, name))) {
      return from_heap(heap_dir());
    }
    // The tree listing.
    const auto tree = std::get<TreeObject>(*object).oid;
    auto entries = data_->list_tree(org, repo, tree);
    if (!entries) {
      return std::unexpected(LlError(std::move(entries.error())));
    }
    // Names the service tracks are found without the directory's rules; only creating a name
    // there needs them (and is refused until they can be read).
    if (auto probed = probe_dir_ignores(org, repo, p, *dir_path, **entries); !probed) {
      ORVIX_DEBUG(kLookupTarget, "ignore files of a looked-up directory not loaded", {"error", probed.error().debug()});
    }
    const vcs_proto::TreeItem* found = nullptr;
    for (const auto& item : **entries) {
      if (item.name == name) {
        found = &item;
        break;
      }
    }
    if (found == nullptr) {
      // A name the tree holds but listings leave out is refused, never taken as absent: a
      // create by that name would write over it on the service.
      auto hidden = data_->hidden_entry_names(org, repo, tree);
      if (!hidden) {
        return std::unexpected(LlError(std::move(hidden.error())));
      }
      if (std::find(hidden->begin(), hidden->end(), name) != hidden->end()) {
        return std::unexpected(LlError(LlError::UnsupportedEntry{org + "/" + repo + "/" + child_path(*dir_path, name)}));
      }
      return from_heap(heap_dir());
    }

    // A child from the listed entry.
    const std::string path = child_path(*dir_path, name);
    const bool is_dir = found->item_class == vcs_proto::TreeItemClass::Tree;
    const bool ignored = data_->is_ignored(org, repo, path, is_dir);
    RepoObject child_object = repo_object_of(*found);
    std::optional<ConflictedObject> conflict;
    if (std::holds_alternative<BlobObject>(child_object) && !ignored) {
      if (auto sides = data_->conflict_for_path(org, repo, path)) {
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
    attr.size = found->size;
    attr.mode = permission_bits(found->kind);
    attr.kind = inode_kind_of(*found);
    // An ignored file with local content shows that content, and its size.
    std::shared_ptr<EphemeralNode> local;
    if (ignored && std::holds_alternative<BlobObject>(child_object)) {
      if (auto dir = heap_dir()) {
        if (auto entry = dir->child(name); entry && entry->kind != heap::kAttrKindDir) {
          local = entry->node;
          attr.size = entry->size;
          attr.mode = entry->perm;
        }
      }
    }
    InodeBacking backing =
        ignored ? InodeBacking(backing::Ignored{child_object, local}) : InodeBacking(backing::Tracked{child_object});
    auto created = create(attr, std::move(backing));
    if (std::holds_alternative<Retry>(created)) {
      return Retry{};
    }
    auto& made = std::get<0>(created);
    if (!made) {
      return std::unexpected(std::move(made.error()));
    }
    InodeRef child = std::move(made->first);
    InodeAttr result_attr = made->second;
    if (prefetcher_ && prefetch_tree) {
      prefetcher_->schedule(org, repo, *prefetch_tree);
    }
    if (conflict) {
      // The conflict view is built before the answer; its size is read back.
      if (auto sized = conflict_view_size(child.addr(), *conflict); !sized) {
        if (sized.error().get<LlError::Stale>() != nullptr) {
          return Retry{};
        }
        return std::unexpected(std::move(sized.error()));
      }
      auto now = inode_snapshot(child.addr());
      if (!now) {
        return std::unexpected(LlError(LlError::Stale{child.addr()}));
      }
      result_attr = now->attr;
    }
    return final_check(std::move(child), result_attr);
  };

  for (int i = 0; i < kMaxAttempts; ++i) {
    auto outcome = attempt();
    if (auto* done = std::get_if<0>(&outcome)) {
      return std::move(*done);
    }
  }
  return std::unexpected(parent_stale());
}

std::expected<std::uint64_t, LlError> OrvixLL::conflict_view_size(std::uint64_t ino, const ConflictedObject& conflict) {
  auto key = file_wal_key(ino);
  if (!key) {
    return std::unexpected(LlError(LlError::Stale{ino}));  // evicted meanwhile
  }
  auto wal = file_wal();
  if (!wal) {
    return std::unexpected(std::move(wal.error()));
  }
  // Staged content decides the size of its own.
  if ((*wal)->contains(*key)) {
    auto snapshot = inode_snapshot(ino);
    if (!snapshot) {
      return std::unexpected(LlError(LlError::Stale{ino}));
    }
    return snapshot->attr.size;
  }
  if (overlay_ == nullptr) {
    return std::unexpected(LlError::internal("overlay must be initialized in OrvixLL::new"));
  }
  // The overlay caches the text and stores its length for the live incarnation.
  auto text = overlay_->conflict_view(*this, ino, *key, conflict);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return (*text)->size();
}

std::expected<InodeAttr, LlError> OrvixLL::getattr(const InodeRef& inode) {
  const std::uint64_t ino = inode.addr();
  auto span = ORVIX_SPAN(Level::Debug, kLookupTarget, "getattr", {"ino", ino});
  auto entered = span.enter();
  auto result = [&]() -> std::expected<InodeAttr, LlError> {
    // The record's attributes as they are, unless its size needs the corrections below.
    auto plain = inodes_.with(ino, [](const InodeRecord* record) -> std::optional<InodeAttr> {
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
    auto snapshot = inode_snapshot(ino);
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

std::shared_ptr<EphemeralNode> OrvixLL::ephemeral_node_for(std::uint64_t ino) {
  if (ephemeral_ == nullptr) {
    return nullptr;
  }
  return Overlay::ephemeral_node_for(*this, *ephemeral_, ino);
}

std::expected<void, LlError> OrvixLL::resolve_open_backing(std::uint64_t ino) {
  const LlError stale(LlError::Stale{ino});
  // Only a detached inode that is not retired and has a parent.
  auto first = inode_snapshot(ino);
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
  auto location = resolve_repo_location(ino);
  if (!location) {
    return std::unexpected(std::move(location.error()));
  }
  auto repo_root = repo_root_of(ino);
  if (!repo_root) {
    return std::unexpected(std::move(repo_root.error()));
  }
  if (data_ == nullptr) {
    return std::unexpected(LlError::internal("data layer must be initialized in OrvixLL::new"));
  }
  const std::string& org = location->org;
  const std::string& repo = location->repo;
  auto gate = publication_gate(org, repo);
  if (data_ == nullptr) {
    return std::unexpected(LlError::internal("data layer must be initialized in OrvixLL::new"));
  }

  auto attempt = [&]() -> Attempt<std::monostate> {
    gate->wait_idle();
    auto state = gate->lock_state();
    if (gate->active() != 0) {
      return Retry{};
    }
    const std::uint64_t generation = gate->epoch();
    std::optional<vcs_proto::TreeOid> tree;
    if (*repo_root) {
      if (auto root = inode_snapshot(**repo_root)) {
        tree = backing_tree_oid(root->backing);
      }
    }
    if (!tree) {
      return std::unexpected(LlError::internal("repo root has no current tree backing"));
    }
    state.unlock();
    // Walk the current tree to the inode's path.
    std::optional<vcs_proto::TreeItem> entry;
    std::vector<std::string_view> components;
    for (std::size_t start = 0; start < location->path.size();) {
      const auto slash = location->path.find('/', start);
      const auto end = slash == std::string::npos ? location->path.size() : slash;
      components.push_back(std::string_view(location->path).substr(start, end - start));
      start = end + 1;
    }
    vcs_proto::TreeOid current = *tree;
    for (std::size_t i = 0; i < components.size(); ++i) {
      auto entries = data_->list_tree(org, repo, current);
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
        break;
      }
      if (i + 1 == components.size()) {
        entry = *found;
        break;
      }
      const auto* sub = std::get_if<vcs_proto::TreeOid>(&found->oid);
      if (sub == nullptr) {
        break;
      }
      current = *sub;
    }
    if (!entry) {
      auto lock = gate->lock_state();
      if (!gate->admits(generation, {location->path})) {
        return Retry{};
      }
      return std::unexpected(LlError(LlError::PathNotFound{p, n}));
    }
    // The entry's object, its conflict, and lookup's ignore rule.
    const bool is_dir = entry->item_class == vcs_proto::TreeItemClass::Tree;
    const bool ignored = data_->is_ignored(org, repo, location->path, is_dir);
    RepoObject object = repo_object_of(*entry);
    if (std::holds_alternative<BlobObject>(object) && !ignored) {
      if (auto sides = data_->conflict_for_path(org, repo, location->path)) {
        object = conflicted_of(*sides);
      }
    }
    InodeBacking backing = ignored ? InodeBacking(backing::Ignored{object, nullptr}) : InodeBacking(backing::Tracked{object});
    // Commit.
    auto lock = gate->lock_state();
    if (!gate->admits(generation, {location->path})) {
      return Retry{};
    }
    auto again = inode_snapshot(ino);
    if (again && again->shared->detach_mark.load(std::memory_order_acquire) == DETACH_MARK_RESET) {
      return std::unexpected(stale);
    }
    if (inodes_.bound(p, n) != ino) {
      return std::monostate{};  // the name designates another inode now
    }
    auto key = file_wal_key(ino);
    if (!key) {
      return std::unexpected(stale);  // evicted meanwhile
    }
    auto fresh = std::make_shared<InodeShared>(next_incarnation(), key->repo_id);
    std::shared_ptr<InodeShared> old_shared;
    InodeBacking old_backing;
    (void)inodes_.entry(ino, [&](InodeTable::Entry& e) {
      if (e.vacant() || !e.value().detached) {
        return;
      }
      InodeRecord& record = e.value();
      record.attr.size = entry->size;
      record.attr.kind = inode_kind_of(*entry);
      record.attr.mode = permission_bits(entry->kind);
      old_backing = std::exchange(record.backing, std::move(backing));
      old_shared = std::exchange(record.shared, std::move(fresh));
      record.detached = false;
    });
    // The name binding stays: one path never has two live inodes with two log keys.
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

std::expected<InodeBacking, LlError> OrvixLL::refresh_stale_directory(std::uint64_t ino, InodeBacking backing) {
  auto node = layout_.node(ino);
  if (!node) {
    return backing;
  }
  const auto* scaffolding = node->as_scaffolding();
  if (scaffolding == nullptr || !scaffolding->layout_path) {
    return backing;
  }
  auto root = repo_root_of(ino);
  if (!root || !*root) {
    return backing;
  }
  auto mount_node = layout_.node(**root);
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

std::expected<std::optional<vcs_proto::TreeOid>, LlError> OrvixLL::reload_directory_listing(std::uint64_t root,
                                                                                            std::string_view path) {
  auto node = layout_.node(root);
  const auto* mount = node ? node->as_mount() : nullptr;
  if (mount == nullptr || mount->mount == nullptr) {
    return std::nullopt;
  }
  auto snapshot = inode_snapshot(root);
  if (!snapshot) {
    return std::nullopt;
  }
  auto tree = backing_tree_oid(snapshot->backing);
  if (!tree) {
    return std::nullopt;
  }
  if (data_ == nullptr) {
    return std::unexpected(LlError::internal("data layer must be initialized in OrvixLL::new"));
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
    auto entries = data_->list_tree(mount->mount->org, mount->mount->repo, current);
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
