// Directory structure: numbering of (parent, name) pairs, the child index, layout inodes, and
// the structural mutations (move and remove) that keep both directions consistent.
#include <utility>

#include "orvixfs-core/orvix_ll/inode/kernel_cache.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"

namespace orvixfs_core::orvix_ll {

std::uint64_t InodeOps::child_addr(std::uint64_t parent, std::string_view name) { return parts_.inodes.child_addr(parent, name); }

std::optional<std::pair<std::uint64_t, InodeAttr>> InodeOps::existing_child(std::uint64_t parent, std::string_view name) const {
  auto addr = parts_.inodes.bound(parent, name);
  if (!addr) {
    return std::nullopt;
  }
  auto attr = parts_.inodes.with(*addr, [](const InodeRecord* record) -> std::optional<InodeAttr> {
    if (record == nullptr || record->detached) {
      return std::nullopt;
    }
    return record->attr;
  });
  if (!attr) {
    return std::nullopt;
  }
  return std::pair{*addr, std::move(*attr)};
}

std::expected<std::optional<std::uint64_t>, LlError> InodeOps::repo_root_of(std::uint64_t addr, std::source_location loc) const {
  auto root = parts_.inodes.with(addr, [](const InodeRecord* record) -> std::optional<std::optional<std::uint64_t>> {
    if (record == nullptr) {
      return std::nullopt;
    }
    return record->repo_root;
  });
  if (!root) {
    return std::unexpected(LlError::internal("itable lookup failed on active inode", loc));
  }
  return *root;
}

InodeAttr InodeOps::install_layout_inode(InodeRecord record, LayoutNode node) {
  const std::uint64_t addr = record.attr.addr;
  const bool is_mount = node.as_mount() != nullptr;
  record.pinned = true;
  if (is_mount) {
    record.repo_root = addr;
  }
  InodeBacking old_backing;  // released outside the shard lock
  InodeAttr attr = parts_.inodes.entry(addr, [&](InodeTable::Entry& entry) {
    if (entry.vacant()) {
      return entry.insert(std::move(record)).attr;
    }
    // Made before the layout was realised (by lookup): keep its name, incarnation and open
    // state; only its layout role changes.
    InodeRecord& existing = entry.value();
    existing.pinned = true;
    if (is_mount) {
      existing.repo_root = addr;
    } else {
      old_backing = std::exchange(existing.backing, backing::Synthetic{});
    }
    return existing.attr;
  });
  LayoutNode old_node = parts_.layout.bind(addr, std::move(node));
  return attr;  // the old node is released here, outside the shard lock
}

std::expected<void, LlError> InodeOps::check_layout_busy(std::uint64_t parent, std::string_view name) const {
  if (parts_.layout.child(parent, name)) {
    return std::unexpected(LlError(LlError::LayoutBusy{parent, std::string(name)}));
  }
  if (auto child = existing_child(parent, name); child && parts_.layout.is_node(child->first)) {
    return std::unexpected(LlError(LlError::LayoutBusy{parent, std::string(name)}));
  }
  return {};
}

std::expected<void, LlError> InodeOps::move_child(std::uint64_t sp, std::string_view sn, std::uint64_t dp, std::string_view dn) {
  auto replaced = parts_.inodes.move(sp, sn, dp, dn, move_step_hook_);
  if (!replaced) {
    return std::unexpected(std::move(replaced.error()));
  }
  // The move is in place, its claim released: detaching may wait. The replaced inode is
  // detached only now, so a failed move keeps its staged content.
  if (*replaced != 0) {
    core_.read_ops().detach_open_file(*replaced, false);
    evict_if_unreferenced(*replaced);
  }
  return {};
}

void InodeOps::remove_child(std::optional<std::uint64_t> expected, std::uint64_t parent, std::string_view name) {
  if (!expected) {
    return;
  }
  if (parts_.inodes.bound(parent, name) != expected) {
    return;
  }
  core_.read_ops().detach_open_file(*expected, false);
  (void)parts_.inodes.unbind_if(parent, name, *expected);
  // A referenced record stays until its last reference goes; a kept one leaves now.
  evict_if_unreferenced(*expected);
}

void InodeOps::remove_child_dir(std::optional<std::uint64_t> expected, std::uint64_t parent, std::string_view name) {
  if (!expected) {
    return;
  }
  auto removed = parts_.inodes.unbind_if(parent, name, *expected);
  if (!removed) {
    return;
  }
  const std::uint64_t d = *removed;
  parts_.inodes.forget_children_of({d});

  std::shared_ptr<KernelCacheInvalidator> hook = *kernel_cache_hook_.lock();
  if (hook != nullptr) {
    hook->invalidate_inode(d);
  }

  if (auto released = parts_.inodes.remove_if_unreferenced(d)) {
    // Eviction's release steps; a directory has nothing in the write-ahead log.
    drop_inode_leftovers(d, released->record.shared, false);
    return;
  }
  // Absent, still referenced or pinned: a referenced record leaves later by eviction.
  core_.read_ops().detach_open_file(d, false);
}

}  // namespace orvixfs_core::orvix_ll
