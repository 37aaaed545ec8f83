#pragma once
// LayoutState: the layout as the core sees it. The installed layout trees (kept until the core
// goes; the last one is published without a lock), the layout index derived from the last tree
// (the structural checks read it; replaced as a whole, readers keep the snapshot they took) and
// the role of each realised layout inode (scaffolding or a mount endpoint with its mount record).
//
// Locks: the node map is sharded, a shard lock held for one step only; the index lock only to
// take or swap the snapshot pointer; the install lock only to append a tree. All are leaves.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "orvixfs-core/layout/layout_tree.h"
#include "orvixfs-core/orvix_ll/inode/layout_index.h"
#include "orvixfs-core/orvix_ll/inode/layout_node.h"
#include "platform/sync/mutex.h"
#include "platform/sync/rw_lock.h"
#include "platform/sync/sharded_map.h"

namespace orvixfs_core::orvix_ll {

class LayoutState {
 public:
  // The installed layout tree, null before one is. Every installed tree lives as long as the
  // core, so a reader takes it without a count or a lock.
  [[nodiscard]] const layout::LayoutTree* tree() const { return tree_.load(std::memory_order_acquire); }
  // Installs the tree and the layout index derived from it (once, at construction).
  void install(std::shared_ptr<const layout::LayoutTree> tree);
  void replace_index(std::shared_ptr<const LayoutIndex> index);

  // The layout child `name` of layout directory `dir`, from the index.
  [[nodiscard]] std::optional<LayoutChild> child(std::uint64_t dir, std::string_view name) const;
  // The layout node `name` under directory `dir`, from the tree.
  [[nodiscard]] std::optional<layout::LayoutChild> tree_child(std::uint64_t dir, std::string_view name) const;
  // The node of `tree` that directory `dir` realises: the root's, or the one its layout path
  // names; null for a directory that is no layout node.
  [[nodiscard]] const layout::LayoutNode* tree_node(const layout::LayoutTree& tree, std::uint64_t dir) const;

  // The role of a realised layout inode; none for any other inode.
  [[nodiscard]] std::optional<LayoutNode> node(std::uint64_t addr) const { return nodes_.get(addr); }
  [[nodiscard]] bool is_node(std::uint64_t addr) const { return nodes_.contains(addr); }
  [[nodiscard]] bool is_scaffolding(std::uint64_t addr) const;
  // The mount record of the mount endpoint `root`; null when `root` is no realised mount.
  [[nodiscard]] std::shared_ptr<const MountRecord> mount_at(std::uint64_t root) const;
  // Runs `fn(const LayoutNode*)` (null when `addr` has no role) under the shard's read lock.
  template <class F>
  decltype(auto) with_node(std::uint64_t addr, F&& fn) const {
    return nodes_.with(addr, std::forward<F>(fn));
  }
  // Gives `addr` its role; the one it had before (the empty node when none), to be released
  // outside the shard lock.
  [[nodiscard]] LayoutNode bind(std::uint64_t addr, LayoutNode node);
  // `fn(addr, node)` for each realised layout inode, one shard at a time.
  template <class F>
  void for_each_node(F&& fn) const {
    nodes_.for_each(std::forward<F>(fn));
  }

 private:
  orvix::platform::ShardedMap<std::uint64_t, LayoutNode> nodes_;
  mutable orvix::platform::RwLock<std::shared_ptr<const LayoutIndex>> index_;
  orvix::platform::Mutex<std::vector<std::shared_ptr<const layout::LayoutTree>>> installed_;
  std::atomic<const layout::LayoutTree*> tree_{nullptr};
};

}  // namespace orvixfs_core::orvix_ll
