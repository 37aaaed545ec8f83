#pragma once
// FIFO permit counter: the raw part shared by Semaphore, FifoMutex and RwLock. Waiters are
// granted in arrival order; release may happen on any thread.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

#include "platform/sync/plain_mutex.h"

namespace orvix::platform {

class FifoPermits {
 public:
  explicit FifoPermits(size_t permits) : available_(permits) {}
  FifoPermits(const FifoPermits&) = delete;
  FifoPermits& operator=(const FifoPermits&) = delete;

  // Blocks until `n` permits are granted; false when `stop` was triggered first (nothing taken).
  bool acquire(size_t n, std::stop_token stop = {});
  // Takes `n` permits only when no one waits and enough are free.
  bool try_acquire(size_t n);
  void release(size_t n);
  [[nodiscard]] size_t available() const;
  // Number of blocked acquirers.
  [[nodiscard]] size_t waiting() const;

 private:
  struct Waiter {
    explicit Waiter(size_t n) : needed(n) {}
    size_t needed;
    bool granted = false;
    std::condition_variable_any cv;
    Waiter* next = nullptr;
    Waiter* prev = nullptr;
  };
  // Grants waiters from the front while permits suffice.
  void grant_locked() ORVIX_REQUIRES(mutex_);
  void unlink_locked(Waiter* w) ORVIX_REQUIRES(mutex_);

  mutable PlainMutex mutex_;
  size_t available_ ORVIX_GUARDED_BY(mutex_);
  Waiter* head_ ORVIX_GUARDED_BY(mutex_) = nullptr;
  Waiter* tail_ ORVIX_GUARDED_BY(mutex_) = nullptr;
  size_t waiting_ ORVIX_GUARDED_BY(mutex_) = 0;
};

}  // namespace orvix::platform
