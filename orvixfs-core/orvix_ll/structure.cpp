// Directory structure: numbering of (parent, name) pairs, the child index, layout inodes, and
// the structural mutations (move and remove) that keep both directions consistent.
#include <utility>

#include "orvixfs-core/orvix_ll/inode/kernel_cache.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"

namespace orvixfs_core::orvix_ll {

std::uint64_t OrvixLL::child_addr(std::uint64_t parent, std::string_view name) { return inodes_.child_addr(parent, name); }

std::optional<std::pair<std::uint64_t, InodeAttr>> OrvixLL::existing_child(std::uint64_t parent, std::string_view name) const {
  auto addr = inodes_.bound(parent, name);
  if (!addr) {
    return std::nullopt;
  }
  auto attr = inodes_.with(*addr, [](const InodeRecord* record) -> std::optional<InodeAttr> {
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

std::expected<std::optional<std::uint64_t>, LlError> OrvixLL::repo_root_of(std::uint64_t addr, std::source_location loc) const {
  auto root = inodes_.with(addr, [](const InodeRecord* record) -> std::optional<std::optional<std::uint64_t>> {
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

InodeAttr OrvixLL::install_layout_inode(InodeRecord record, LayoutNode node) {
  const std::uint64_t addr = record.attr.addr;
  const bool is_mount = node.as_mount() != nullptr;
  record.pinned = true;
  if (is_mount) {
    record.repo_root = addr;
  }
  InodeBacking old_backing;  // released outside the shard lock
  InodeAttr attr = inodes_.entry(addr, [&](InodeTable::Entry& entry) {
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
  LayoutNode old_node = layout_.bind(addr, std::move(node));
  return attr;  // the old node is released here, outside the shard lock
}

std::expected<void, LlError> OrvixLL::check_layout_busy(std::uint64_t parent, std::string_view name) const {
  if (layout_.child(parent, name)) {
    return std::unexpected(LlError(LlError::LayoutBusy{parent, std::string(name)}));
  }
  if (auto child = existing_child(parent, name); child && layout_.is_node(child->first)) {
    return std::unexpected(LlError(LlError::LayoutBusy{parent, std::string(name)}));
  }
  return {};
}

std::expected<void, LlError> OrvixLL::move_child(std::uint64_t sp, std::string_view sn, std::uint64_t dp, std::string_view dn) {
  auto replaced = inodes_.move(sp, sn, dp, dn, move_step_hook_);
  if (!replaced) {
    return std::unexpected(std::move(replaced.error()));
  }
  // The move is in place, its claim released: detaching may wait. The replaced inode is
  // detached only now, so a failed move keeps its staged content.
  if (*replaced != 0) {
    detach_open_file(*replaced, false);
    evict_if_unreferenced(*replaced);
  }
  return {};
}

void OrvixLL::remove_child(std::optional<std::uint64_t> expected, std::uint64_t parent, std::string_view name) {
  if (!expected) {
    return;
  }
  if (inodes_.bound(parent, name) != expected) {
    return;
  }
  detach_open_file(*expected, false);
  (void)inodes_.unbind_if(parent, name, *expected);
  // A referenced record stays until its last reference goes; a kept one leaves now.
  evict_if_unreferenced(*expected);
}

void OrvixLL::remove_child_dir(std::optional<std::uint64_t> expected, std::uint64_t parent, std::string_view name) {
  if (!expected) {
    return;
  }
  auto removed = inodes_.unbind_if(parent, name, *expected);
  if (!removed) {
    return;
  }
  const std::uint64_t d = *removed;
  inodes_.forget_children_of({d});

  std::shared_ptr<KernelCacheInvalidator> hook = *kernel_cache_hook_.lock();
  if (hook != nullptr) {
    hook->invalidate_inode(d);
  }

  if (auto released = inodes_.remove_if_unreferenced(d)) {
    // Eviction's release steps; a directory has nothing in the write-ahead log.
    drop_inode_leftovers(d, released->record.shared, false);
    return;
  }
  // Absent, still referenced or pinned: a referenced record leaves later by eviction.
  detach_open_file(d, false);
}

}  // namespace orvixfs_core::orvix_ll
