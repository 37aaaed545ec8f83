#pragma once
// The layout tree of a running file system: the mount table and one node per directory of the
// namespace that the layout names. Built once by Layout::build_tree and never changed; shared
// by reference count, read without locks.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvixfs-core/layout/revision_spec.h"

namespace orvixfs_core::layout {

// How a repository is opened.
struct MountPlan {
  struct Default {
    friend bool operator==(const Default&, const Default&) = default;
  };
  struct At {
    RevisionSpec revision;
    friend bool operator==(const At&, const At&) = default;
  };
  struct Branched {
    BranchSpec branch;
    friend bool operator==(const Branched&, const Branched&) = default;
  };
  std::variant<Default, At, Branched> value;

  friend bool operator==(const MountPlan&, const MountPlan&) = default;
};

// The key of a layout node: absent for the root, else the shared text of its absolute path
// ("/work/app"). Copies share the text. Absent orders first, then by bytes.
class NodeKey {
 public:
  NodeKey() = default;  // the root
  explicit NodeKey(std::string path) : text_(std::make_shared<const std::string>(std::move(path))) {}

  [[nodiscard]] bool is_root() const { return text_ == nullptr; }
  // The path text; empty for the root.
  [[nodiscard]] std::string_view text() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  // Whether two keys share one allocation (the root shares with the root).
  [[nodiscard]] bool same_text(const NodeKey& other) const { return text_ == other.text_; }

  friend bool operator==(const NodeKey& a, const NodeKey& b) { return a.is_root() == b.is_root() && a.text() == b.text(); }
  friend std::strong_ordering operator<=>(const NodeKey& a, const NodeKey& b) {
    if (a.is_root() || b.is_root()) return b.is_root() <=> a.is_root();
    return a.text() <=> b.text();
  }

 private:
  std::shared_ptr<const std::string> text_;
};

// Orders keys, and looks a path text up among the non-root keys.
struct NodeKeyLess {
  using is_transparent = void;
  bool operator()(const NodeKey& a, const NodeKey& b) const { return a < b; }
  bool operator()(const NodeKey& a, std::string_view b) const { return a.is_root() || a.text() < b; }
  bool operator()(std::string_view a, const NodeKey& b) const { return !b.is_root() && a < b.text(); }
};

struct LayoutNode {
  std::optional<std::uint32_t> mount;                    // present exactly for a mount endpoint
  std::map<std::string, NodeKey, std::less<>> children;  // component to the child's key
};

struct MountRecord {
  std::string path;
  std::vector<std::string> components;
  std::string repo_id;
  std::string org;
  std::optional<std::string> display_name;  // always filled by Layout::build_tree
  MountPlan plan;
  std::uint32_t mount = 0;
  MountMode mode = MountMode::Ro;
};

struct LayoutTree {
  std::string org;
  std::vector<MountRecord> mounts;  // the position is the mount ID
  std::map<NodeKey, LayoutNode, NodeKeyLess> nodes;
};

// The data layer's answer for one selector.
struct RepoResolution {
  std::string repo_id;
  std::string org;
  std::optional<std::string> display_name;
};

struct LayoutChildKind {
  struct MountEndpoint {
    std::uint32_t mount = 0;
    friend bool operator==(const MountEndpoint&, const MountEndpoint&) = default;
  };
  struct Scaffolding {
    friend bool operator==(const Scaffolding&, const Scaffolding&) = default;
  };
  std::variant<MountEndpoint, Scaffolding> value;
  friend bool operator==(const LayoutChildKind&, const LayoutChildKind&) = default;
};

// One child of a node; `key` and `component` are borrowed from the tree.
struct LayoutChild {
  const NodeKey* key = nullptr;
  LayoutChildKind kind;
  std::string_view component;
};

// The deepest mount on a path and the components below it (a view into the argument).
struct MountPrefix {
  std::uint32_t mount = 0;
  std::span<const std::string> rest;
};

// A path of a running file system mapped to its mount: the rest joined with "/", no leading
// "/", empty at the endpoint itself.
struct ResolvedMountPath {
  std::string org;
  std::string display_name;
  std::string repo_id;
  std::string rest;
  friend bool operator==(const ResolvedMountPath&, const ResolvedMountPath&) = default;
};

// "/" for no components, else "/" before each component.
[[nodiscard]] std::string join_layout_path(std::span<const std::string> components);

}  // namespace orvixfs_core::layout
