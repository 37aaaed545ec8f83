/*
 * Locks by flipping one atomic flag, turning to mutex_ and cv_ only when that first try fails.
 */
#include "platform/sync/mutex.h"

#include "platform/tasks/this_task.h"

namespace orvix::platform {

bool RawMutex::lock(std::stop_token stop) {
  if (try_lock()) return true;
  std::unique_lock lock(mutex_);
  // Counted before locked_ is tried again, while unlock clears locked_ before reading the count:
  // either this thread finds the lock free or unlock sees a waiter.
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  const auto take = [&] {
    bool expected = false;
    return locked_.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
  };
  bool taken;
  const this_task::BlockingWait blocking;
  if (stop.stop_possible()) {
    taken = cv_.wait(lock, stop, take);
  } else {
    cv_.wait(lock, take);
    taken = true;
  }
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return taken;
}

void RawMutex::unlock() {
  locked_.store(false, std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_seq_cst) > 0) {
    // Holding mutex_ keeps the notification from falling between a waiter's failed try and its
    // sleep.
    std::lock_guard lock(mutex_);
    cv_.notify_one();
  }
}

}  // namespace orvix::platform
