/*
 * Builds the two roles of a layout inode, moving a given path into a shared immutable string;
 * without a path the field stays empty, which marks the layout root.
 */
#include "orvixfs-core/orvix_ll/inode/layout_node.h"

namespace orvixfs_core::orvix_ll {

LayoutNode LayoutNode::scaffolding(std::optional<std::string> layout_path) {
  Scaffolding s;
  if (layout_path) {
    s.layout_path = std::make_shared<const std::string>(std::move(*layout_path));
  }
  return LayoutNode{std::move(s)};
}

LayoutNode LayoutNode::mount(std::shared_ptr<const MountRecord> mount) { return LayoutNode{Mount{std::move(mount)}}; }

}  // namespace orvixfs_core::orvix_ll
