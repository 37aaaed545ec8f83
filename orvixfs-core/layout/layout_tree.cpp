// Layout::build_tree and the read operations of the layout tree.

#include "orvixfs-core/layout/layout.h"

#include <limits>
#include <unordered_set>

namespace orvixfs_core::layout {

// Gives "/work/app" for work and app, the same text that build_tree stores in that node's key.
// Only the root differs: "/" here, an empty text in NodeKey.
std::string join_layout_path(std::span<const std::string> components) {
  if (components.empty()) return "/";
  std::string out;
  for (const std::string& c : components) {
    out += '/';
    out += c;
  }
  return out;
}

// Works in two passes: each selector is matched to its resolution, then each mount is walked into
// the tree. The first failure ends the build and no partial tree is returned. `compiled` is taken
// by value so that the second pass can move components and plans out of it.
std::expected<LayoutTree, LayoutError> Layout::build_tree(CompiledLayout compiled, std::string org,
                                                          const std::unordered_map<std::string, RepoResolution>& resolutions) {
  std::unordered_set<std::string> seen_ids(compiled.selectors.size());
  std::vector<RepoResolution> resolved;
  resolved.reserve(compiled.selectors.size());
  for (const std::string& selector : compiled.selectors) {
    auto found = resolutions.find(selector);
    if (found == resolutions.end()) return std::unexpected(LayoutError::UnresolvedSelector{selector});
    RepoResolution r = found->second;
    // resolve_mount_path gives no result for a record without a display name, so the selector text
    // fills the gap.
    if (!r.display_name) r.display_name = selector;
    if (r.org != org) {
      return std::unexpected(LayoutError::OrganizationMismatch{selector, r.org, org});
    }
    // Compares repository ids, not selectors: two different selectors that resolve to one repo_id
    // are refused here.
    if (!seen_ids.insert(r.repo_id).second) {
      return std::unexpected(LayoutError::DuplicateRepository{r.repo_id, r.display_name});
    }
    // Pushed once per selector in order, so resolved[k] belongs to compiled.selectors[k];
    // mount.selector indexes it below.
    resolved.push_back(std::move(r));
  }

  LayoutTree tree;
  // The root node exists even without mounts, because longest_mount_prefix starts from it.
  tree.nodes.emplace(NodeKey(), LayoutNode{});
  tree.mounts.reserve(compiled.mounts.size());
  for (std::size_t i = 0; i < compiled.mounts.size(); ++i) {
    CompiledMount& mount = compiled.mounts[i];
    if (i > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(LayoutError::DuplicateEndpoint{join_layout_path(mount.components)});
    }
    NodeKey current;
    for (const std::string& component : mount.components) {
      // This reference survives the insertion below, since std::map does not move existing
      // elements.
      LayoutNode& node = tree.nodes[current];
      if (auto child = node.children.find(component); child != node.children.end()) {
        current = child->second;
        continue;
      }
      std::string text(current.text());
      text += '/';
      text += component;
      // The parent's child map and the node table hold copies of this key and so share one text.
      // From "/work", app gives "/work/app"; from the root, whose text is empty, work gives
      // "/work".
      NodeKey key(std::move(text));
      node.children.insert_or_assign(component, key);
      tree.nodes.insert_or_assign(key, LayoutNode{});
      current = std::move(key);
    }
    LayoutNode& endpoint = tree.nodes[current];
    const std::string path = join_layout_path(mount.components);
    // Only a second mount on the same node is a duplicate; mounts at "/a" and "/a/b" can coexist.
    if (endpoint.mount) return std::unexpected(LayoutError::DuplicateEndpoint{path});
    const auto id = static_cast<std::uint32_t>(i);
    endpoint.mount = id;
    const RepoResolution& r = resolved[mount.selector];
    // `path` had to be built before components are moved away here. The loop pushes one record per
    // step, so `id` is also the record's index in tree.mounts.
    tree.mounts.push_back(
        MountRecord{path, std::move(mount.components), r.repo_id, r.org, r.display_name, std::move(mount.plan), id, mount.mode});
  }
  tree.org = std::move(org);
  return tree;
}

// Walks down from the root and remembers the last mount passed. With mounts at /a and /a/b/c, the
// path a, b, x records /a with depth 1, passes b, stops at x and returns /a with the rest b, x.
std::optional<MountPrefix> Layout::longest_mount_prefix(const LayoutTree& tree, std::span<const std::string> components) {
  auto root = tree.nodes.find(NodeKey());
  if (root == tree.nodes.end()) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::size_t>> best;
  if (root->second.mount) best.emplace(*root->second.mount, 0);
  const LayoutNode* current = &root->second;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (current->children.empty()) break;
    auto child = current->children.find(components[i]);
    if (child == current->children.end()) break;
    auto node = tree.nodes.find(child->second);
    // A child key without a node means an inconsistent tree, so even a mount already found is
    // discarded.
    if (node == tree.nodes.end()) return std::nullopt;
    current = &node->second;
    if (current->mount) best.emplace(*current->mount, i + 1);
  }
  if (!best) return std::nullopt;
  return MountPrefix{best->first, components.subspan(best->second)};
}

std::optional<ResolvedMountPath> Layout::resolve_mount_path(const LayoutTree* tree, std::span<const std::string> components) {
  if (tree == nullptr) return std::nullopt;
  auto prefix = longest_mount_prefix(*tree, components);
  if (!prefix) return std::nullopt;
  const MountRecord& record = tree->mounts[prefix->mount];
  if (!record.display_name) return std::nullopt;
  // Reserves the exact length: src and main.c need 1 separator plus 3 + 6 bytes, 10 in all. The
  // empty case is split off because size() - 1 would wrap around.
  std::size_t size = prefix->rest.empty() ? 0 : prefix->rest.size() - 1;
  for (const std::string& c : prefix->rest) size += c.size();
  std::string rest;
  rest.reserve(size);
  for (std::size_t i = 0; i < prefix->rest.size(); ++i) {
    if (i > 0) rest += '/';
    rest += prefix->rest[i];
  }
  return ResolvedMountPath{record.org, *record.display_name, record.repo_id, std::move(rest)};
}

// Children come in byte order of their component. The results point into the tree, which must
// outlive them; a null node gives an empty list.
std::vector<LayoutChild> Layout::children_of(const LayoutTree& tree, const LayoutNode* node) {
  std::vector<LayoutChild> out;
  if (node == nullptr) return out;
  out.reserve(node->children.size());
  for (const auto& [component, key] : node->children) out.push_back(child_of(tree, component, key));
  return out;
}

// Stores the address of `key` and a view of `component`, so both must outlive the result;
// children_of passes references to the map's own elements.
LayoutChild Layout::child_of(const LayoutTree& tree, std::string_view component, const NodeKey& key) {
  auto child = tree.nodes.find(key);
  LayoutChildKind kind{LayoutChildKind::Scaffolding{}};
  if (child != tree.nodes.end() && child->second.mount) {
    kind.value = LayoutChildKind::MountEndpoint{*child->second.mount};
  }
  return LayoutChild{&key, kind, component};
}

// Cuts the text at its last slash: "/work/app" gives "/work". The root and keys that are not in
// the tree have no parent.
std::optional<NodeKey> Layout::parent_key(const LayoutTree& tree, const NodeKey& key) {
  if (tree.nodes.empty() || key.is_root()) return std::nullopt;
  if (!tree.nodes.contains(key.text())) return std::nullopt;
  const std::string_view text = key.text();
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view parent = text.substr(0, slash);
  // "/work" has its only slash at 0, so its parent is the root. NodeKeyLess never matches a text
  // to the root key, hence the lookup with NodeKey() instead of the empty text.
  if (parent.empty()) {
    if (tree.nodes.contains(NodeKey())) return NodeKey();
    return std::nullopt;
  }
  auto found = tree.nodes.find(parent);
  if (found == tree.nodes.end()) return std::nullopt;
  // Returns the stored key, which shares its text with the tree instead of allocating a new one.
  return found->first;
}

}  // namespace orvixfs_core::layout
