#include "orvixfs-core/orvix_ll/parts/inode_table.h"

#include <unordered_set>

#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {

constexpr const char* kTarget = "orvixfs_core::orvix_ll::inode_table";

// The record still stands for (parent, name) and is live.
bool record_matches(const InodeRecord* record, std::uint64_t parent, std::string_view name) {
  return record != nullptr && !record->detached && record->attr.parent == parent && record->name == name;
}

}  // namespace

void ChildKeyHash::operator()(orvix::platform::HashFeed& feed, const ChildKeyView& key) const noexcept {
  feed.u64(key.parent);
  feed.bytes(key.name);
}

std::size_t SideKeyHash::operator()(const SideKey& key) const noexcept {
  const std::size_t h = std::hash<std::uint64_t>{}(key.addr);
  return h ^ (std::hash<std::uint64_t>{}(key.incarnation) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// ---- Records and references ----

bool InodeTable::insert(InodeRecord record) {
  const std::uint64_t addr = record.attr.addr;
  return records_.insert_if_absent(addr, std::move(record));
}

std::optional<std::uint64_t> InodeTable::current_incarnation(std::uint64_t addr) const {
  return records_.with(addr, [](const InodeRecord* record) -> std::optional<std::uint64_t> {
    return record ? std::optional(record->shared->incarnation) : std::nullopt;
  });
}

std::optional<std::uint64_t> InodeTable::count(std::uint64_t addr) {
  // Under the shard's shared lock: an eviction, which needs the write lock, sees the new count.
  return records_.with(addr, [](const InodeRecord* record) -> std::optional<std::uint64_t> {
    if (record == nullptr) {
      return std::nullopt;
    }
    record->refcount.add();
    return record->counted_incarnation;
  });
}

std::optional<InodeTable::CountedChild> InodeTable::count_live_child(std::uint64_t parent, std::string_view name) {
  const auto addr = bound(parent, name);
  if (!addr) {
    return std::nullopt;
  }
  return records_.with(*addr, [&](const InodeRecord* record) -> std::optional<CountedChild> {
    if (record == nullptr || record->detached) {
      return std::nullopt;
    }
    record->refcount.add();
    return CountedChild{*addr, record->attr, record->counted_incarnation};
  });
}

std::vector<InodeTable::Evicted> InodeTable::release(std::uint64_t addr, std::uint64_t incarnation) {
  // A count that stays above zero (or a pinned or kept record's) is lowered under the shared lock.
  const bool lowered = records_.with(addr, [&](const InodeRecord* record) {
    return record != nullptr && record->counted_incarnation == incarnation &&
           record->refcount.sub_above(record->pinned || (record->kept && !record->detached) ? 0 : 1);
  });
  if (lowered) {
    return {};
  }
  // Decrement, test for zero and removal are one critical section under the shard's write lock.
  bool underflow = false;
  bool queue = false;
  const bool keep = kept_limit_.load(std::memory_order_relaxed) != 0;
  std::optional<InodeRecord> evicted = records_.entry(addr, [&](Entry& entry) -> std::optional<InodeRecord> {
    // The counted record is gone; a later record under the number holds none of this count.
    if (entry.vacant() || entry.value().counted_incarnation != incarnation) {
      return std::nullopt;
    }
    InodeRecord& record = entry.value();
    if (record.refcount == 0) {
      underflow = true;
      return std::nullopt;
    }
    (void)record.refcount.sub_above(0);
    if (record.refcount > 0 || record.pinned) {
      return std::nullopt;
    }
    // A tracked record in the tree stays for the next lookup (a kept one is queued already).
    if (!record.detached && std::holds_alternative<backing::Tracked>(record.backing)) {
      if (record.kept) {
        return std::nullopt;
      }
      if (keep) {
        record.kept = true;
        queue = true;
        return std::nullopt;
      }
    }
    return entry.remove();
  });
  if (underflow) {
    ORVIX_ERROR(kTarget, "inode refcount underflow — invariant violated, skipping decrement", {"addr", addr});
    return {};
  }
  std::vector<Evicted> out;
  if (queue) {
    out = queue_kept(addr);
  }
  if (evicted) {
    out.push_back(Evicted{addr, std::move(*evicted)});
  }
  return out;
}

// ---- Kept records ----

std::vector<InodeTable::Evicted> InodeTable::queue_kept(std::uint64_t addr) {
  std::deque<std::uint64_t> out;
  {
    auto kept = kept_.lock();
    kept->push_back(addr);
    const std::size_t limit = kept_limit_.load(std::memory_order_relaxed);
    while (kept->size() > limit) {
      out.push_back(kept->front());
      kept->pop_front();
    }
  }
  return unkeep_all(std::move(out));
}

std::optional<InodeTable::Evicted> InodeTable::unkeep(std::uint64_t addr) {
  std::optional<InodeRecord> evicted = records_.entry(addr, [&](Entry& entry) -> std::optional<InodeRecord> {
    if (entry.vacant() || !entry.value().kept) {
      return std::nullopt;
    }
    InodeRecord& record = entry.value();
    // A referenced one is queued again by its last release.
    record.kept = false;
    if (record.refcount > 0 || record.pinned) {
      return std::nullopt;
    }
    return entry.remove();
  });
  if (!evicted) {
    return std::nullopt;
  }
  return Evicted{addr, std::move(*evicted)};
}

std::vector<InodeTable::Evicted> InodeTable::unkeep_all(std::deque<std::uint64_t> addrs) {
  std::vector<Evicted> out;
  for (const std::uint64_t addr : addrs) {
    if (auto evicted = unkeep(addr)) {
      out.push_back(std::move(*evicted));
    }
  }
  return out;
}

std::vector<InodeTable::Evicted> InodeTable::set_kept_limit(std::size_t limit) {
  kept_limit_.store(limit, std::memory_order_relaxed);
  std::deque<std::uint64_t> out;
  {
    auto kept = kept_.lock();
    while (kept->size() > limit) {
      out.push_back(kept->front());
      kept->pop_front();
    }
  }
  return unkeep_all(std::move(out));
}

std::vector<InodeTable::Evicted> InodeTable::drop_kept() {
  std::deque<std::uint64_t> out;
  {
    auto kept = kept_.lock();
    out.swap(*kept);
  }
  return unkeep_all(std::move(out));
}

std::optional<InodeTable::Evicted> InodeTable::evict_if_unreferenced(std::uint64_t addr) {
  std::optional<InodeRecord> evicted = records_.entry(addr, [](Entry& entry) -> std::optional<InodeRecord> {
    const InodeRecord* record = entry.vacant() ? nullptr : &entry.value();
    if (record == nullptr || !record->kept || !record->detached || record->refcount > 0 || record->pinned) {
      return std::nullopt;
    }
    return entry.remove();
  });
  if (!evicted) {
    return std::nullopt;
  }
  return Evicted{addr, std::move(*evicted)};
}

std::optional<InodeTable::Evicted> InodeTable::remove_if_unreferenced(std::uint64_t addr) {
  std::optional<InodeRecord> removed = records_.entry(addr, [](Entry& entry) -> std::optional<InodeRecord> {
    if (entry.vacant() || entry.value().refcount != 0 || entry.value().pinned) {
      return std::nullopt;
    }
    return entry.remove();
  });
  if (!removed) {
    return std::nullopt;
  }
  return Evicted{addr, std::move(*removed)};
}

// ---- Child index and moves ----

std::uint64_t InodeTable::child_addr(std::uint64_t parent, std::string_view name) {
  if (auto found = children_.get(ChildKeyView{parent, name})) {
    return *found;
  }
  const ChildKey key{parent, std::string(name)};
  // Only the task that inserts advances the counter: concurrent first calls use one number.
  return children_.entry(key, [&](auto& entry) { return entry.or_insert_with([&] { return next_addr_.fetch_add(1); }); });
}

std::optional<std::uint64_t> InodeTable::unbind_if(std::uint64_t parent, std::string_view name, std::uint64_t addr) {
  return children_.remove_if(ChildKey{parent, std::string(name)}, [&](std::uint64_t bound) { return bound == addr; });
}

void InodeTable::forget_children_of(std::vector<std::uint64_t> dirs) {
  // One pass over the index per level of the removed subtrees.
  std::unordered_set<std::uint64_t> gone(dirs.begin(), dirs.end());
  while (!dirs.empty()) {
    std::vector<std::uint64_t> below;
    children_.retain([&](const ChildKey& key, std::uint64_t& addr) {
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

void InodeTable::rollback_move(std::uint64_t s, std::uint64_t sp, std::string_view sn, std::uint64_t dp, std::string_view dn) {
  std::string old_name;
  records_.entry(s, [&](Entry& entry) {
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

std::expected<std::uint64_t, LlError> InodeTable::move(std::uint64_t sp, std::string_view sn, std::uint64_t dp,
                                                       std::string_view dn, const std::function<void(MoveStep)>& hook) {
  const ChildKey source_key{sp, std::string(sn)};
  const ChildKey dest_key{dp, std::string(dn)};

  // The source's number; a name never numbered moves nothing.
  auto bound_source = children_.get(source_key);
  if (!bound_source) {
    return 0;
  }
  const std::uint64_t s = *bound_source;
  const LlError stale(LlError::Stale{s});

  // Only one move of S runs its steps at a time: with two, a rollback tests the record by name
  // and could undo the other move's rename, leaving the record and the child index apart.
  if (!moves_.insert_if_absent(s, std::monostate{})) {
    return std::unexpected(stale);
  }
  struct MoveClaim {
    orvix::platform::ShardedMap<std::uint64_t, std::monostate>& claims;
    std::uint64_t addr;
    ~MoveClaim() { (void)claims.remove(addr); }
  };
  const MoveClaim claim{moves_, s};

  // The record must still stand for the source name.
  if (!records_.with(s, [&](const InodeRecord* r) { return record_matches(r, sp, sn); })) {
    return std::unexpected(stale);
  }

  // The inode the destination name binds now, if another one (0: none; no inode has number 0).
  std::uint64_t replaced = children_.get(dest_key).value_or(0);
  if (replaced == s) {
    replaced = 0;
  }

  // Rename the record, testing it again under its exclusive entry.
  std::string old_name;
  const bool renamed = records_.entry(s, [&](Entry& entry) {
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
    return 0;
  }

  if (hook) {
    hook(MoveStep::RecordRenamed);
  }

  // Unbind the source, only while it still names S.
  const bool unbound = children_.entry(source_key, [&](auto& entry) {
    if (entry.vacant() || entry.value() != s) {
      return false;  // gone, or rebound by another task: leave it
    }
    entry.remove();
    return true;
  });
  if (!unbound) {
    rollback_move(s, sp, sn, dp, dn);
    return std::unexpected(stale);
  }

  if (hook) {
    hook(MoveStep::SourceUnbound);
  }

  // Bind the destination to S: over the inode it bound before the rename, or where nothing is
  // bound; any other binding made meanwhile wins and the move is undone.
  const bool bound_dest = children_.entry(dest_key, [&](auto& entry) {
    if (entry.occupied() && !(replaced != 0 && entry.value() == replaced)) {
      return false;
    }
    entry.insert(s);
    return true;
  });
  if (!bound_dest) {
    rollback_move(s, sp, sn, dp, dn);
    (void)children_.insert_if_absent(source_key, s);
    return std::unexpected(stale);
  }
  return replaced;
}

// ---- Side map ----

bool InodeTable::set_side(std::uint64_t addr, std::vector<std::uint8_t> content) {
  const auto incarnation = current_incarnation(addr);
  if (!incarnation) {
    return false;
  }
  const SideKey key{addr, *incarnation};
  (void)side_.insert(key, std::move(content));
  // Eviction removes the record, then this key. A record that is gone now may have been
  // evicted before the insert: take the entry back so that it cannot outlive its inode.
  if (current_incarnation(addr) != incarnation) {
    (void)side_.remove(key);
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> InodeTable::side(std::uint64_t addr) const {
  const auto incarnation = current_incarnation(addr);
  if (!incarnation) {
    return std::nullopt;
  }
  return side(addr, *incarnation);
}

}  // namespace orvixfs_core::orvix_ll
