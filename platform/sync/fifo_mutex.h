#pragma once
// Mutex whose waiters take the lock strictly in arrival order (see mutex.h for the guard API).

#include "platform/sync/fifo_permits.h"
#include "platform/sync/mutex.h"

namespace orvix::platform {

class RawFifoMutex {
 public:
  void lock() { permits_.acquire(1); }
  bool lock(std::stop_token stop) { return permits_.acquire(1, std::move(stop)); }
  bool try_lock() { return permits_.try_acquire(1); }
  void unlock() { permits_.release(1); }
  [[nodiscard]] size_t waiting() const { return permits_.waiting(); }

 private:
  FifoPermits permits_{1};
};

template <class T = std::monostate>
using FifoMutex = BasicMutex<RawFifoMutex, T>;
template <class T = std::monostate>
using FifoMutexGuard = LockGuard<RawFifoMutex, T>;

}  // namespace orvix::platform
