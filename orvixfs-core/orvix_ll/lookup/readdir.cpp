// Directory listing: one consistent snapshot of a directory's entries from the repository tree,
// the ephemeral heap, the acknowledged publications and the mount layout.
//
// A listing inside a repository reads the tree after acquire_for_read (no step active), then,
// under the gate's state lock shared, checks that no step ran and the directory still has that
// tree and path, and adds what local work and acknowledged publications hold, which change only
// under the lock exclusively: entries that move or are acknowledged meanwhile never discard it.
// A publication step in between (or a change of the directory itself) discards it and it is taken
// again, at most kListingAttempts times; then the call answers Stale (transient).
#include <algorithm>
#include <numeric>
#include <utility>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/layout/layout.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/orvix_ll/inode/tree_entry.h"
#include "orvixfs-core/prefetch/prefetch.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {

constexpr const char* kIoTarget = "orvixfs_core::orvix_ll::io";
using orvix::platform::tracing::Level;

void remove_named(std::vector<DirEntry>& entries, std::string_view name) {
  std::erase_if(entries, [&](const DirEntry& e) { return e.name == name; });
}

// By name, equal names in the order they came. A tree of plain names comes sorted already.
// (Not std::stable_sort: its temporary buffer is deprecated in this standard library under
// C++23, which clang reports.)
std::vector<DirEntry> sorted_by_name(std::vector<DirEntry> entries) {
  if (std::is_sorted(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; })) {
    return entries;
  }
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].name != entries[b].name ? entries[a].name < entries[b].name : a < b;
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(entries.size());
  for (const std::size_t i : order) sorted.push_back(std::move(entries[i]));
  return sorted;
}

}  // namespace

std::vector<layout::LayoutChild> LookupOps::layout_children_of(std::uint64_t dir) const {
  const auto* tree = parts_.layout.tree();
  if (tree == nullptr) {
    return {};
  }
  return layout::Layout::children_of(*tree, parts_.layout.tree_node(*tree, dir));
}

// collect_listing inside a repository: the tree's entries, then what local work and
// acknowledged publications add.
struct LookupOps::RepoListing {
  OrvixLL& ll;
  std::uint64_t dir;
  ListingDetail detail;
  std::string org;
  std::string repo;
  std::string dir_path;
  Timestamp time;
  std::vector<DirEntry> entries;

  [[nodiscard]] DirEntry entry_of(std::string_view name, InodeKind kind, std::uint16_t mode, std::uint64_t size) const {
    InodeAttr attr;
    attr.addr = detail == ListingDetail::Full ? ll.inode_ops().child_addr(dir, name) : 0;
    attr.parent = dir;
    attr.created = time;
    attr.modified = time;
    attr.size = size;
    attr.uid = ll.parts().uid;
    attr.gid = ll.parts().gid;
    attr.mode = mode;
    attr.kind = kind;
    return DirEntry{std::string(name), attr};
  }

  // The entries of the directory's tree; none when its backing is no committed tree.
  [[nodiscard]] std::expected<void, LlError> add_tree(const InodeBacking& backing) {
    auto tree = backing_tree_oid(backing);
    if (!tree) {
      return {};
    }
    if (ll.parts().data == nullptr) {
      return std::unexpected(LlError::not_initialized("data layer"));
    }
    if (ll.parts().prefetcher) {
      ll.parts().prefetcher->schedule(org, repo, *tree);
    }
    auto items = ll.parts().data->list_tree(org, repo, *tree);
    if (!items) {
      return std::unexpected(LlError(std::move(items.error())));
    }
    // The rules only matter for later decisions; the listing shows the tree either way.
    if (auto probed = ll.inode_ops().probe_dir_ignores(org, repo, dir, dir_path, **items); !probed) {
      ORVIX_DEBUG(kIoTarget, "ignore files of a listed directory not loaded", {"error", probed.error().debug()});
    }
    entries.reserve((*items)->size());
    for (const auto& item : **items) {
      entries.push_back(entry_of(item.name, inode_kind_of(item), permission_bits(item.kind), item.size));
    }
    return {};
  }

  // Local-only children and acknowledged publications, read under the gate's state lock, where
  // they cannot change. False when a publication step straddled the tree's read, or the
  // directory itself moved or was rebound since `listed_tree`.
  [[nodiscard]] std::expected<bool, LlError> add_local_sources(PublicationGate& gate, std::uint64_t token,
                                                               const std::optional<vcs_proto::TreeOid>& listed_tree,
                                                               const InodeBacking& backing) {
    auto state = gate.lock_state_shared();
    if (!gate.admits(token, {})) {
      return false;
    }
    auto now = ll.parts().inodes.with(dir, [](const InodeRecord* record) -> std::optional<std::pair<InodeBacking, bool>> {
      if (record == nullptr) {
        return std::nullopt;
      }
      return std::pair{record->backing, record->detached};
    });
    if (!now || now->second) {
      return std::unexpected(LlError(LlError::Stale{dir}));
    }
    auto path_now = ll.inode_ops().inode_repo_path(dir);
    if (!path_now) {
      return std::unexpected(std::move(path_now.error()));
    }
    if (*path_now != dir_path || backing_tree_oid(now->first) != listed_tree) {
      return false;
    }
    add_local_children(backing);
    add_local_directories();
    add_acknowledged(gate);
    return true;
  }

  // Local-only children; a tree entry of the same name wins.
  void add_local_children(const InodeBacking& backing) {
    std::shared_ptr<EphemeralNode> node;
    if (const auto* local = std::get_if<backing::LocalOnly>(&backing)) {
      node = local->node;
    } else if (ll.parts().ephemeral) {
      node = ll.parts().ephemeral->resolve(org, repo, dir_path);
    }
    if (node == nullptr) {
      return;
    }
    const std::size_t from_tree = entries.size();
    for (const auto& child : node->list_children()) {
      const bool listed = std::any_of(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(from_tree),
                                      [&](const DirEntry& e) { return e.name == child.name; });
      if (listed) {
        continue;
      }
      const std::uint16_t mode = child.kind == heap::kAttrKindSymlink ? MODE_SYMLINK : child.perm;
      entries.push_back(entry_of(child.name, static_cast<InodeKind>(child.kind), mode, child.size));
    }
  }

  // Directories a reset kept local: the commit lacks them, local state below them remains.
  void add_local_directories() {
    for (auto& name : ll.lookup_ops().local_directories(dir)) {
      if (std::any_of(entries.begin(), entries.end(), [&](const DirEntry& e) { return e.name == name; })) {
        continue;
      }
      if (auto live = ll.inode_ops().existing_child(dir, name)) {
        entries.push_back(DirEntry{std::move(name), live->second});
      }
    }
  }

  // Publications the service acknowledged but the listed tree may not show yet.
  void add_acknowledged(PublicationGate& gate) {
    for (auto& [name, view] : gate.acknowledged_children(dir_path)) {
      remove_named(entries, name);
      if (!view.inode) {
        continue;  // a removal
      }
      if (auto live = ll.inode_ops().existing_child(dir, name)) {
        entries.push_back(DirEntry{name, live->second});
      } else {
        InodeAttr attr = view.inode->attr;
        attr.addr = ll.inode_ops().child_addr(dir, name);
        attr.parent = dir;
        entries.push_back(DirEntry{name, attr});
      }
    }
  }
};

std::expected<std::optional<std::vector<DirEntry>>, LlError> LookupOps::collect_listing(std::uint64_t dir, PublicationGate* gate,
                                                                                        std::uint64_t token,
                                                                                        ListingDetail detail) {
  std::vector<DirEntry> entries;
  auto backing_now = parts_.inodes.with(dir, [](const InodeRecord* record) -> std::optional<InodeBacking> {
    if (record == nullptr) {
      return std::nullopt;
    }
    return record->backing;
  });
  if (!backing_now) {
    return std::unexpected(LlError::internal("itable lookup failed on active inode"));
  }
  if (gate != nullptr) {
    // One walk gives the directory's path and its mount's names.
    auto walked = core_.inode_ops().walk_to_repo_root(dir);
    if (!walked) {
      return std::unexpected(std::move(walked.error()));
    }
    RepoListing listing{core_, dir, detail, walked->second->org, walked->second->repo, walked->first, {}, {}};
    listing.time = repo_time(listing.org, listing.repo);
    const std::optional<vcs_proto::TreeOid> listed_tree = backing_tree_oid(*backing_now);
    auto backing = refresh_stale_directory(dir, std::move(*backing_now));
    if (!backing) {
      return std::unexpected(std::move(backing.error()));
    }
    if (auto read = listing.add_tree(*backing); !read) {
      return std::unexpected(std::move(read.error()));
    }
    if (listing_hook_) {
      listing_hook_();
    }
    auto added = listing.add_local_sources(*gate, token, listed_tree, *backing);
    if (!added) {
      return std::unexpected(std::move(added.error()));
    }
    if (!*added) {
      return std::optional<std::vector<DirEntry>>();
    }
    entries = std::move(listing.entries);
  } else if (listing_hook_) {
    listing_hook_();
  }
  // The layout replaces everything else of the same name.
  for (const auto& child : layout_children_of(dir)) {
    remove_named(entries, child.component);
    auto attr = ensure_layout_realized(dir, child.component, *child.key, child.kind);
    if (!attr) {
      ORVIX_WARN(kIoTarget, "skipping unrealizable layout child in directory listing", {"parent", dir},
                 {"name", std::string(child.component)}, {"error", attr.error().debug()});
      continue;
    }
    entries.push_back(DirEntry{std::string(child.component), *attr});
  }
  return std::optional<std::vector<DirEntry>>(sorted_by_name(std::move(entries)));
}

std::expected<std::vector<DirEntry>, LlError> LookupOps::list_dir(const InodeRef& dir, ListingDetail detail) {
  const std::uint64_t ino = dir.addr();
  auto span = ORVIX_SPAN(Level::Debug, kIoTarget, "opendir", {"ino", ino});
  auto entered = span.enter();
  auto result = [&]() -> std::expected<std::vector<DirEntry>, LlError> {
    // The gate of the mount the directory's record names (gates live as long as the core).
    // Scaffolding that holds only layout nodes lists nothing of the repository around it.
    PublicationGate* gate = nullptr;
    if (ino != ROOT_ADDR && !core_.inode_ops().is_layout_only(ino)) {
      if (auto root =
              parts_.inodes.with(ino, [](const InodeRecord* r) { return r ? r->repo_root : std::optional<std::uint64_t>(); })) {
        gate = core_.staging_ops().mount_gate(*root);
      }
    }
    for (int attempt = 0; attempt < kListingAttempts; ++attempt) {
      const std::uint64_t token = gate ? gate->acquire_for_read() : 0;
      auto entries = collect_listing(ino, gate, token, detail);
      if (!entries) {
        return std::unexpected(std::move(entries.error()));
      }
      if (!*entries) {
        continue;
      }
      if (!parts_.inodes.with(ino, [](const InodeRecord* record) { return record != nullptr && !record->detached; })) {
        return std::unexpected(LlError(LlError::Stale{ino}));
      }
      return std::move(**entries);
    }
    return std::unexpected(LlError(LlError::Stale{ino}));
  }();
  if (!result) {
    ORVIX_DEBUG(kIoTarget, "opendir failed", {"error", result.error().debug()});
  }
  return result;
}

std::expected<DirHandle, LlError> LookupOps::opendir(const InodeRef& dir, ListingDetail detail) {
  auto entries = list_dir(dir, detail);
  if (!entries) {
    return std::unexpected(std::move(entries.error()));
  }
  return DirHandle{std::move(*entries), std::make_shared<const InodeRef>(core_.inode_ops().acquire_inode(dir.addr())),
                   core_.read_ops().next_fh()};
}

std::vector<DirEntry> LookupOps::readdir(const DirHandle& handle) const {
  auto span = ORVIX_SPAN(Level::Debug, kIoTarget, "readdir", {"fh", handle.fh});
  auto entered = span.enter();
  return handle.entries;
}

void LookupOps::note_local_directory(std::uint64_t parent, std::string_view name) {
  auto dirs = local_dirs_.lock();
  auto& names = (*dirs)[parent];
  names.emplace(name);
  local_dir_parents_.store(dirs->size(), std::memory_order_release);
}

std::vector<std::string> LookupOps::local_directories(std::uint64_t parent) {
  std::vector<std::string> out;
  if (local_dir_parents_.load(std::memory_order_acquire) == 0) {
    return out;
  }
  auto dirs = local_dirs_.lock();
  auto it = dirs->find(parent);
  if (it == dirs->end()) {
    return out;
  }
  for (auto name = it->second.begin(); name != it->second.end();) {
    const auto bound = parts_.inodes.bound(parent, *name);
    const bool local = bound && parts_.inodes.with(*bound, [&](const InodeRecord* r) {
      return r != nullptr && !r->detached && r->attr.parent == parent && r->attr.kind == InodeKind::Directory &&
             std::holds_alternative<backing::Synthetic>(r->backing);
    });
    if (local) {
      out.push_back(*name);
      ++name;
    } else {
      name = it->second.erase(name);
    }
  }
  if (it->second.empty()) {
    dirs->erase(it);
    local_dir_parents_.store(dirs->size(), std::memory_order_release);
  }
  return out;
}

bool LookupOps::has_local_file_content(std::string_view org, std::string_view repo) {
  if (parts_.gates.gate(org, repo)->acknowledged_count() != 0) {
    return true;
  }
  if (parts_.ephemeral) {
    // Directories alone change no file's content: creating a file leaves its directories in the
    // heap, and an empty local directory has no file to read.
    std::vector<std::shared_ptr<EphemeralNode>> pending;
    if (auto root = parts_.ephemeral->resolve(org, repo, "")) {
      pending.push_back(std::move(root));
    }
    while (!pending.empty()) {
      auto node = std::move(pending.back());
      pending.pop_back();
      for (auto& child : node->list_children()) {
        if (child.node == nullptr) {
          continue;
        }
        if (child.node->kind() != heap::EphemeralNodeKind::Dir) {
          return true;
        }
        pending.push_back(std::move(child.node));
      }
    }
  }
  auto wal = core_.staging_ops().file_wal();
  if (!wal) {
    return true;  // unknown: never answer from the service past staged content
  }
  const vcs_proto::RepoId number(parts_.gates.number(org, repo));
  for (const auto& key : (*wal)->dirty_keys()) {
    if (key.repo_id == number) {
      return true;
    }
  }
  return false;
}

}  // namespace orvixfs_core::orvix_ll
