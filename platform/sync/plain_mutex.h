#pragma once
// std::mutex and std::shared_mutex as capabilities the thread-safety analysis knows, for members
// that a plain mutex guards beside it rather than inside it (see mutex.h for the value-wrapping
// kind).
//
//   PlainMutex mutex_;
//   int count_ ORVIX_GUARDED_BY(mutex_);
//   PlainLock lock(mutex_);
//   cv_.wait(lock.native(), [&]() ORVIX_REQUIRES(mutex_) { return count_ > 0; });

#include <mutex>
#include <shared_mutex>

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

class ORVIX_CAPABILITY("shared mutex") PlainSharedMutex {
 public:
  PlainSharedMutex() = default;
  PlainSharedMutex(const PlainSharedMutex&) = delete;
  PlainSharedMutex& operator=(const PlainSharedMutex&) = delete;

  void lock() ORVIX_ACQUIRE() { mutex_.lock(); }
  void unlock() ORVIX_RELEASE() { mutex_.unlock(); }
  void lock_shared() ORVIX_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() ORVIX_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  friend class PlainWriteLock;
  friend class PlainReadLock;
  std::shared_mutex mutex_;
};

// Holds a PlainSharedMutex exclusively for its scope.
class ORVIX_SCOPED_CAPABILITY PlainWriteLock {
 public:
  explicit PlainWriteLock(PlainSharedMutex& mutex) ORVIX_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  PlainWriteLock(const PlainWriteLock&) = delete;
  PlainWriteLock& operator=(const PlainWriteLock&) = delete;
  ~PlainWriteLock() ORVIX_RELEASE() = default;
  void unlock() ORVIX_RELEASE() { lock_.unlock(); }

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

// Holds a PlainSharedMutex shared for its scope.
class ORVIX_SCOPED_CAPABILITY PlainReadLock {
 public:
  explicit PlainReadLock(PlainSharedMutex& mutex) ORVIX_ACQUIRE_SHARED(mutex) : lock_(mutex.mutex_) {}
  PlainReadLock(const PlainReadLock&) = delete;
  PlainReadLock& operator=(const PlainReadLock&) = delete;
  ~PlainReadLock() ORVIX_RELEASE() = default;
  void unlock() ORVIX_RELEASE() { lock_.unlock(); }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace orvix::platform
