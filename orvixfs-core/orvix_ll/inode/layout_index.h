#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "orvixfs-core/orvix_ll/inode/layout_node.h"

namespace orvixfs_core::orvix_ll {

// A child of a layout node: a scaffolding directory or a repository mount endpoint.
struct LayoutChild {
  std::string layout_path;
  std::shared_ptr<const MountRecord> mount;  // null for scaffolding
};

// Layout path (none for the layout root) to that node's layout children by name. Replaced as a
// whole; readers keep the snapshot they took.
using LayoutIndex = std::map<std::optional<std::string>, std::map<std::string, LayoutChild, std::less<>>>;

}  // namespace orvixfs_core::orvix_ll
