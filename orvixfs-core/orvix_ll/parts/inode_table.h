#pragma once
// InodeTable: the inode records of one file system and what binds them into the tree. Records by
// number (with their reference counts), the queue of kept records, the child index that numbers
// (parent, name) pairs, the side map of synthetic content per incarnation, and the claims of the
// moves in progress.
//
// Locks: every map is sharded; a call holds one shard lock for its own step only, never two at a
// time and never across a wait, and the callbacks of with/entry/for_each run under it (they must
// not block or reach the table again). The kept queue's lock is a leaf, taken with no shard lock
// held. Records that leave the table are handed back to the caller, which drops what else belongs
// to them (the write-ahead-log entry, say) after every lock of the table is free.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvixfs-core/orvix_ll/inode/inode_record.h"
#include "orvixfs-core/orvix_ll/inode/ll_error.h"
#include "platform/sync/mutex.h"
#include "platform/sync/sharded_map.h"

namespace orvixfs_core::orvix_ll {

// (parent addr, child name bytes): a key of the child index.
struct ChildKey {
  std::uint64_t parent = 0;
  std::string name;
  bool operator==(const ChildKey&) const = default;
};
// The same key over a name it does not own, to look one up without copying the name.
struct ChildKeyView {
  std::uint64_t parent = 0;
  std::string_view name;
};
// Names come from the service and from callers: hashed through their bytes under the map's key.
struct ChildKeyHash {
  using is_transparent = void;
  using feeds_bytes = void;
  void operator()(orvix::platform::HashFeed& feed, const ChildKey& key) const noexcept {
    (*this)(feed, ChildKeyView{key.parent, key.name});
  }
  void operator()(orvix::platform::HashFeed& feed, const ChildKeyView& key) const noexcept;
};
struct ChildKeyEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return a.parent == b.parent && std::string_view(a.name) == std::string_view(b.name);
  }
};

// (addr, incarnation): a key of the inode side map.
struct SideKey {
  std::uint64_t addr = 0;
  std::uint64_t incarnation = 0;
  bool operator==(const SideKey&) const = default;
};
struct SideKeyHash {
  std::size_t operator()(const SideKey& key) const noexcept;
};

class InodeTable {
 public:
  using Records = orvix::platform::ShardedMap<std::uint64_t, InodeRecord>;
  using Entry = Records::Entry;
  // A record that left the table, under the number it stood under.
  struct Evicted {
    std::uint64_t addr = 0;
    InodeRecord record;
  };
  // Points between the steps of move where other tasks may interfere.
  enum class MoveStep : std::uint8_t { RecordRenamed, SourceUnbound };

  // ---- Records ----

  // `fn(const InodeRecord*)`, null when absent, under the shard's read lock.
  template <class F>
  decltype(auto) with(std::uint64_t addr, F&& fn) const {
    return records_.with(addr, std::forward<F>(fn));
  }
  // `fn(Entry&)` under the shard's write lock.
  template <class F>
  decltype(auto) entry(std::uint64_t addr, F&& fn) {
    return records_.entry(addr, std::forward<F>(fn));
  }
  // `fn(addr, const InodeRecord&)` for every record, one shard at a time.
  template <class F>
  void for_each(F&& fn) const {
    records_.for_each(std::forward<F>(fn));
  }
  // Inserts `record` under its attr.addr when no record is there; false otherwise.
  [[nodiscard]] bool insert(InodeRecord record);
  // The next unused number (the root takes 1).
  [[nodiscard]] std::uint64_t allocate_addr() { return next_addr_.fetch_add(1); }
  // The incarnation of the record standing under `addr`, if any.
  [[nodiscard]] std::optional<std::uint64_t> current_incarnation(std::uint64_t addr) const;

  // ---- References ----

  // Counts a reference on the record under `addr`: the incarnation counted on, none when absent.
  [[nodiscard]] std::optional<std::uint64_t> count(std::uint64_t addr);
  // Counts a reference on the live, attached record bound under (parent, name): its number,
  // attributes and incarnation.
  struct CountedChild {
    std::uint64_t addr = 0;
    InodeAttr attr;
    std::uint64_t incarnation = 0;
  };
  [[nodiscard]] std::optional<CountedChild> count_live_child(std::uint64_t parent, std::string_view name);
  // Drops a reference counted on the record of `incarnation`; the records that left the table
  // (the released one, and kept ones pushed out of the queue). A record of another incarnation
  // under the number is not touched.
  [[nodiscard]] std::vector<Evicted> release(std::uint64_t addr, std::uint64_t incarnation);

  // ---- Kept records ----

  // At most `limit` kept records (0: none); the records pushed out that left the table.
  [[nodiscard]] std::vector<Evicted> set_kept_limit(std::size_t limit);
  // Every kept record out of the queue; those that nothing references leave the table.
  [[nodiscard]] std::vector<Evicted> drop_kept();
  // A kept record that left the tree leaves the table at once when nothing references it.
  [[nodiscard]] std::optional<Evicted> evict_if_unreferenced(std::uint64_t addr);
  // The record leaves the table when nothing references it and it is not pinned.
  [[nodiscard]] std::optional<Evicted> remove_if_unreferenced(std::uint64_t addr);

  // ---- Child index ----

  // The number of (parent, name), assigned on first use and stable afterwards.
  [[nodiscard]] std::uint64_t child_addr(std::uint64_t parent, std::string_view name);
  // The number bound under (parent, name), if any.
  [[nodiscard]] std::optional<std::uint64_t> bound(std::uint64_t parent, std::string_view name) const {
    return children_.get(ChildKeyView{parent, name});
  }
  void unbind(std::uint64_t parent, std::string_view name) { (void)children_.remove(ChildKey{parent, std::string(name)}); }
  // Unbinds (parent, name) when it binds `addr`; the number unbound.
  std::optional<std::uint64_t> unbind_if(std::uint64_t parent, std::string_view name, std::uint64_t addr);
  // Drops the child-index entries below directories that left the name space.
  void forget_children_of(std::vector<std::uint64_t> dirs);
  [[nodiscard]] std::size_t child_entries() const { return children_.size(); }

  // Moves the record and binding of (sp, sn) to (dp, dn), one move of an inode at a time: the
  // number the destination bound before (0 for none, or for a name never numbered, which moves
  // nothing); Stale {the source's number} when another task interfered, with the source binding
  // and the record restored. `hook` runs between the steps.
  [[nodiscard]] std::expected<std::uint64_t, LlError> move(std::uint64_t sp, std::string_view sn, std::uint64_t dp,
                                                           std::string_view dn, const std::function<void(MoveStep)>& hook);

  // ---- Side map ----

  // Stores content for the record standing under `addr` now; false when there is none.
  [[nodiscard]] bool set_side(std::uint64_t addr, std::vector<std::uint8_t> content);
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> side(std::uint64_t addr) const;
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> side(std::uint64_t addr, std::uint64_t incarnation) const {
    return side_.get(SideKey{addr, incarnation});
  }
  [[nodiscard]] std::vector<std::uint8_t> take_side(std::uint64_t addr, std::uint64_t incarnation) {
    return side_.remove(SideKey{addr, incarnation}).value_or(std::vector<std::uint8_t>());
  }

 private:
  // Queues a record marked kept; the records pushed out of the queue that left the table.
  [[nodiscard]] std::vector<Evicted> queue_kept(std::uint64_t addr);
  // Takes `addr` out of the kept records: it leaves the table unless referenced again meanwhile.
  [[nodiscard]] std::optional<Evicted> unkeep(std::uint64_t addr);
  [[nodiscard]] std::vector<Evicted> unkeep_all(std::deque<std::uint64_t> addrs);
  void rollback_move(std::uint64_t s, std::uint64_t sp, std::string_view sn, std::uint64_t dp, std::string_view dn);

  Records records_;
  std::atomic<std::uint64_t> next_addr_{1};
  // Kept records, oldest first (an address may stand there for a record gone meanwhile).
  orvix::platform::Mutex<std::deque<std::uint64_t>> kept_;
  std::atomic<std::size_t> kept_limit_{0};
  orvix::platform::ShardedMap<ChildKey, std::uint64_t, ChildKeyHash, ChildKeyEq> children_;
  orvix::platform::ShardedMap<SideKey, std::vector<std::uint8_t>, SideKeyHash> side_;
  // Inodes a move is renaming: one move of an inode at a time, so that a rollback only ever
  // undoes its own rename. A second move of the same inode meanwhile is Stale.
  orvix::platform::ShardedMap<std::uint64_t, std::monostate> moves_;
};

}  // namespace orvixfs_core::orvix_ll
