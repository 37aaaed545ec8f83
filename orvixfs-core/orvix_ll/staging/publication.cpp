// The publication gate.
#include "orvixfs-core/orvix_ll/staging/publication.h"

#include <utility>

namespace orvixfs_core::orvix_ll {

namespace {

// Leaves the pins behind so that a caller can keep the view without a lock, and dropping it unpins
// nothing.
AckView view_of(const AckRecord& record) { return AckView{record.generation, record.inode, record.base, record.last_op_id}; }

}  // namespace

// ---- PublicationGuard ----

PublicationGuard::PublicationGuard(std::shared_ptr<PublicationGate> gate, orvix::platform::FifoMutexGuard<> publish)
    : gate_(std::move(gate)), publish_(std::move(publish)) {}

PublicationGuard::~PublicationGuard() {
  if (gate_ == nullptr) {
    return;  // moved from
  }
  // The step ends before the publish lock is released, so the next step in line cannot become
  // active beside this one.
  gate_->end_publication();
  // This may drop the last reference to the gate; nothing below may touch it.
  gate_.reset();
  publish_.unlock();  // the guard keeps the lock itself alive
}

// ---- PublicationGate ----

PublicationGuard PublicationGate::begin_publication() {
  auto publish = orvix::platform::FifoMutex<>::lock_owned(publish_lock_);
  // Without a stop token the owned lock cannot be cancelled.
  // From here no write is admitted (acquire_for_write waits for a waiting step), so the holds out
  // only go. Reads and lookups go on meanwhile: the step is not active until it registers.
  waiting_.fetch_add(1, std::memory_order_acq_rel);
  for (;;) {
    auto notified = applied_.notified();  // registered before the check
    if (applying_.load(std::memory_order_acquire) == 0) {
      // Holds are taken under state_lock: none is out once this sees none.
      auto state = state_lock_.write();
      // This second look decides: a change admitted before waiting_ rose may still have taken a
      // hold since the first look.
      if (applying_.load(std::memory_order_acquire) == 0) {
        step_event();
        // Both counters change under the exclusive lock, so a check under the shared lock finds
        // the step either waiting or active, with no gap between the two.
        active_.fetch_add(1, std::memory_order_acq_rel);
        waiting_.fetch_sub(1, std::memory_order_acq_rel);
        break;
      }
    }
    notified.wait();
  }
  // The gate must be owned by a shared_ptr, otherwise shared_from_this throws.
  return PublicationGuard(shared_from_this(), std::move(*publish));
}

orvix::platform::FifoMutexGuard<> PublicationGate::order_mutations() {
  // Without a stop token the owned lock cannot be cancelled.
  return std::move(*orvix::platform::FifoMutex<>::lock_owned(mutation_order_));
}

void PublicationGate::end_publication() {
  // The count falls before the wake-up. A waiter woken earlier would still see an active step and
  // sleep again, with no later signal from this step.
  active_.fetch_sub(1, std::memory_order_acq_rel);
  step_event();
  idle_.notify_all();
}

void PublicationGate::step_event() {
  const std::uint64_t now = epoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
  std::uint64_t seen = last_step_.load(std::memory_order_acquire);
  // Only ever raises last_step_. If one caller draws 7 and another draws 8 and stores it first,
  // the first finds 8 and leaves it; a plain store would put 7 back, and a change admitted at 7
  // would miss step 8.
  while (seen < now && !last_step_.compare_exchange_weak(seen, now, std::memory_order_acq_rel)) {}
}

PublicationGate::ApplyHold PublicationGate::hold_apply(std::string path, bool fences) {
  // The total rises before the path is entered and falls after the path is removed, so a total of
  // zero means that no path is listed either.
  applying_.fetch_add(1, std::memory_order_acq_rel);
  ++(*applying_paths_.lock())[path];
  if (fences) {
    ++(*fenced_paths_.lock())[path];
  }
  return ApplyHold(*this, std::move(path), fences);
}

// The hold keeps a plain pointer, so the gate must outlive it. Holds of one path are counted: with
// two out for "a/b", the entry goes with the second.
PublicationGate::ApplyHold::~ApplyHold() {
  if (gate_ == nullptr) {
    return;
  }
  {
    auto paths = gate_->applying_paths_.lock();
    if (auto it = paths->find(path_); it != paths->end() && --it->second == 0) {
      paths->erase(it);
    }
  }
  if (fences_) {
    auto paths = gate_->fenced_paths_.lock();
    if (auto it = paths->find(path_); it != paths->end() && --it->second == 0) {
      paths->erase(it);
    }
  }
  // The path entries are already gone here, so a waiter woken below finds both the map and the
  // total up to date.
  gate_->applying_.fetch_sub(1, std::memory_order_acq_rel);
  gate_->applied_.notify_all();  // steps wait for none, removals for their paths
  if (fences_) {
    gate_->unfenced_.notify_all();
  }
}

bool PublicationGate::applying_at_or_below(std::initializer_list<std::string_view> paths) const {
  auto held = applying_paths_.lock();
  for (std::string_view path : paths) {
    if (path.empty()) {
      if (!held->empty()) {
        return true;
      }
      continue;
    }
    if (held->contains(path)) {
      return true;
    }
    // The slash keeps "a/bc" from counting as below "a/b". Keys with this prefix are adjacent in
    // the sorted map, so looking at the first one is enough.
    const std::string below = std::string(path) + "/";
    if (auto it = held->lower_bound(below); it != held->end() && it->first.starts_with(below)) {
      return true;
    }
  }
  return false;
}

// Nothing prevents a new hold right after the return. A caller that relies on there being none
// must test applying_at_or_below again under state_lock, where holds are taken.
void PublicationGate::wait_applied(std::initializer_list<std::string_view> paths) {
  for (;;) {
    auto notified = applied_.notified();  // registered before the check
    if (!applying_at_or_below(paths)) {
      return;
    }
    notified.wait();
  }
}

bool PublicationGate::fenced_at_or_above(std::string_view path) const {
  auto fenced = fenced_paths_.lock();
  if (fenced->empty()) {
    return false;
  }
  // The path itself and each ancestor, up to the root ("").
  for (std::string_view at = path;;) {
    // For "a/b/c" this looks up "a/b/c", "a/b", "a" and "". The lookup precedes the test for the
    // empty path, so a fence on the root is found too.
    if (fenced->contains(at)) {
      return true;
    }
    if (at.empty()) {
      return false;
    }
    const auto slash = at.rfind('/');
    at = slash == std::string_view::npos ? std::string_view() : at.substr(0, slash);
  }
}

void PublicationGate::wait_unfenced(std::string_view path) {
  for (;;) {
    auto notified = unfenced_.notified();  // registered before the check
    if (!fenced_at_or_above(path)) {
      return;
    }
    notified.wait();
  }
}

void PublicationGate::wait_idle() {
  if (active_.load(std::memory_order_acquire) == 0) {
    return;  // the common case registers nothing
  }
  for (;;) {
    auto notified = idle_.notified();  // registered before the check
    if (active_.load(std::memory_order_acquire) == 0) {
      return;
    }
    notified.wait();
  }
}

std::uint64_t PublicationGate::acquire_for_write() {
  for (;;) {
    wait_quiet();
    auto state = state_lock_.read();  // a step begins under the exclusive lock
    // A step may have begun or queued between the wait and the lock, so the check is repeated.
    // Leaving the iteration drops the shared lock before the next wait; keeping it would block the
    // very step being waited for.
    if (active_.load(std::memory_order_acquire) != 0 || waiting_.load(std::memory_order_acquire) != 0) {
      continue;
    }
    return epoch_.load(std::memory_order_acquire);
  }
}

std::uint64_t PublicationGate::acquire_for_read() {
  for (;;) {
    wait_idle();
    auto state = state_lock_.read();
    // Steps become active only under the exclusive lock, so a zero seen here stays zero until the
    // shared lock is dropped, and the epoch belongs to that idle moment.
    if (active_.load(std::memory_order_acquire) != 0) {
      continue;
    }
    return epoch_.load(std::memory_order_acquire);
  }
}

void PublicationGate::wait_quiet() {
  auto quiet = [this] { return active_.load(std::memory_order_acquire) == 0 && waiting_.load(std::memory_order_acquire) == 0; };
  if (quiet()) {
    return;
  }
  // A waiting step becomes active before it ends: the end of the step wakes this.
  for (;;) {
    auto notified = idle_.notified();  // registered before the check
    if (quiet()) {
      return;
    }
    notified.wait();
  }
}

// The guard leaves with the lock held, which the analysis takes for a lock never released.
PublicationGate::StateGuard PublicationGate::lock_state() ORVIX_NO_THREAD_SAFETY_ANALYSIS { return state_lock_.write(); }

orvix::platform::RwLockReadGuard<std::monostate> PublicationGate::lock_state_shared() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
  return state_lock_.read();
}

bool PublicationGate::admits(std::uint64_t admitted) const {
  // Strict: an acknowledgement of an unrelated path also moves the epoch and refuses the change.
  return active_.load(std::memory_order_acquire) == 0 && epoch_.load(std::memory_order_acquire) == admitted;
}

bool PublicationGate::admits(std::uint64_t admitted, std::initializer_list<std::string_view> paths) const {
  // A step since the admission refuses the change whatever its paths are; only acknowledgements
  // are judged by path below.
  if (active_.load(std::memory_order_acquire) != 0 || last_step_.load(std::memory_order_acquire) > admitted) {
    return false;
  }
  if (epoch_.load(std::memory_order_acquire) == admitted) {
    return true;
  }
  auto stamps = stamps_.lock();
  // Stamps up to the floor may have been pruned. With floor 12, a change admitted at 10 is refused
  // because a conflict at 11 could no longer be seen; one admitted at 12 can still be judged,
  // since later stamps are kept.
  if (admitted < stamps->floor) {
    return false;
  }
  auto newer = [&](std::string_view path) {
    auto it = stamps->at.find(path);
    return it != stamps->at.end() && it->second > admitted;
  };
  for (std::string_view path : paths) {
    if (path.empty()) {
      // The root: every path lies below it.
      for (const auto& [at, stamp] : stamps->at) {
        if (stamp > admitted) {
          return false;
        }
      }
      continue;
    }
    // For "a/b/c" this checks "a" and "a/b"; the path itself follows after the loop.
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (newer(path.substr(0, slash))) {
        return false;  // an ancestor
      }
    }
    if (newer(path)) {
      return false;
    }
    const std::string below = std::string(path) + "/";
    // Finding a descendant is not enough, since old stamps stay in the map. The walk goes on until
    // one is newer than the admission or the subtree ends.
    for (auto it = stamps->at.lower_bound(below); it != stamps->at.end() && it->first.starts_with(below); ++it) {
      if (it->second > admitted) {
        return false;  // a descendant
      }
    }
  }
  return true;
}

void PublicationGate::record_acknowledged(std::optional<std::uint64_t> ino, std::optional<AckedInode> inode,
                                          std::vector<InodeRef> pins, std::optional<std::uint64_t> generation,
                                          std::optional<orvix_data::WriteBase> base, std::string path, std::uint64_t last_op_id) {
  // Records replaced or removed here are released once the mutex is free: dropping a pin may
  // evict an inode, and eviction reaches other locks.
  std::vector<AckRecord> released;
  {
    auto records = acknowledged_.lock();
    const AckMap::iterator existing = records->find(path);
    orvix_data::WriteBase chosen;
    // The base is the caller's if given, else that of the path's previous record, else the gate's
    // current one.
    if (base) {
      chosen = *base;
    } else if (existing != records->end()) {
      chosen = existing->second.base;
    } else {
      chosen = *write_base_.lock();
    }
    std::optional<std::uint64_t> chosen_generation = generation;
    // An acknowledgement without a generation keeps the previous one only if the record is for the
    // same inode. A different inode now at this path must not inherit it.
    if (!chosen_generation && ino && existing != records->end() && existing->second.inode &&
        existing->second.inode->attr.addr == *ino) {
      chosen_generation = existing->second.generation;
    }
    // A removal drops the records below the path, while the path itself gets a record without an
    // inode below, which marks it as removed.
    if (!ino) {
      const std::string prefix = path + "/";
      for (auto it = records->lower_bound(prefix); it != records->end() && it->first.starts_with(prefix);) {
        released.push_back(std::move(it->second));
        it = records->erase(it);
      }
    }
    AckRecord record{chosen_generation, std::move(inode), std::move(pins), chosen, last_op_id};
    // The path is moved into the map on insertion, so the code below uses slot->first instead.
    auto [slot, inserted] = records->try_emplace(std::move(path));
    if (!inserted) {
      released.push_back(std::move(slot->second));
    }
    slot->second = std::move(record);
    // A reader that has seen the new epoch must not still find a count of zero and skip the
    // records.
    acknowledged_size_.store(records->size(), std::memory_order_seq_cst);  // before the epoch moves
    auto stamps = stamps_.lock();
    // The epoch moves while the stamps' mutex is held. A path check that sees the new epoch then
    // waits for the mutex and finds the stamp in place. last_step_ stays as it is, so changes to
    // unrelated paths remain admissible.
    const std::uint64_t now = epoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
    // A full map is emptied rather than trimmed. Raising the floor to this epoch makes path checks
    // refuse the earlier admissions whose conflicts can no longer be looked up.
    if (stamps->at.size() >= kMaxStamps) {
      stamps->at.clear();
      stamps->floor = now;
    }
    stamps->at.insert_or_assign(slot->first, now);
  }
}

orvix_data::WriteBase PublicationGate::write_base_for(std::string_view path) const {
  if (acknowledged_size_.load(std::memory_order_seq_cst) != 0) {
    auto records = acknowledged_.lock();
    if (auto it = records->find(path); it != records->end()) {
      return it->second.base;
    }
  }
  return *write_base_.lock();
}

orvix_data::WriteBase PublicationGate::write_base() const { return *write_base_.lock(); }

void PublicationGate::set_write_base(orvix_data::WriteBase base, bool advance_epoch) {
  *write_base_.lock() = std::move(base);
  // Comes after the replacement, so a change admitted at the new epoch finds the new base.
  if (advance_epoch) {
    step_event();
  }
}

std::optional<AckView> PublicationGate::acknowledged(std::string_view path) const {
  if (acknowledged_size_.load(std::memory_order_seq_cst) == 0) {
    return std::nullopt;
  }
  auto records = acknowledged_.lock();
  if (auto it = records->find(path); it != records->end()) {
    return view_of(it->second);
  }
  return std::nullopt;
}

std::size_t PublicationGate::acknowledged_count() const { return acknowledged_size_.load(std::memory_order_seq_cst); }

std::vector<std::pair<std::string, AckView>> PublicationGate::acknowledged_children(std::string_view parent) const {
  std::vector<std::pair<std::string, AckView>> out;
  if (acknowledged_size_.load(std::memory_order_seq_cst) == 0) {
    return out;
  }
  auto records = acknowledged_.lock();
  // Direct children are not adjacent in path order ("a/b", "a/b/c", "a/d"), so this scans every
  // record. For parent "a", "a/b" yields the name "b" and "a/b/c" is skipped, as its directory is
  // "a/b".
  for (const auto& [path, record] : *records) {
    const auto slash = path.rfind('/');
    const std::string_view dir = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    if (dir == parent) {
      out.emplace_back(slash == std::string::npos ? path : path.substr(slash + 1), view_of(record));
    }
  }
  return out;
}

std::size_t PublicationGate::remove_acknowledged_if(const std::function<bool(const std::string&, const AckView&)>& absorbed) {
  std::vector<AckRecord> released;
  {
    auto records = acknowledged_.lock();
    for (auto it = records->begin(); it != records->end();) {
      // The callback runs with the records' mutex held, so it must not call gate methods that take
      // that mutex.
      if (absorbed(it->first, view_of(it->second))) {
        released.push_back(std::move(it->second));
        it = records->erase(it);
      } else {
        ++it;
      }
    }
    acknowledged_size_.store(records->size(), std::memory_order_seq_cst);
  }
  return released.size();
}

// Leaves the epoch and the stamps alone; a caller that wants earlier admissions refused must
// advance the epoch as well.
void PublicationGate::clear_acknowledged() {
  AckMap released;
  {
    auto records = acknowledged_.lock();
    released.swap(*records);
    acknowledged_size_.store(0, std::memory_order_seq_cst);
  }
}

namespace {
// `key` equals `prefix` or lies below it.
bool at_or_below(std::string_view key, std::string_view prefix) {
  // "a/b" covers "a/b/c" but not "a/bc". The size test comes first so that the index of the
  // separator is valid.
  return key == prefix || (key.size() > prefix.size() && key.starts_with(prefix) && key[prefix.size()] == '/');
}
}  // namespace

void PublicationGate::rekey_acknowledged(std::string_view from, std::string_view to) {
  AckMap released;
  {
    auto records = acknowledged_.lock();
    AckMap rebuilt;
    for (auto& [key, record] : *records) {
      // Tested first, so if both names are equal the records stay. Renaming "a" to "b" turns "a/x"
      // into "b/x", while an old "b/y" goes to released, whose pins are dropped after unlock.
      if (at_or_below(key, from)) {
        rebuilt.insert_or_assign(std::string(to) + key.substr(from.size()), std::move(record));
      } else if (at_or_below(key, to)) {
        released.emplace(key, std::move(record));
      } else {
        rebuilt.emplace(key, std::move(record));
      }
    }
    // rebuilt now holds the old map, whose records were all moved from, so destroying it under the
    // mutex releases no pin.
    records->swap(rebuilt);
    acknowledged_size_.store(records->size(), std::memory_order_seq_cst);
  }
}

bool PublicationGate::any_acknowledged_at_or_below(std::string_view path) const {
  if (acknowledged_size_.load(std::memory_order_seq_cst) == 0) {
    return false;
  }
  auto records = acknowledged_.lock();
  // One look is not enough here: "a/b.txt" starts with "a/b" and sorts before "a/b/c" without
  // lying below "a/b", so the walk must pass over such neighbours.
  for (auto it = records->lower_bound(path); it != records->end() && it->first.starts_with(path); ++it) {
    if (at_or_below(it->first, path)) {
      return true;
    }
  }
  return false;
}

}  // namespace orvixfs_core::orvix_ll
