/*
 * Derives a path-keyed index from an installed layout tree and answers lookups below a directory
 * inode from that index or from the tree itself. A lookup turns the inode number into a layout
 * path through the role that bind stored for it, then finds the name under that path; the root
 * needs no role. A directory other than the root must therefore be bound before its children can
 * be found. Index readers share ownership of their snapshot, while tree readers hold a plain
 * pointer that the list of installed trees keeps valid.
 */
#include "orvixfs-core/orvix_ll/parts/layout_state.h"

#include <string>

#include "orvixfs-core/layout/layout.h"
#include "orvixfs-core/orvix_ll/inode/inode_attr.h"

namespace orvixfs_core::orvix_ll {

namespace {

// The index files the root's children under an absent path, the same key that child() uses for
// ROOT_ADDR.
std::optional<std::string> key_text(const layout::NodeKey& key) {
  if (key.is_root()) {
    return std::nullopt;
  }
  return std::string(key.text());
}

}  // namespace

void LayoutState::install(std::shared_ptr<const layout::LayoutTree> tree) {
  // The layout index the structural checks read, derived from the tree.
  auto index = std::make_shared<LayoutIndex>();
  if (tree != nullptr) {
    // Stays in the order of tree->mounts, because nodes refer to their mount by position in that
    // list.
    std::vector<std::shared_ptr<const MountRecord>> mounts;
    for (const auto& record : tree->mounts) {
      auto mount = std::make_shared<MountRecord>();
      mount->org = record.org;
      // The display name stands in for the repository name when there is one, even an empty one;
      // repo_id keeps the identifier apart. An absent display name with repo_id "r1" gives "r1" in
      // both.
      mount->repo = record.display_name.value_or(record.repo_id);
      mount->repo_id = std::make_shared<const std::string>(record.repo_id);
      mount->layout_path = std::make_shared<const std::string>(record.path);
      mount->mount_id = record.mount;
      mount->read_write = record.mode == layout::MountMode::Rw;
      mounts.push_back(std::move(mount));
    }
    for (const auto& [key, node] : tree->nodes) {
      auto& children = (*index)[key_text(key)];
      for (const auto& [component, child_key] : node.children) {
        LayoutChild child{std::string(child_key.text()), nullptr};
        auto found = tree->nodes.find(child_key);
        // A position past the end leaves the child without a mount: with two mounts, 1 picks the
        // second and 2 picks none.
        if (found != tree->nodes.end() && found->second.mount && *found->second.mount < mounts.size()) {
          child.mount = mounts[*found->second.mount];
        }
        children.emplace(component, std::move(child));
      }
    }
  }
  // The index goes in before the tree is published, so a reader that sees the new tree finds this
  // index or a later one. A null tree still installs an index, an empty one.
  replace_index(std::move(index));
  auto installed = installed_.lock();
  // The raw pointer is read before the move below empties `tree`. Holding the install lock over
  // both steps keeps the published tree the last one in the list.
  tree_.store(tree.get(), std::memory_order_release);
  installed->push_back(std::move(tree));
}

// The result points into `tree`, not into the node map, so it stays valid after the shard lock is
// gone, for as long as the tree lives.
const layout::LayoutNode* LayoutState::tree_node(const layout::LayoutTree& tree, std::uint64_t dir) const {
  const auto node_at = [&](std::string_view path) -> const layout::LayoutNode* {
    auto found = tree.nodes.find(path);
    return found == tree.nodes.end() ? nullptr : &found->second;
  };
  if (dir == ROOT_ADDR) {
    auto root = tree.nodes.find(layout::NodeKey());
    return root == tree.nodes.end() ? nullptr : &root->second;
  }
  return nodes_.with(dir, [&](const LayoutNode* node) -> const layout::LayoutNode* {
    if (node == nullptr) {
      return nullptr;
    }
    if (const auto* s = node->as_scaffolding(); s != nullptr && s->layout_path && *s->layout_path) {
      return node_at(**s->layout_path);
    }
    if (const auto* m = node->as_mount(); m && m->mount && m->mount->layout_path && *m->mount->layout_path) {
      return node_at(**m->mount->layout_path);
    }
    return nullptr;
  });
}

std::optional<layout::LayoutChild> LayoutState::tree_child(std::uint64_t dir, std::string_view name) const {
  // Loaded once, so that the directory node and the child come from the same tree even if another
  // is installed meanwhile.
  const layout::LayoutTree* installed = tree();
  if (installed == nullptr) {
    return std::nullopt;
  }
  const layout::LayoutNode* dir_node = tree_node(*installed, dir);
  if (dir_node == nullptr) {
    return std::nullopt;
  }
  auto child = dir_node->children.find(name);
  if (child == dir_node->children.end()) {
    return std::nullopt;
  }
  return layout::Layout::child_of(*installed, child->first, child->second);
}

std::optional<LayoutChild> LayoutState::child(std::uint64_t dir, std::string_view name) const {
  std::optional<std::string> layout_path;
  if (dir != ROOT_ADDR) {
    // Works on its own copy of the role, so no shard lock is held when the index lock is taken.
    auto node = nodes_.get(dir);
    if (!node) {
      return std::nullopt;
    }
    if (const auto* s = node->as_scaffolding()) {
      if (s->layout_path) {
        layout_path = **s->layout_path;
      }
    } else if (const auto* m = node->as_mount(); m && m->mount && m->mount->layout_path) {
      layout_path = **m->mount->layout_path;
    }
  }
  // The lock lasts for this statement; the shared pointer then keeps the map alive while it is
  // searched, even if replace_index swaps it.
  std::shared_ptr<const LayoutIndex> index = *index_.read();
  if (index == nullptr) {
    return std::nullopt;
  }
  auto children = index->find(layout_path);
  if (children == index->end()) {
    return std::nullopt;
  }
  auto child = children->second.find(name);
  if (child == children->second.end()) {
    return std::nullopt;
  }
  return child->second;
}

void LayoutState::replace_index(std::shared_ptr<const LayoutIndex> index) {
  // Declared outside the locked scope: if this is the last reference, the old map is destroyed
  // after the write lock is free and readers do not wait for it.
  std::shared_ptr<const LayoutIndex> old;
  {
    auto guard = index_.write();
    old = std::exchange(*guard, std::move(index));
  }
}

bool LayoutState::is_scaffolding(std::uint64_t addr) const {
  return nodes_.with(addr, [](const LayoutNode* node) { return node != nullptr && node->as_scaffolding(); });
}

std::shared_ptr<const MountRecord> LayoutState::mount_at(std::uint64_t root) const {
  return nodes_.with(root, [](const LayoutNode* node) -> std::shared_ptr<const MountRecord> {
    if (node == nullptr) {
      return nullptr;
    }
    const auto* mount = node->as_mount();
    return mount ? mount->mount : nullptr;
  });
}

LayoutNode LayoutState::bind(std::uint64_t addr, LayoutNode node) {
  return nodes_.entry(addr, [&](auto& entry) {
    // Moved out before the insert overwrites it.
    LayoutNode previous = entry.occupied() ? std::move(entry.value()) : LayoutNode{};
    entry.insert(std::move(node));
    return previous;
  });
}

}  // namespace orvixfs_core::orvix_ll
