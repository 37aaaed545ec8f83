#pragma once
// Mutex whose waiters take the lock strictly in arrival order (see mutex.h for the guard API).

#include "platform/sync/fifo_permits.h"
#include "platform/sync/mutex.h"

namespace orvix::platform {

// One permit is the lock: the analysis sees the lock, not the permit count behind it.
class ORVIX_CAPABILITY("mutex") RawFifoMutex {
 public:
  void lock() ORVIX_ACQUIRE() ORVIX_NO_THREAD_SAFETY_ANALYSIS { permits_.acquire(1); }
  bool lock(std::stop_token stop) ORVIX_TRY_ACQUIRE(true) ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    return permits_.acquire(1, std::move(stop));
  }
  bool try_lock() ORVIX_TRY_ACQUIRE(true) ORVIX_NO_THREAD_SAFETY_ANALYSIS { return permits_.try_acquire(1); }
  void unlock() ORVIX_RELEASE() ORVIX_NO_THREAD_SAFETY_ANALYSIS { permits_.release(1); }
  [[nodiscard]] size_t waiting() const { return permits_.waiting(); }

 private:
  FifoPermits permits_{1};
};

template <class T = std::monostate>
using FifoMutex = BasicMutex<RawFifoMutex, T>;
template <class T = std::monostate>
using FifoMutexGuard = LockGuard<RawFifoMutex, T>;

}  // namespace orvix::platform
