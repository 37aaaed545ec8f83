#pragma once
// std::mutex as a capability the thread-safety analysis knows, for members that a plain mutex
// guards beside their lock rather than inside it (see mutex.h for the value-wrapping kind).
//
//   PlainMutex mutex_;
//   int count_ ORVIX_GUARDED_BY(mutex_);
//   PlainLock lock(mutex_);
//   cv_.wait(lock.native(), [&]() ORVIX_REQUIRES(mutex_) { return count_ > 0; });

#include <mutex>

#include "platform/sync/thread_annotations.h"

namespace orvix::platform {

class ORVIX_CAPABILITY("mutex") PlainMutex {
 public:
  PlainMutex() = default;
  PlainMutex(const PlainMutex&) = delete;
  PlainMutex& operator=(const PlainMutex&) = delete;

  void lock() ORVIX_ACQUIRE() { mutex_.lock(); }
  void unlock() ORVIX_RELEASE() { mutex_.unlock(); }
  bool try_lock() ORVIX_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class PlainLock;
  std::mutex mutex_;
};

// Holds a PlainMutex for its scope; may be unlocked and locked again inside it.
class ORVIX_SCOPED_CAPABILITY PlainLock {
 public:
  explicit PlainLock(PlainMutex& mutex) ORVIX_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  PlainLock(const PlainLock&) = delete;
  PlainLock& operator=(const PlainLock&) = delete;
  ~PlainLock() ORVIX_RELEASE() = default;

  void lock() ORVIX_ACQUIRE() { lock_.lock(); }
  void unlock() ORVIX_RELEASE() { lock_.unlock(); }

  // For a std::condition_variable: a wait gives the mutex back before it returns, so the
  // analysis may take it as held throughout. A predicate that reads guarded members says
  // ORVIX_REQUIRES(mutex) itself, as a lambda is checked on its own.
  [[nodiscard]] std::unique_lock<std::mutex>& native() noexcept { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace orvix::platform
