// Directory structure: numbering of (parent, name) pairs, the child index, layout inodes, and
// the structural mutations (move and remove) that keep both directions consistent.
#include <unordered_set>
#include <utility>

#include "orvixfs-core/orvix_ll/inode/kernel_cache.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"

namespace orvixfs_core::orvix_ll {

namespace {

// The record still stands for (parent, name) and is live.
bool record_matches(const InodeRecord* record, std::uint64_t parent, std::string_view name) {
  return record != nullptr && !record->detached && record->attr.parent == parent && record->name == name;
}

}  // namespace

std::uint64_t OrvixLL::child_addr(std::uint64_t parent, std::string_view name) {
  if (auto found = child_index_.get(ChildKeyView{parent, name})) {
    return *found;
  }
  const ChildKey key{parent, std::string(name)};
  // Only the task that inserts advances the counter: concurrent first calls use one number.
  return child_index_.entry(key, [&](auto& entry) { return entry.or_insert_with([&] { return next_addr_.fetch_add(1); }); });
}

std::optional<std::pair<std::uint64_t, InodeAttr>> OrvixLL::existing_child(std::uint64_t parent, std::string_view name) const {
  auto addr = child_index_.get(ChildKeyView{parent, name});
  if (!addr) {
    return std::nullopt;
  }
  auto attr = itable_.with(*addr, [](const InodeRecord* record) -> std::optional<InodeAttr> {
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
  auto root = itable_.with(addr, [](const InodeRecord* record) -> std::optional<std::optional<std::uint64_t>> {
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
  InodeAttr attr = itable_.entry(addr, [&](ITable::Entry& entry) {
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

void OrvixLL::rollback_move(std::uint64_t s, std::uint64_t sp, std::string_view sn, std::uint64_t dp, std::string_view dn) {
  std::string old_name;
  itable_.entry(s, [&](ITable::Entry& entry) {
    if (entry.vacant()) {
      return;
    }
    InodeRecord& record = entry.value();
    if (record.attr.parent == dp && record.name == dn) {
      old_name = std::exchange(record.name, std::string(sn));
      record.attr.parent = sp;
    }
  });
}

std::expected<void, LlError> OrvixLL::move_child(std::uint64_t sp, std::string_view sn, std::uint64_t dp, std::string_view dn) {
  const ChildKey source_key{sp, std::string(sn)};
  const ChildKey dest_key{dp, std::string(dn)};

  // The source's number; a name never numbered moves nothing.
  auto bound = child_index_.get(source_key);
  if (!bound) {
    return {};
  }
  const std::uint64_t s = *bound;
  const LlError stale(LlError::Stale{s});

  // Only one move of S runs its steps at a time: with two, a rollback tests the record by name
  // and could undo the other move's rename, leaving the record and child_index apart.
  if (!moves_in_progress_.insert_if_absent(s, std::monostate{})) {
    return std::unexpected(stale);
  }
  struct MoveClaim {
    orvix::platform::ShardedMap<std::uint64_t, std::monostate>& claims;
    std::uint64_t addr;
    ~MoveClaim() { (void)claims.remove(addr); }
  };
  std::optional<MoveClaim> claim(std::in_place, moves_in_progress_, s);

  // The record must still stand for the source name.
  if (!itable_.with(s, [&](const InodeRecord* r) { return record_matches(r, sp, sn); })) {
    return std::unexpected(stale);
  }

  // The inode the destination name binds now, if another one (0: none; no inode has number 0).
  std::uint64_t replaced = child_index_.get(dest_key).value_or(0);
  if (replaced == s) {
    replaced = 0;
  }

  // Rename the record, testing it again under its exclusive entry.
  std::string old_name;
  const bool renamed = itable_.entry(s, [&](ITable::Entry& entry) {
    if (entry.vacant() || !record_matches(&entry.value(), sp, sn)) {
      return false;
    }
    InodeRecord& record = entry.value();
    old_name = std::exchange(record.name, std::string(dn));
    record.attr.parent = dp;
    return true;
  });
  if (!renamed) {
    return std::unexpected(stale);
  }

  // A name onto itself: the record is as it was, the binding stays.
  if (sp == dp && sn == dn) {
    return {};
  }

  if (move_step_hook_) {
    move_step_hook_(MoveStep::RecordRenamed);
  }

  // Unbind the source, only while it still names S.
  std::optional<std::uint64_t> other_source;
  const bool unbound = child_index_.entry(source_key, [&](auto& entry) {
    if (entry.vacant()) {
      return false;
    }
    if (entry.value() != s) {
      other_source = entry.value();  // rebound by another task: leave it
      return false;
    }
    entry.remove();
    return true;
  });
  if (!unbound) {
    rollback_move(s, sp, sn, dp, dn);
    return std::unexpected(stale);
  }

  if (move_step_hook_) {
    move_step_hook_(MoveStep::SourceUnbound);
  }

  // Bind the destination to S: over the inode it bound before the rename, or where nothing is
  // bound; any other binding made meanwhile wins and the move is undone. The replaced inode is
  // detached only after this, so a failed move keeps its staged content.
  const bool bound_dest = child_index_.entry(dest_key, [&](auto& entry) {
    if (entry.occupied() && !(replaced != 0 && entry.value() == replaced)) {
      return false;
    }
    entry.insert(s);
    return true;
  });
  if (!bound_dest) {
    rollback_move(s, sp, sn, dp, dn);
    (void)child_index_.insert_if_absent(source_key, s);
    return std::unexpected(stale);
  }

  claim.reset();  // the move is in place; detaching may wait
  if (replaced != 0) {
    detach_open_file(replaced, false);
    evict_if_unreferenced(replaced);
  }
  return {};
}

void OrvixLL::remove_child(std::optional<std::uint64_t> expected, std::uint64_t parent, std::string_view name) {
  if (!expected) {
    return;
  }
  const ChildKey key{parent, std::string(name)};
  if (child_index_.get(key) != expected) {
    return;
  }
  detach_open_file(*expected, false);
  (void)child_index_.remove_if(key, [&](std::uint64_t bound) { return bound == *expected; });
  // A referenced record stays until its last reference goes; a kept one leaves now.
  evict_if_unreferenced(*expected);
}

void OrvixLL::remove_child_dir(std::optional<std::uint64_t> expected, std::uint64_t parent, std::string_view name) {
  if (!expected) {
    return;
  }
  const ChildKey key{parent, std::string(name)};
  auto removed = child_index_.remove_if(key, [&](std::uint64_t bound) { return bound == *expected; });
  if (!removed) {
    return;
  }
  const std::uint64_t d = *removed;
  forget_children_of({d});

  std::shared_ptr<KernelCacheInvalidator> hook = *kernel_cache_hook_.lock();
  if (hook != nullptr) {
    hook->invalidate_inode(d);
  }

  std::optional<InodeRecord> released = itable_.entry(d, [](ITable::Entry& entry) -> std::optional<InodeRecord> {
    if (entry.vacant() || entry.value().refcount != 0 || entry.value().pinned) {
      return std::nullopt;
    }
    return entry.remove();
  });
  if (released) {
    // Eviction's release steps; a directory has nothing in the write-ahead log.
    drop_inode_leftovers(d, released->shared, false);
    return;
  }
  // Absent, still referenced or pinned: a referenced record leaves later by eviction.
  detach_open_file(d, false);
}

void OrvixLL::forget_children_of(std::vector<std::uint64_t> dirs) {
  // One pass over the index per level of the removed subtrees.
  std::unordered_set<std::uint64_t> gone(dirs.begin(), dirs.end());
  while (!dirs.empty()) {
    std::vector<std::uint64_t> below;
    child_index_.retain([&](const ChildKey& key, std::uint64_t& addr) {
      if (!gone.contains(key.parent)) {
        return true;
      }
      below.push_back(addr);
      return false;
    });
    dirs.clear();
    for (const std::uint64_t addr : below) {
      if (gone.insert(addr).second) {
        dirs.push_back(addr);
      }
    }
  }
}

}  // namespace orvixfs_core::orvix_ll
