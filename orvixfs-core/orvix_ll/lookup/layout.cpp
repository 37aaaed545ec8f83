// Realisation of layout nodes as inodes: scaffolding directories and mount endpoints, on demand
// (ensure_layout_realized, from lookup) or at start-up (init_layout).
#include <fmt/format.h>

#include <utility>

#include "orvixfs-core/layout/layout.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/startup_pool.h"
#include "platform/tasks/join_set.h"
#include "orvixfs-core/orvix_ll/paths.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {

// Turns nodes of the layout tree into directory inodes, each installed together with a LayoutNode
// that marks it as scaffolding or as a mount endpoint. A lookup enters through
// ensure_layout_realized, which answers from the live inode while that still holds and otherwise
// calls one of two realisers; init_layout reaches the same two through realize_layout_child as it
// walks the tree. Scaffolding needs little more than an inode, while an endpoint first opens its
// repository under a transition guard and gets realtime going. Parents must be realised before
// children, because a child is bound under its parent's inode number and, below a mount, is
// checked against the parent's repository.
constexpr const char* kLayoutTarget = "orvixfs_core::orvix_ll::layout";

// The root gives nullopt, not an empty string, so a scaffolding node can tell "no path" from a
// path. Other keys are copied, so the result doesn't depend on the key's lifetime.
std::optional<std::string> key_text(const layout::NodeKey& key) {
  if (key.is_root()) {
    return std::nullopt;
  }
  return std::string(key.text());
}

// The layout's spec may lack a parent revision while the data layer's is built from one, so the
// gap becomes an error here, before the optional is dereferenced.
std::expected<orvix_data::BranchSpec, LlError> to_branch(const layout::BranchSpec& spec) {
  if (!spec.parent) {
    return std::unexpected(LlError::internal("branched mount has no parent revision"));
  }
  return orvix_data::BranchSpec{to_rev(*spec.parent), spec.bookmark, spec.describe};
}

}  // namespace

// Whatever is not a bookmark is taken to be a change; std::get throws if the variant ever gains a
// third alternative, so extend this function along with the type.
Revision to_rev(const layout::RevisionSpec& spec) {
  if (const auto* bookmark = std::get_if<layout::RevisionSpec::Bookmark>(&spec.value)) {
    return Revision::bookmark(bookmark->name);
  }
  return Revision::change(std::get<layout::RevisionSpec::Change>(spec.value).id);
}

// Realisation is skipped only for live scaffolding and for a live mount whose repository is in
// order. A missing child, a child without a layout role, or a mount out of order goes on to a
// realiser, so repeated lookups can bring a mount back into order.
std::expected<InodeAttr, LlError> LookupOps::ensure_layout_realized(std::uint64_t parent, std::string_view name,
                                                                    const layout::NodeKey& key,
                                                                    const layout::LayoutChildKind& kind) {
  const auto* endpoint = std::get_if<layout::LayoutChildKind::MountEndpoint>(&kind.value);
  if (auto live = core_.inode_ops().existing_child(parent, name)) {
    // Scaffolding: answered; a mount: answered while its repository is in order. The names of
    // a mount's repository are its layout record's, as realize_mount_endpoint bound them.
    enum class Role : std::uint8_t { None, Scaffolding, Mount };
    // None means that an inode is bound to the name but carries no layout node, such as an
    // ordinary entry of an enclosing repository. It must not be returned as the layout directory,
    // so it falls through to realisation.
    const Role role = parts_.layout.with_node(live->first, [](const LayoutNode* node) {
      if (node == nullptr) {
        return Role::None;
      }
      return node->as_scaffolding() != nullptr ? Role::Scaffolding : Role::Mount;
    });
    if (role == Role::Scaffolding) {
      return live->second;
    }
    if (role == Role::Mount && endpoint != nullptr && parts_.data != nullptr) {
      const auto* tree = parts_.layout.tree();
      const layout::MountRecord* record =
          tree != nullptr && endpoint->mount < tree->mounts.size() ? &tree->mounts[endpoint->mount] : nullptr;
      // A mount index out of range or a record without a display name is not reported here: the
      // test just fails, and realize_mount_endpoint turns the same condition into an error.
      if (record != nullptr && record->display_name && core_.realtime_ops().repo_in_order(record->org, *record->display_name)) {
        return live->second;
      }
    }
  }
  if (endpoint != nullptr) {
    return realize_mount_endpoint(parent, name, key, endpoint->mount);
  }
  return realize_layout_scaffolding(parent, name, key);
}

// Installs a synthetic directory with no repository object behind it. Directly below a mount it
// first looks for an entry of the same name in the enclosing repository: a directory or no entry
// is accepted, anything else is refused, since the layout path could not pass through it.
std::expected<InodeAttr, LlError> LookupOps::realize_layout_scaffolding(std::uint64_t parent, std::string_view name,
                                                                        const layout::NodeKey& key) {
  auto tree = parts_.layout.tree();
  if (tree == nullptr) {
    return std::unexpected(LlError::internal("layout tree must be installed before realisation"));
  }
  auto parent_node = parts_.layout.node(parent);
  const auto* parent_mount = parent_node ? parent_node->as_mount() : nullptr;
  // Directly below a mount endpoint: the repository's entry of that name must be a directory.
  if (parent_mount != nullptr && parent_mount->mount != nullptr && core_.inode_ops().inode_snapshot(parent)) {
    const auto& binding = *parent_mount->mount;
    // The directory to list is the parent's key taken relative to the mount's own layout path. For
    // a mount at a/b and a new node a/b/c, base and path are both a/b.
    if (auto parent_key = layout::Layout::parent_key(*tree, key)) {
      std::optional<std::string_view> base;
      if (binding.layout_path) {
        base = **binding.layout_path;
      }
      std::optional<std::string_view> path;
      if (!parent_key->is_root()) {
        path = parent_key->text();
      }
      if (auto rest = strip_layout_prefix(base, path)) {
        auto dir_tree = reload_directory_listing(parent, *rest);
        if (!dir_tree) {
          return std::unexpected(std::move(dir_tree.error()));
        }
        if (*dir_tree) {
          auto entries = parts_.data->list_tree(binding.org, binding.repo, **dir_tree);
          if (!entries) {
            return std::unexpected(LlError(std::move(entries.error())));
          }
          // The first entry with the name decides. Running off the end without a match is fine:
          // the scaffolding then stands where the repository has nothing.
          for (const auto& item : **entries) {
            if (item.name != name) {
              continue;
            }
            if (item.item_class != vcs_proto::TreeItemClass::Tree) {
              // Only symlinks are told apart in the error; every other class that is not a tree is
              // reported as a file.
              const InodeKind found = item.item_class == vcs_proto::TreeItemClass::Symlink ? InodeKind::Symlink : InodeKind::File;
              return std::unexpected(LlError(
                  LlError::LayoutAncestorNotDirectory{key.is_root() ? std::string("/") : std::string(key.text()), found}));
            }
            break;
          }
        }
      }
    }
  }
  const std::uint64_t ino = core_.inode_ops().child_addr(parent, name);
  // Scaffolding belongs to whatever repository root its parent has, unlike a mount endpoint, which
  // is its own root.
  auto parent_root = core_.inode_ops().repo_root_of(parent);
  if (!parent_root) {
    return std::unexpected(std::move(parent_root.error()));
  }
  const Timestamp now = Timestamp::now();
  // Writable only when the immediate parent is a read-write mount. Scaffolding under other
  // scaffolding is read-only, because parent_mount is then null.
  const bool read_only = !(parent_mount != nullptr && parent_mount->mount != nullptr && parent_mount->mount->read_write);
  InodeAttr attr;
  attr.parent = parent;
  attr.created = now;
  attr.modified = now;
  attr.addr = ino;
  attr.uid = parts_.uid;
  attr.gid = parts_.gid;
  attr.mode = MODE_DIRECTORY;
  attr.kind = InodeKind::Directory;
  auto record = InodeRecord::make(name, attr, backing::Synthetic{}, *parent_root, read_only, vcs_proto::RepoId(0));
  return core_.inode_ops().install_layout_inode(std::move(record), LayoutNode::scaffolding(key_text(key)));
}

// Opens the repository at the revision its plan selects and also tells whether this call installed
// it (true) or found it open (false). The caller must have checked the display name and the data
// layer, both dereferenced here, and must hold the transition guard for this same repository.
std::expected<std::pair<orvix_data::OpenedRepo, bool>, LlError> LookupOps::open_mount_repo(
    const layout::MountRecord& record, const orvix_data::CheckoutTransitionGuard& guard) {
  const std::string& org = record.org;
  const std::string& repo = *record.display_name;
  const RepoPair pair{org, repo};
  std::optional<layout::BranchSpec> branch;
  std::optional<orvix_dev::client::vcs::Rev> rev;
  std::visit(
      [&](const auto& plan) {
        using T = std::decay_t<decltype(plan)>;
        if constexpr (std::is_same_v<T, layout::MountPlan::Branched>) {
          branch = plan.branch;
        } else if constexpr (std::is_same_v<T, layout::MountPlan::At>) {
          rev = to_rev(plan.revision);
        } else if (org == parts_.options.org) {
          // Reached only for plans that fix no revision themselves, and only for the organisation
          // named in the options. The first entry with the name wins, and its branch takes
          // precedence over its revision: an entry with both is branched. With neither, rev stays
          // empty and open_repo gets no revision.
          for (const auto& spec : parts_.options.repos) {
            if (spec.name != repo) {
              continue;
            }
            if (spec.branch) {
              branch = spec.branch;
            } else if (spec.at) {
              rev = to_rev(*spec.at);
            }
            break;
          }
        }
      },
      record.plan.value);

  // A placeholder, as std::expected needs an initial value; each path below overwrites it or
  // returns.
  std::expected<orvix_data::OpenedRepo, orvix_data::DataError> opened =
      std::unexpected(orvix_data::DataError::internal("not opened"));
  if (branch) {
    // A branched mount branches once: later opens reopen the change the branch created.
    if (auto created = parts_.gates.branched_change(pair)) {
      opened = parts_.data->open_repo(guard, org, repo, orvix_dev::client::vcs::Rev::change(*created));
    } else {
      auto spec = to_branch(*branch);
      if (!spec) {
        return std::unexpected(std::move(spec.error()));
      }
      opened = parts_.data->open_repo_branched(guard, org, repo, *spec);
      // Only a fresh open records its change. A repository that was already open may sit on a
      // change this call did not create, and recording that would make later opens return to the
      // wrong one.
      if (opened && !opened->already_open) {
        if (auto state = parts_.data->repo_state(org, repo)) {
          const vcs_proto::ChangeId change = (*state)->checkout->read()->change_id;
          parts_.gates.record_branched_change(pair, change);
        }
      }
    }
  } else {
    opened = parts_.data->open_repo(guard, org, repo, rev);
  }
  if (!opened) {
    return std::unexpected(LlError(std::move(opened.error())));
  }
  // Read before the move below empties the opened value.
  const bool installed = !opened->already_open;
  return std::pair{std::move(*opened), installed};
}

// The order matters: check the enclosing repository, take the guard, open, start realtime, settle
// the inode number, write the table record, and install the mount node last. Until that last step
// a new endpoint has no mount role, so ensure_layout_realized won't answer from it. A failure in
// opening or realtime returns before the inode table is changed for this name.
std::expected<InodeAttr, LlError> LookupOps::realize_mount_endpoint(std::uint64_t parent, std::string_view name,
                                                                    const layout::NodeKey& key, std::uint32_t mount) {
  auto tree = parts_.layout.tree();
  if (tree == nullptr || mount >= tree->mounts.size()) {
    return std::unexpected(LlError::internal_owned(fmt::format("mount {} is not in the layout tree", mount)));
  }
  const layout::MountRecord& record = tree->mounts[mount];
  if (!record.display_name) {
    return std::unexpected(LlError::internal_owned(fmt::format("repository {} has no display name", record.repo_id)));
  }
  if (parts_.data == nullptr) {
    return std::unexpected(LlError::not_initialized("data layer"));
  }
  const std::string& org = record.org;
  const std::string& repo = *record.display_name;

  // Below another mount endpoint: the enclosing repository's entry must be a directory.
  if (auto up = parts_.layout.node(parent); up && up->as_mount() != nullptr && core_.inode_ops().inode_snapshot(parent)) {
    InodeRef parent_ref = InodeRef::from_weak(core_.weak_from_this(), parent);
    auto found = lookup_inner(parent_ref, name, false);
    if (found) {
      if (found->attr.kind != InodeKind::Directory) {
        return std::unexpected(LlError(LlError::LayoutAncestorNotDirectory{record.path, found->attr.kind}));
      }
    } else if (found.error().get<LlError::PathNotFound>() == nullptr) {
      // A missing path is acceptable, since a mount may sit where the enclosing repository has no
      // entry; other lookup failures stop the realisation.
      return std::unexpected(std::move(found.error()));
    }
  }
  // Asked before the open, so that it describes the state this call found and not the one the open
  // leaves behind.
  const bool in_order = core_.realtime_ops().repo_in_order(org, repo);
  // Held until the function returns, so the open, the realtime start and the inode installation
  // all happen under one guard.
  auto guard = parts_.data->transition_lock(org, repo);
  if (!guard) {
    return std::unexpected(LlError(std::move(guard.error())));
  }
  auto opened = open_mount_repo(record, *guard);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  if (realize_step_hook_) {
    realize_step_hook_(RealizeStep::Opened, name);
  }
  if (!in_order) {
    // A repository installed just now needs realtime set up; one that was already open only needs
    // it restarted if it has stopped.
    auto started = opened->second ? core_.realtime_ops().ensure_realtime_for_repo(org, repo)
                                  : core_.realtime_ops().restart_realtime_if_needed(org, repo);
    if (!started) {
      return std::unexpected(std::move(started.error()));
    }
  }
  // The endpoint's number: a live endpoint keeps its own; an inode of the enclosing repository
  // under the name is retired and the name gets a new number.
  std::uint64_t ino = 0;
  if (auto live = core_.inode_ops().existing_child(parent, name)) {
    auto node = parts_.layout.node(live->first);
    if (node && node->as_scaffolding() != nullptr) {
      return std::unexpected(LlError::internal("mount endpoint realized as layout scaffolding"));
    }
    if (node && node->as_mount() != nullptr) {
      ino = live->first;
    } else {
      // Unbinding comes before child_addr below, so the name no longer leads to the retired number
      // when a new one is requested. The observer and any open file are then dealt with under the
      // old number.
      parts_.inodes.unbind(parent, name);
      if (parts_.observer) {
        parts_.observer->inode_retired(live->first);
      }
      core_.read_ops().detach_open_file(live->first, false);
    }
  }
  // Zero stands for "no live endpoint to reuse".
  if (ino == 0) {
    ino = core_.inode_ops().child_addr(parent, name);
  }
  const Timestamp now = Timestamp::now();
  parts_.gates.record_time(org, repo, now);
  const bool read_only = parts_.data->is_read_only(org, repo);
  const std::uint64_t number = parts_.gates.number(org, repo);
  InodeAttr attr;
  attr.parent = parent;
  attr.created = now;
  attr.modified = now;
  attr.addr = ino;
  attr.uid = parts_.uid;
  attr.gid = parts_.gid;
  attr.mode = MODE_DIRECTORY;
  attr.kind = InodeKind::Directory;
  const InodeBacking backing = backing::Tracked{TreeObject{opened->first.root_tree_oid}};
  // The endpoint passes its own number as the repository root, which is what makes it the root for
  // the inodes below it.
  auto fresh = InodeRecord::make(name, attr, backing, ino, read_only, vcs_proto::RepoId(number));
  // A realised endpoint is updated in place: its references and incarnation stay.
  InodeBacking old_backing;
  (void)parts_.inodes.entry(ino, [&](InodeTable::Entry& entry) {
    if (entry.vacant()) {
      entry.insert(std::move(fresh));
      return;
    }
    // Only the listed fields are refreshed; address, parent and owner keep their values.
    InodeRecord& existing = entry.value();
    existing.attr.created = now;
    existing.attr.modified = now;
    existing.attr.size = 0;
    existing.attr.mode = MODE_DIRECTORY;
    existing.attr.kind = InodeKind::Directory;
    existing.read_only = read_only;
    existing.detached = false;
    // The previous backing is moved out to the enclosing scope, so it is destroyed after the table
    // callback has returned and not inside it.
    old_backing = std::exchange(existing.backing, backing);
  });
  auto binding = std::make_shared<MountRecord>();
  binding->org = org;
  binding->repo = repo;
  binding->repo_id = std::make_shared<const std::string>(opened->first.repo_id);
  // The root key is replaced by the record's own path; realize_layout_scaffolding later uses this
  // value as the prefix to strip.
  binding->layout_path = std::make_shared<const std::string>(key.is_root() ? record.path : std::string(key.text()));
  binding->mount_id = record.mount;
  binding->ino = ino;
  // Comes from the layout's mount mode, whereas the inode's read_only flag comes from the data
  // layer. This one decides whether scaffolding directly below is writable.
  binding->read_write = record.mode == layout::MountMode::Rw;
  // The record is in the table already; install_layout_inode keeps it and marks its role.
  InodeRecord placeholder = InodeRecord::make(name, attr, backing, ino, read_only, vcs_proto::RepoId(number));
  InodeAttr installed = core_.inode_ops().install_layout_inode(std::move(placeholder), LayoutNode::mount(std::move(binding)));
  ORVIX_DEBUG(kLayoutTarget, "mount endpoint realised", {"ino", ino}, {"org", org}, {"repo", repo});
  return installed;
}

// Returns the inode number with the key, which is the pair init_layout queues to realise the next
// level. The child's key must be set, as it is dereferenced without a check.
std::expected<std::pair<std::uint64_t, layout::NodeKey>, LlError> LookupOps::realize_layout_child(
    std::uint64_t parent, const layout::LayoutChild& child) {
  const std::string name(child.component);
  std::expected<InodeAttr, LlError> attr =
      std::holds_alternative<layout::LayoutChildKind::MountEndpoint>(child.kind.value)
          ? realize_mount_endpoint(parent, name, *child.key,
                                   std::get<layout::LayoutChildKind::MountEndpoint>(child.kind.value).mount)
          : realize_layout_scaffolding(parent, name, *child.key);
  if (!attr) {
    return std::unexpected(std::move(attr.error()));
  }
  return std::pair{attr->addr, *child.key};
}

// Realises the whole tree at start-up and stops at the first error, leaving in place what was
// already installed. Without a tree there is nothing to do and it succeeds.
std::expected<void, LlError> LookupOps::init_layout() {
  auto tree = parts_.layout.tree();
  if (tree == nullptr) {
    return {};
  }
  auto root = tree->nodes.find(layout::NodeKey());
  const std::vector<layout::LayoutChild> top =
      layout::Layout::children_of(*tree, root == tree->nodes.end() ? nullptr : &root->second);
  // A single scaffolding child, branched mount or bad index at the top level makes the whole
  // start-up serial. An empty top level counts as concurrent, since all_of is true for no
  // elements; no task is then started and the worklist stays empty.
  const bool concurrent = std::all_of(top.begin(), top.end(), [&](const layout::LayoutChild& child) {
    const auto* endpoint = std::get_if<layout::LayoutChildKind::MountEndpoint>(&child.kind.value);
    return endpoint != nullptr && endpoint->mount < tree->mounts.size() &&
           !std::holds_alternative<layout::MountPlan::Branched>(tree->mounts[endpoint->mount].plan.value);
  });
  std::deque<std::pair<std::uint64_t, layout::NodeKey>> worklist;
  if (concurrent) {
    // Up to 8 at once; the results go on in the order they were started.
    using Realized = std::pair<std::size_t, std::expected<std::pair<std::uint64_t, layout::NodeKey>, LlError>>;
    // One slot per child, filled by index, because tasks finish in any order: if child 2 ends
    // before child 0, the worklist still begins with child 0.
    std::vector<std::optional<std::pair<std::uint64_t, layout::NodeKey>>> results(top.size());
    orvix::platform::JoinSet<Realized> set(startup_pool(), kStartupConcurrency);
    for (std::size_t i = 0; i < top.size(); ++i) {
      set.spawn([this, &top, i] { return Realized{i, realize_layout_child(ROOT_ADDR, top[i])}; });
    }
    while (auto next = set.join_next()) {
      // This is the task itself failing to deliver a result; an error returned by the realisation
      // is handled separately below.
      if (!*next) {
        set.cancel_all();
        return std::unexpected(LlError::internal("layout realisation task failed"));
      }
      auto& [index, realized] = **next;
      if (!realized) {
        set.cancel_all();  // the unfinished ones are abandoned
        return std::unexpected(std::move(realized.error()));
      }
      results[index] = std::move(*realized);
    }
    for (auto& result : results) {
      // Every slot is filled by now, since a task that failed in either way has already caused a
      // return.
      worklist.push_back(std::move(*result));
    }
  } else {
    // The serial path starts one level higher than the concurrent one: the loop realises the
    // top-level children itself, whereas above they are already done and only their descendants
    // remain.
    worklist.emplace_back(ROOT_ADDR, layout::NodeKey());
  }
  // Breadth first, one node at a time.
  while (!worklist.empty()) {
    auto [ino, key] = std::move(worklist.front());
    worklist.pop_front();
    auto node = tree->nodes.find(key);
    // A key without a node has no children to realise, so the branch ends here.
    if (node == tree->nodes.end()) {
      continue;
    }
    for (const auto& child : layout::Layout::children_of(*tree, &node->second)) {
      auto realized = realize_layout_child(ino, child);
      if (!realized) {
        return std::unexpected(std::move(realized.error()));
      }
      // Queued only after its own inode exists, so its number is ready to serve as the parent when
      // its children are reached.
      worklist.push_back(std::move(*realized));
    }
  }
  return {};
}

}  // namespace orvixfs_core::orvix_ll
