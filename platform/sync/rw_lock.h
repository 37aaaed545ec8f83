#pragma once
// Read-write lock around a value, with upgradable reads.
//
// - read: shared with other readers and with one upgradable reader.
// - upgradable read: one at a time, beside plain readers; `upgrade` waits for the readers to
//   leave and turns it into a write guard without letting another writer in between.
// - write: exclusive. A writer (or an upgrade) that has started waiting holds back new readers.
// - write guards downgrade to read or upgradable guards; upgradable ones to read guards.
//
// Guards may be moved to and released on another thread; `*_owned` guards keep a shared lock
// alive. Every wait has a variant with a stop token that gives up with Cancelled.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include "platform/cancelled.h"
#include "platform/sync/fifo_permits.h"
#include "platform/sync/thread_annotations.h"

namespace orvix::platform {

// An upgradable hold counts as shared for the analysis, which knows no third mode.
class ORVIX_CAPABILITY("rw_lock") RawRwLock {
 public:
  RawRwLock() = default;
  RawRwLock(const RawRwLock&) = delete;
  RawRwLock& operator=(const RawRwLock&) = delete;

  // Each returns false when `stop` was triggered first; nothing is held then.
  // The primitive itself: its atomics are not something the analysis can check.
  bool lock_shared(std::stop_token stop = {}) ORVIX_TRY_ACQUIRE_SHARED(true) ORVIX_NO_THREAD_SAFETY_ANALYSIS;
  bool lock(std::stop_token stop = {}) ORVIX_TRY_ACQUIRE(true) ORVIX_NO_THREAD_SAFETY_ANALYSIS;
  bool lock_upgradable(std::stop_token stop = {}) ORVIX_TRY_ACQUIRE_SHARED(true) ORVIX_NO_THREAD_SAFETY_ANALYSIS;
  bool try_lock_shared() ORVIX_TRY_ACQUIRE_SHARED(true) ORVIX_NO_THREAD_SAFETY_ANALYSIS;
  bool try_lock() ORVIX_TRY_ACQUIRE(true) ORVIX_NO_THREAD_SAFETY_ANALYSIS;
  bool try_lock_upgradable() ORVIX_TRY_ACQUIRE_SHARED(true) ORVIX_NO_THREAD_SAFETY_ANALYSIS;

  void unlock_shared() ORVIX_RELEASE_SHARED() ORVIX_NO_THREAD_SAFETY_ANALYSIS;
  void unlock() ORVIX_RELEASE() ORVIX_NO_THREAD_SAFETY_ANALYSIS;
  void unlock_upgradable() ORVIX_RELEASE_SHARED() ORVIX_NO_THREAD_SAFETY_ANALYSIS;

  // Upgradable -> write; false (still upgradable) when `stop` was triggered first. A change of
  // mode is not expressed.
  bool upgrade(std::stop_token stop = {});
  void downgrade_write_to_shared();
  void downgrade_write_to_upgradable();
  void downgrade_upgradable_to_shared();

  // Threads waiting: for the writer's and upgradable reader's slot, or for readers or a writer
  // to leave.
  [[nodiscard]] size_t waiting() const { return gate_.waiting() + sleepers_.load(std::memory_order_seq_cst); }

 private:
  // Readers count in the low bits, beside kWriter: a writer holds the lock or waits for the
  // readers to leave. A read takes and gives back the lock with one atomic step while no writer
  // is there; only waits go through mutex_ and cv_.
  static constexpr size_t kWriter = size_t{1} << (sizeof(size_t) * 8 - 1);
  // Readers blocked by a writer: woken when it leaves.
  void wake_readers();
  // The writer waiting for the readers to leave; false (kWriter still set) when `stop` came first.
  bool wait_for_readers(std::stop_token& stop);

  FifoPermits gate_{1};              // held by the writer or the upgradable reader
  std::atomic<size_t> state_{0};     // counts the upgradable reader too
  std::atomic<size_t> sleepers_{0};  // readers and writer inside the cv_ wait
  std::mutex mutex_;
  std::condition_variable_any cv_;
};

template <class T>
class RwLock;

namespace detail {
template <class T>
struct RwGuardBase {
  RwGuardBase() = default;
  RwGuardBase(RawRwLock* raw, T* value, std::shared_ptr<void> owner) : raw(raw), value(value), owner(std::move(owner)) {}
  RwGuardBase(RwGuardBase&& other) noexcept
      : raw(std::exchange(other.raw, nullptr)), value(other.value), owner(std::move(other.owner)) {}
  RwGuardBase& operator=(RwGuardBase&& other) noexcept {
    raw = std::exchange(other.raw, nullptr);
    value = other.value;
    owner = std::move(other.owner);
    return *this;
  }
  RawRwLock* raw = nullptr;
  T* value = nullptr;
  std::shared_ptr<void> owner;
};
}  // namespace detail

template <class T>
class ORVIX_SCOPED_CAPABILITY RwLockReadGuard {
 public:
  RwLockReadGuard(RwLockReadGuard&&) noexcept = default;
  RwLockReadGuard& operator=(RwLockReadGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      base_ = std::move(other.base_);
    }
    return *this;
  }
  ~RwLockReadGuard() ORVIX_RELEASE() { unlock(); }
  const T& operator*() const noexcept { return *base_.value; }
  const T* operator->() const noexcept { return base_.value; }
  void unlock() ORVIX_RELEASE() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (base_.raw) std::exchange(base_.raw, nullptr)->unlock_shared();
    base_.owner.reset();
  }

 private:
  friend class RwLock<T>;
  template <class>
  friend class RwLockWriteGuard;
  template <class>
  friend class RwLockUpgradableReadGuard;
  explicit RwLockReadGuard(detail::RwGuardBase<T> base) : base_(std::move(base)) {}
  detail::RwGuardBase<T> base_;
};

template <class T>
class RwLockUpgradableReadGuard;

template <class T>
class ORVIX_SCOPED_CAPABILITY RwLockWriteGuard {
 public:
  RwLockWriteGuard(RwLockWriteGuard&&) noexcept = default;
  RwLockWriteGuard& operator=(RwLockWriteGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      base_ = std::move(other.base_);
    }
    return *this;
  }
  ~RwLockWriteGuard() ORVIX_RELEASE() { unlock(); }
  T& operator*() const noexcept { return *base_.value; }
  T* operator->() const noexcept { return base_.value; }
  void unlock() ORVIX_RELEASE() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (base_.raw) std::exchange(base_.raw, nullptr)->unlock();
    base_.owner.reset();
  }
  [[nodiscard]] RwLockReadGuard<T> downgrade() && ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    base_.raw->downgrade_write_to_shared();
    return RwLockReadGuard<T>(std::move(base_));
  }
  [[nodiscard]] RwLockUpgradableReadGuard<T> downgrade_to_upgradable() && ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    base_.raw->downgrade_write_to_upgradable();
    return RwLockUpgradableReadGuard<T>(std::move(base_));
  }

 private:
  friend class RwLock<T>;
  friend class RwLockUpgradableReadGuard<T>;
  explicit RwLockWriteGuard(detail::RwGuardBase<T> base) : base_(std::move(base)) {}
  detail::RwGuardBase<T> base_;
};

template <class T>
class ORVIX_SCOPED_CAPABILITY RwLockUpgradableReadGuard {
 public:
  RwLockUpgradableReadGuard(RwLockUpgradableReadGuard&&) noexcept = default;
  RwLockUpgradableReadGuard& operator=(RwLockUpgradableReadGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      base_ = std::move(other.base_);
    }
    return *this;
  }
  ~RwLockUpgradableReadGuard() ORVIX_RELEASE() { unlock(); }
  const T& operator*() const noexcept { return *base_.value; }
  const T* operator->() const noexcept { return base_.value; }
  void unlock() ORVIX_RELEASE() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (base_.raw) std::exchange(base_.raw, nullptr)->unlock_upgradable();
    base_.owner.reset();
  }
  [[nodiscard]] RwLockWriteGuard<T> upgrade() && ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    base_.raw->upgrade();
    return RwLockWriteGuard<T>(std::move(base_));
  }
  // On Cancelled this guard stays an upgradable read guard.
  [[nodiscard]] std::expected<RwLockWriteGuard<T>, Cancelled> upgrade(std::stop_token stop) ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (!base_.raw->upgrade(std::move(stop))) return std::unexpected(Cancelled{});
    return RwLockWriteGuard<T>(std::move(base_));
  }
  [[nodiscard]] RwLockReadGuard<T> downgrade() && ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    base_.raw->downgrade_upgradable_to_shared();
    return RwLockReadGuard<T>(std::move(base_));
  }

 private:
  friend class RwLock<T>;
  friend class RwLockWriteGuard<T>;
  explicit RwLockUpgradableReadGuard(detail::RwGuardBase<T> base) : base_(std::move(base)) {}
  detail::RwGuardBase<T> base_;
};

// The capability is the lock itself: `read()` and `upgradable_read()` take it shared, `write()`
// exclusively, and their guards give it back. The variants that hand their guard over inside an
// expected or an optional (stop tokens, `try_*`, `*_owned`), and the guards' changes of mode,
// are not seen by the analysis (see mutex.h).
template <class T = std::monostate>
class ORVIX_CAPABILITY("rw_lock") RwLock {
 public:
  using ReadGuard = RwLockReadGuard<T>;
  using WriteGuard = RwLockWriteGuard<T>;
  using UpgradableReadGuard = RwLockUpgradableReadGuard<T>;

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  [[nodiscard]] ReadGuard read() ORVIX_ACQUIRE_SHARED() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    raw_.lock_shared();
    return ReadGuard(base());
  }
  [[nodiscard]] WriteGuard write() ORVIX_ACQUIRE() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    raw_.lock();
    return WriteGuard(base());
  }
  [[nodiscard]] UpgradableReadGuard upgradable_read() ORVIX_ACQUIRE_SHARED() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    raw_.lock_upgradable();
    return UpgradableReadGuard(base());
  }
  [[nodiscard]] std::expected<ReadGuard, Cancelled> read(std::stop_token stop) ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (!raw_.lock_shared(std::move(stop))) return std::unexpected(Cancelled{});
    return ReadGuard(base());
  }
  [[nodiscard]] std::expected<WriteGuard, Cancelled> write(std::stop_token stop) ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (!raw_.lock(std::move(stop))) return std::unexpected(Cancelled{});
    return WriteGuard(base());
  }
  [[nodiscard]] std::expected<UpgradableReadGuard, Cancelled> upgradable_read(std::stop_token stop)
      ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (!raw_.lock_upgradable(std::move(stop))) return std::unexpected(Cancelled{});
    return UpgradableReadGuard(base());
  }
  [[nodiscard]] std::optional<ReadGuard> try_read() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (!raw_.try_lock_shared()) return std::nullopt;
    return ReadGuard(base());
  }
  [[nodiscard]] std::optional<WriteGuard> try_write() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (!raw_.try_lock()) return std::nullopt;
    return WriteGuard(base());
  }
  [[nodiscard]] std::optional<UpgradableReadGuard> try_upgradable_read() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (!raw_.try_lock_upgradable()) return std::nullopt;
    return UpgradableReadGuard(base());
  }

  // Guards that keep `lock` alive until released.
  [[nodiscard]] static std::expected<ReadGuard, Cancelled> read_owned(std::shared_ptr<RwLock> lock,
                                                                      std::stop_token stop = {}) ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (!lock->raw_.lock_shared(std::move(stop))) return std::unexpected(Cancelled{});
    return ReadGuard(owned(std::move(lock)));
  }
  [[nodiscard]] static std::expected<WriteGuard, Cancelled> write_owned(std::shared_ptr<RwLock> lock, std::stop_token stop = {})
      ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (!lock->raw_.lock(std::move(stop))) return std::unexpected(Cancelled{});
    return WriteGuard(owned(std::move(lock)));
  }
  [[nodiscard]] static std::expected<UpgradableReadGuard, Cancelled> upgradable_read_owned(
      std::shared_ptr<RwLock> lock, std::stop_token stop = {}) ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (!lock->raw_.lock_upgradable(std::move(stop))) return std::unexpected(Cancelled{});
    return UpgradableReadGuard(owned(std::move(lock)));
  }

  [[nodiscard]] size_t waiting() const { return raw_.waiting(); }

 private:
  detail::RwGuardBase<T> base() { return detail::RwGuardBase<T>(&raw_, &value_, nullptr); }
  static detail::RwGuardBase<T> owned(std::shared_ptr<RwLock> lock) {
    RwLock* raw = lock.get();
    return detail::RwGuardBase<T>(&raw->raw_, &raw->value_, std::move(lock));
  }
  RawRwLock raw_;
  T value_{};
};

}  // namespace orvix::platform
