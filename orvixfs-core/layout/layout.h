#pragma once
// Layout: the layout document with its compilation into a flat list of mounts and the layout
// tree built from that list once every repository is resolved.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "orvix-dev/rest_model/json_reader.h"
#include "orvixfs-core/layout/layout_document.h"
#include "orvixfs-core/layout/layout_error.h"
#include "orvixfs-core/layout/layout_tree.h"
#include "orvixfs-core/layout/revision_spec.h"

namespace orvixfs_core::layout {

struct CompiledMount {
  std::vector<std::string> components;  // non-empty components, root excluded
  MountPlan plan;
  std::size_t selector = 0;  // index into CompiledLayout::selectors
  MountMode mode = MountMode::Ro;
};

struct CompiledLayout {
  std::vector<std::string> selectors;  // repository names, each once, in first-met order
  std::vector<CompiledMount> mounts;   // a mount precedes the mounts of its sub-paths
};

// The error of Layout::from_json: reading the text, or compiling the document.
class LayoutDocumentError {
 public:
  struct Json {
    orvix_dev::rest_model::JsonReaderError error;
  };
  struct Layout {
    LayoutError error;
  };
  using Variant = std::variant<Json, Layout>;

  LayoutDocumentError(Json e) : value_(std::move(e)) {}
  LayoutDocumentError(Layout e) : value_(std::move(e)) {}

  [[nodiscard]] const Variant& value() const { return value_; }
  [[nodiscard]] const orvix_dev::rest_model::JsonReaderError* json() const {
    const auto* j = std::get_if<Json>(&value_);
    return j ? &j->error : nullptr;
  }
  [[nodiscard]] const LayoutError* layout() const {
    const auto* l = std::get_if<Layout>(&value_);
    return l ? &l->error : nullptr;
  }
  // The reader's message with its position, or the layout error's text.
  [[nodiscard]] std::string display() const;

 private:
  Variant value_;
};

// The document: layout path, as written, to its entry.
class Layout {
 public:
  MountEntries entries;

  // Reads the text (failure: the Json arm), compiles the document (failure: the Layout arm)
  // and returns the document as written.
  [[nodiscard]] static std::expected<Layout, LayoutDocumentError> from_json(std::string_view text);

  // Top-level keys in byte order, each entry depth first, a spec's own checks before its
  // sub-paths; the first failure is the only result. Changes nothing.
  [[nodiscard]] std::expected<CompiledLayout, LayoutError> compile() const;

  // Fails with UnresolvedSelector, OrganizationMismatch, DuplicateRepository (selectors in
  // order), then DuplicateEndpoint (mounts in order).
  [[nodiscard]] static std::expected<LayoutTree, LayoutError> build_tree(
      CompiledLayout compiled, std::string org, const std::unordered_map<std::string, RepoResolution>& resolutions);

  // The deepest mount endpoint on the path and the components after it; nothing when no
  // endpoint lies on it.
  [[nodiscard]] static std::optional<MountPrefix> longest_mount_prefix(const LayoutTree& tree,
                                                                       std::span<const std::string> components);

  // The mount of a path in `tree` (none without a tree).
  [[nodiscard]] static std::optional<ResolvedMountPath> resolve_mount_path(const LayoutTree* tree,
                                                                           std::span<const std::string> components);

  // The node's children in byte order of their components; none for an absent node.
  [[nodiscard]] static std::vector<LayoutChild> children_of(const LayoutTree& tree, const LayoutNode* node);
  // The child of a node named `component`, whose key is `key` (both borrowed from `tree`).
  [[nodiscard]] static LayoutChild child_of(const LayoutTree& tree, std::string_view component, const NodeKey& key);

  // The stored key of the node's parent (the root key for a node below the root); nothing for
  // the root and for keys not in the tree.
  [[nodiscard]] static std::optional<NodeKey> parent_key(const LayoutTree& tree, const NodeKey& key);

  friend bool operator==(const Layout&, const Layout&) = default;
};

}  // namespace orvixfs_core::layout
