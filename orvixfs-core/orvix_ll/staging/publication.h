#pragma once
// The per-repository publication gate: orders local commits (writes, truncations, mutations,
// flushes of staged content) against publication steps (version-control operations, snapshots,
// realtime advances) of one repository, and records what the service has accepted.
//
// A gate belongs to one file system: its RepoGates holds one per (org, repo) it touches, beside
// the repository lock (RepoGuard) and the repository number.
//
// Commit protocol of a local change:
//   auto e = gate->acquire_for_write();       // waits until no step is active
//   ... slow work that changes no local state ...
//   auto state = gate->lock_state();          // the gate's state_lock
//   if (!gate->admits(e, {path})) -> Stale    // a step ran, or an acknowledgement of the path,
//                                             // an ancestor or a descendant landed since
//   ... apply the local change, acknowledge ...
//
// A publication of staged content holds no lock of the gate across its service call: it takes
// an apply hold under state_lock (hold_apply), calls the service, and commits its bookkeeping
// under state_lock again before it gives the hold back. A publication step waits for the holds
// before it counts as active: until then reads and lookups go on, writes wait.
//
// Locks (outer to inner; see ARCHITECTURE.md "Locks"):
// publish_lock -> (write handle's write guard) -> state_lock -> inode's own lock ->
// acknowledged's mutex -> the stamps' mutex -> write_base's mutex; the holds' path map is a leaf. The two blocking mutexes are held for copies and
// replacements only, never across a wait; counted inode references leave them only after unlock.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvixfs-core/orvix_data/write_base.h"
#include "orvixfs-core/orvix_ll/inode/inode_attr.h"
#include "orvixfs-core/orvix_ll/inode/inode_ref.h"
#include "orvixfs-core/orvix_ll/inode/ll_error.h"
#include "platform/sync/fifo_mutex.h"
#include "platform/sync/mutex.h"
#include "platform/sync/notify.h"
#include "platform/sync/rw_lock.h"
#include "platform/sync/service_call_free.h"
#include "platform/sync/thread_annotations.h"

namespace orvixfs_core::orvix_ll {

// The inode as it stood when a publication was acknowledged.
struct AckedInode {
  InodeAttr attr;
  std::string name;
  std::uint64_t incarnation = 0;
};

// One acknowledged publication of a repository-relative path.
struct AckRecord {
  std::optional<std::uint64_t> generation;  // staged-content generation; none for namespace/mode
  std::optional<AckedInode> inode;          // none for a removal
  std::vector<InodeRef> pins;               // the inode and its ancestors up to the root
  orvix_data::WriteBase base;
  std::uint64_t last_op_id = 0;
};

// A copy of an AckRecord without its pins.
struct AckView {
  std::optional<std::uint64_t> generation;
  std::optional<AckedInode> inode;
  orvix_data::WriteBase base;
  std::uint64_t last_op_id = 0;
};

class PublicationGate;

// Holds a publication step of one repository; releasing it ends the step.
class PublicationGuard {
 public:
  PublicationGuard(PublicationGuard&&) noexcept = default;
  PublicationGuard& operator=(PublicationGuard&&) noexcept = delete;
  PublicationGuard(const PublicationGuard&) = delete;
  PublicationGuard& operator=(const PublicationGuard&) = delete;
  ~PublicationGuard();

  [[nodiscard]] const std::shared_ptr<PublicationGate>& gate() const { return gate_; }

 private:
  friend class PublicationGate;
  PublicationGuard(std::shared_ptr<PublicationGate> gate, orvix::platform::FifoMutexGuard<> publish);

  std::shared_ptr<PublicationGate> gate_;
  orvix::platform::FifoMutexGuard<> publish_;
};

// The repository lock of one (org, repo): serialises its local mutations (flushes, reads and the
// version-control operations do not take it).
class RepoGuard {
 public:
  RepoGuard(std::string org, std::string repo, orvix::platform::FifoMutexGuard<> lock, std::uint64_t repo_number)
      : org_(std::move(org)), repo_(std::move(repo)), lock_(std::move(lock)), repo_number_(repo_number) {}

  [[nodiscard]] const std::string& org() const { return org_; }
  [[nodiscard]] const std::string& repo() const { return repo_; }
  [[nodiscard]] std::uint64_t repo_number() const { return repo_number_; }

 private:
  std::string org_;
  std::string repo_;
  orvix::platform::FifoMutexGuard<> lock_;
  std::uint64_t repo_number_ = 0;
};

class PublicationGate : public std::enable_shared_from_this<PublicationGate> {
 public:
  PublicationGate() = default;
  PublicationGate(const PublicationGate&) = delete;
  PublicationGate& operator=(const PublicationGate&) = delete;

  // Begins a publication step: publish_lock (arrival order), then waits until no apply hold is
  // out, and only then, under state_lock, advances epoch and active. While it waits the step is
  // "waiting": writes are no longer admitted, but reads and lookups are, so none of them waits
  // for the service call of a hold. Never fails; may wait.
  [[nodiscard]] PublicationGuard begin_publication() ORVIX_EXCLUDES(state_lock_);

  // Write admission: waits until no step is active or waiting and returns the epoch read under
  // state_lock. Never fails; may wait.
  [[nodiscard]] std::uint64_t acquire_for_write() ORVIX_EXCLUDES(state_lock_);
  // Read admission (whole-file reads, listings): the same, but a waiting step does not hold it
  // back; the reader compares the epoch after reading.
  [[nodiscard]] std::uint64_t acquire_for_read() ORVIX_EXCLUDES(state_lock_);
  // Returns once no publication step is active (a waiting one does not count).
  void wait_idle() ORVIX_EXCLUDES(state_lock_);

  // The gate's state_lock, held while a local change commits. Exclusive holders take it in
  // arrival order; a waiting one holds back new shared holders.
  using StateGuard = orvix::platform::RwLockWriteGuard<std::monostate>;
  [[nodiscard]] StateGuard lock_state() ORVIX_ACQUIRE(state_lock_, orvix::platform::service_call_free);
  // The same lock shared, for steps that only read the gate and the inode table (the checks of
  // a lookup, a listing's admission): they run side by side, never beside a commit.
  [[nodiscard]] orvix::platform::RwLockReadGuard<std::monostate> lock_state_shared()
      ORVIX_ACQUIRE_SHARED(state_lock_, orvix::platform::service_call_free);
  // state_lock as a capability, for what must run under lock_state().
  [[nodiscard]] const orvix::platform::RwLock<>& state_capability() const ORVIX_RETURN_CAPABILITY(state_lock_) {
    return state_lock_;
  }
  // Whether a change admitted at `admitted` may commit now: no step is active and the epoch has
  // not moved. Meaningful under lock_state().
  [[nodiscard]] bool admits(std::uint64_t admitted) const;
  // The same for a change that concerns only `paths` (repository-relative; "" is the root): no
  // step is active or began or ended since, and no acknowledgement landed since for one of the
  // paths, an ancestor or a descendant of one. Acknowledgements of other paths do not count.
  [[nodiscard]] bool admits(std::uint64_t admitted, std::initializer_list<std::string_view> paths) const ORVIX_EXCLUDES(stamps_);

  // An apply hold of one path: taken under lock_state() once the change is admitted, kept across
  // the service call, given back after the bookkeeping committed under lock_state(). A
  // publication step begins only once no hold is out, and a removal or replacement of the path
  // waits for its holds (applying_at_or_below, wait_applied). Holds of different files run side
  // by side.
  class ApplyHold {
   public:
    ApplyHold(PublicationGate& gate, std::string path, bool fences) : gate_(&gate), path_(std::move(path)), fences_(fences) {}
    ApplyHold(ApplyHold&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), path_(std::move(other.path_)), fences_(other.fences_) {}
    ApplyHold& operator=(ApplyHold&&) = delete;
    ApplyHold(const ApplyHold&) = delete;
    ApplyHold& operator=(const ApplyHold&) = delete;
    ~ApplyHold();

   private:
    PublicationGate* gate_;
    std::string path_;
    bool fences_ = false;
  };
  // With `fences` (a removal, rename or new link sent without the repository lock) the hold also
  // fences its path: publications of staged content, metadata writes and namespace mutations at
  // or below it wait until it is given back (fenced_at_or_above, wait_unfenced), so none lands
  // on the service or locally between the mutation's call and its bookkeeping.
  [[nodiscard]] ApplyHold hold_apply(std::string path, bool fences = false) ORVIX_EXCLUDES(applying_paths_, fenced_paths_);
  // The order of the namespace mutations that keep only an apply hold across their service call
  // (no repository lock): one at a time per repository. Taken before the repository lock, never
  // while holding it or anything of the gate. Never fails; may wait.
  [[nodiscard]] orvix::platform::FifoMutexGuard<> order_mutations() ORVIX_EXCLUDES(state_lock_);
  // Whether a hold is out for one of `paths` or a path below one.
  [[nodiscard]] bool applying_at_or_below(std::initializer_list<std::string_view> paths) const ORVIX_EXCLUDES(applying_paths_);
  // Returns once no hold is out for one of `paths` or below one. Called without state_lock.
  void wait_applied(std::initializer_list<std::string_view> paths) ORVIX_EXCLUDES(state_lock_);
  // Whether a fencing hold is out for `path` or one of its ancestors.
  [[nodiscard]] bool fenced_at_or_above(std::string_view path) const ORVIX_EXCLUDES(fenced_paths_);
  // Returns once no fencing hold is out for `path` or an ancestor. Called without state_lock.
  void wait_unfenced(std::string_view path) ORVIX_EXCLUDES(state_lock_, fenced_paths_);

  [[nodiscard]] std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  // One step of the epoch: a reset makes every change admitted before it stale.
  void advance_epoch() { step_event(); }
  [[nodiscard]] std::uint64_t active() const { return active_.load(std::memory_order_acquire); }
  // Steps that hold publish_lock and wait for the apply holds out before they count as active.
  [[nodiscard]] std::uint64_t waiting() const { return waiting_.load(std::memory_order_acquire); }
  // Callers inside wait_idle (write admissions among them), for tests.
  [[nodiscard]] std::size_t idle_waiters() const { return idle_.waiting(); }
  // Callers inside wait_unfenced, for tests.
  [[nodiscard]] std::size_t unfenced_waiters() const { return unfenced_.waiting(); }
  // Callers waiting for apply holds to be given back (wait_applied, begin_publication), for tests.
  [[nodiscard]] std::size_t applied_waiters() const { return applied_.waiting(); }
  // Callers inside order_mutations, for tests.
  [[nodiscard]] std::size_t mutation_order_waiters() const { return mutation_order_->waiting(); }

  // Records that the service accepted a publication of `path`: with `ino`, the inode's copy and
  // the pins on it and its ancestors (taken by the core before any lock of the gate,
  // StagingOps::acknowledge_published); without it (a removal) drops the records of the path's
  // descendants. Advances the epoch.
  void record_acknowledged(std::optional<std::uint64_t> ino, std::optional<AckedInode> inode, std::vector<InodeRef> pins,
                           std::optional<std::uint64_t> generation, std::optional<orvix_data::WriteBase> base, std::string path,
                           std::uint64_t last_op_id) ORVIX_EXCLUDES(acknowledged_, stamps_, write_base_);

  // The base of the path's acknowledged record, else the gate's write_base.
  [[nodiscard]] orvix_data::WriteBase write_base_for(std::string_view path) const ORVIX_EXCLUDES(acknowledged_, write_base_);
  [[nodiscard]] orvix_data::WriteBase write_base() const ORVIX_EXCLUDES(write_base_);
  // Replaces write_base; the reset after a commit advance also advances the epoch, the realtime
  // tasks do not.
  void set_write_base(orvix_data::WriteBase base, bool advance_epoch) ORVIX_EXCLUDES(write_base_);

  [[nodiscard]] std::optional<AckView> acknowledged(std::string_view path) const ORVIX_EXCLUDES(acknowledged_);
  [[nodiscard]] std::size_t acknowledged_count() const;
  // The records of the direct children of the repository-relative directory `parent` ("" for
  // the repository root), in path order, as (name, view).
  [[nodiscard]] std::vector<std::pair<std::string, AckView>> acknowledged_children(std::string_view parent) const
      ORVIX_EXCLUDES(acknowledged_);
  // Removes the records for which `absorbed(path, view)` holds; their pins are released after
  // the mutex is freed. Returns how many were removed.
  std::size_t remove_acknowledged_if(const std::function<bool(const std::string&, const AckView&)>& absorbed)
      ORVIX_EXCLUDES(acknowledged_);
  // Empties the records (the full reset of the repository's state).
  void clear_acknowledged() ORVIX_EXCLUDES(acknowledged_);
  // After a rename: records at or below `from` move below `to`; records at or below `to`
  // that were there before are dropped.
  void rekey_acknowledged(std::string_view from, std::string_view to) ORVIX_EXCLUDES(acknowledged_);
  // Whether a record equals `path` or lies below it.
  [[nodiscard]] bool any_acknowledged_at_or_below(std::string_view path) const ORVIX_EXCLUDES(acknowledged_);

 private:
  friend class PublicationGuard;
  void end_publication();
  // Returns once no publication step is active or waiting.
  void wait_quiet() ORVIX_EXCLUDES(state_lock_);
  // Advances the epoch for a publication step's start or end or a reset.
  void step_event();

  // Where acknowledgements landed: the epoch each one produced, by path. Pruned beyond a bound;
  // admissions older than `floor` then count as conflicting.
  struct Stamps {
    std::map<std::string, std::uint64_t, std::less<>> at;
    std::uint64_t floor = 0;
  };
  static constexpr std::size_t kMaxStamps = 4096;

  using AckMap = std::map<std::string, AckRecord, std::less<>>;

  std::shared_ptr<orvix::platform::FifoMutex<>> publish_lock_ = std::make_shared<orvix::platform::FifoMutex<>>();
  std::shared_ptr<orvix::platform::FifoMutex<>> mutation_order_ = std::make_shared<orvix::platform::FifoMutex<>>();
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::uint64_t> active_{0};
  std::atomic<std::uint64_t> waiting_{0};    // steps waiting for the holds out (at most 1)
  std::atomic<std::uint64_t> last_step_{0};  // the epoch of the latest step event
  std::atomic<std::uint64_t> applying_{0};   // apply holds out
  orvix::platform::Notify applied_;          // signalled when a hold is given back
  orvix::platform::Notify unfenced_;         // signalled when a fencing hold is given back
  // The paths of the holds out, with their counts.
  mutable orvix::platform::Mutex<std::map<std::string, std::size_t, std::less<>>> applying_paths_;
  // The paths of the fencing holds out, with their counts (a leaf, like applying_paths_).
  mutable orvix::platform::Mutex<std::map<std::string, std::size_t, std::less<>>> fenced_paths_;
  mutable orvix::platform::Mutex<Stamps> stamps_;
  orvix::platform::RwLock<> state_lock_;
  orvix::platform::Notify idle_;
  mutable orvix::platform::Mutex<AckMap> acknowledged_ ORVIX_ACQUIRED_BEFORE(stamps_, write_base_);
  // The records' count, stored under acknowledged_ by every change of them (before the epoch
  // moves for a new one): readers that find none skip the mutex every lookup would share.
  std::atomic<std::size_t> acknowledged_size_{0};
  mutable orvix::platform::Mutex<orvix_data::WriteBase> write_base_;
};

}  // namespace orvixfs_core::orvix_ll
