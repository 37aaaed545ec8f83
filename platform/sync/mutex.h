#pragma once
// Mutual exclusion around a value: the state a lock guards lives inside it and is reached only
// through a guard.
//
//   Mutex<State> state_;
//   auto guard = state_.lock();
//   guard->count += 1;
//
// Guards may be moved to and released on another thread. `lock(stop)` gives up with Cancelled
// when the token is triggered. `lock_owned` guards keep a shared mutex alive. `Mutex` lets a
// thread that arrives at a free lock take it ahead of waiters; `FifoMutex` (fifo_mutex.h) serves
// strictly in arrival order.

#include <atomic>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include "platform/cancelled.h"
#include "platform/sync/thread_annotations.h"

namespace orvix::platform {

// Lock without a value; may be unlocked by a thread other than the one that locked it.
// The primitives are atomics the analysis cannot check; their attributes are for the callers.
class ORVIX_CAPABILITY("mutex") RawMutex {
 public:
  RawMutex() = default;
  RawMutex(const RawMutex&) = delete;
  RawMutex& operator=(const RawMutex&) = delete;

  void lock() ORVIX_ACQUIRE() ORVIX_NO_THREAD_SAFETY_ANALYSIS { (void)lock(std::stop_token{}); }
  // False when `stop` was triggered before the lock was taken.
  bool lock(std::stop_token stop) ORVIX_TRY_ACQUIRE(true) ORVIX_NO_THREAD_SAFETY_ANALYSIS;
  bool try_lock() noexcept ORVIX_TRY_ACQUIRE(true) ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    bool expected = false;
    return locked_.compare_exchange_strong(expected, true, std::memory_order_acquire);
  }
  void unlock() ORVIX_RELEASE() ORVIX_NO_THREAD_SAFETY_ANALYSIS;

 private:
  std::atomic<bool> locked_{false};
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable_any cv_;
};

// Guard of a lock `Raw` around a `T`; releases on destruction or `unlock()`. The analysis knows
// the guard of `auto guard = mutex.lock();` holds `mutex` until it is destroyed or unlocked; it
// does not follow a guard that is moved, or returned inside an optional or expected.
template <class Raw, class T>
class ORVIX_SCOPED_CAPABILITY LockGuard {
 public:
  LockGuard(LockGuard&& other) noexcept
      : raw_(std::exchange(other.raw_, nullptr)), value_(other.value_), owner_(std::move(other.owner_)) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      raw_ = std::exchange(other.raw_, nullptr);
      value_ = other.value_;
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  ~LockGuard() ORVIX_RELEASE() { unlock(); }

  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }

  // The raw lock is released through a pointer the analysis does not tie to the guard.
  void unlock() ORVIX_RELEASE() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (raw_ != nullptr) std::exchange(raw_, nullptr)->unlock();
    owner_.reset();
  }

  // Tasks waiting for the lock this guard holds (0 once released).
  [[nodiscard]] size_t waiting() const requires requires(const Raw& r) { r.waiting(); }
  { return raw_ != nullptr ? raw_->waiting() : 0; }

 private:
  template <class, class>
  friend class BasicMutex;
  LockGuard(Raw* raw, T* value, std::shared_ptr<void> owner) : raw_(raw), value_(value), owner_(std::move(owner)) {}
  Raw* raw_;
  T* value_;
  std::shared_ptr<void> owner_;
};

// The capability is the mutex itself: `lock()` takes it and its guard gives it back.
// `lock(stop)`, `try_lock()` and `lock_owned()` hand their guard over inside an expected or an
// optional, which the analysis cannot see into: what they take it does not count as held.
template <class Raw, class T>
class ORVIX_CAPABILITY("mutex") BasicMutex {
 public:
  using Guard = LockGuard<Raw, T>;

  BasicMutex() = default;
  explicit BasicMutex(T value) : value_(std::move(value)) {}
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  // The raw lock passes into the guard, which the analysis does not follow.
  [[nodiscard]] Guard lock() ORVIX_ACQUIRE() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    raw_.lock();
    return Guard(&raw_, &value_, nullptr);
  }
  [[nodiscard]] std::expected<Guard, Cancelled> lock(std::stop_token stop) ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (!raw_.lock(std::move(stop))) return std::unexpected(Cancelled{});
    return Guard(&raw_, &value_, nullptr);
  }
  [[nodiscard]] std::optional<Guard> try_lock() ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (!raw_.try_lock()) return std::nullopt;
    return Guard(&raw_, &value_, nullptr);
  }
  // A guard that keeps `mutex` alive until released.
  [[nodiscard]] static std::expected<Guard, Cancelled> lock_owned(std::shared_ptr<BasicMutex> mutex,
                                                                  std::stop_token stop = {}) ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (!mutex->raw_.lock(std::move(stop))) return std::unexpected(Cancelled{});
    BasicMutex* raw = mutex.get();
    return Guard(&raw->raw_, &raw->value_, std::move(mutex));
  }

  // Number of blocked lockers, where the lock type counts them.
  [[nodiscard]] size_t waiting() const requires requires(const Raw& r) { r.waiting(); }
  { return raw_.waiting(); }

 private:
  Raw raw_;
  T value_{};
};

template <class T = std::monostate>
using Mutex = BasicMutex<RawMutex, T>;
template <class T = std::monostate>
using MutexGuard = LockGuard<RawMutex, T>;

}  // namespace orvix::platform
