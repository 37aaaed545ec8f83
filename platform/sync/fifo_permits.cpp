/*
 * Hands out counted permits in arrival order, with the queue and the count guarded by mutex_. A
 * caller that cannot be served at once queues a Waiter from its own stack and sleeps on it.
 * Releasing permits or giving up a place runs grant_locked, which deducts the permits for the
 * waiter before waking it.
 */
#include "platform/sync/fifo_permits.h"

#include "platform/tasks/this_task.h"
#include "platform/sync/plain_mutex.h"

namespace orvix::platform {

bool FifoPermits::acquire(size_t n, std::stop_token stop) {
  PlainLock lock(mutex_);
  // A queue sends newcomers to the back even when enough permits are free, so they cannot
  // overtake.
  if (head_ == nullptr && available_ >= n) {
    available_ -= n;
    return true;
  }
  if (stop.stop_requested()) return false;
  Waiter w(n);
  w.prev = tail_;
  if (tail_)
    tail_->next = &w;
  else
    head_ = &w;
  tail_ = &w;
  ++waiting_;
  {
    const this_task::BlockingWait blocking;
    if (stop.stop_possible()) {
      w.cv.wait(lock, stop, [&]() ORVIX_REQUIRES(mutex_) { return w.granted; });
    } else {
      w.cv.wait(lock, [&]() ORVIX_REQUIRES(mutex_) { return w.granted; });
    }
  }
  --waiting_;
  if (w.granted) return true;  // granted wins over a stop that came at the same time
  unlink_locked(&w);
  // With 3 free, a front request for 5 blocks one for 2; once the 5 leaves, the 2 is granted and 1
  // remains.
  grant_locked();  // a large request at the front may have held others back
  return false;
}

bool FifoPermits::try_acquire(size_t n) {
  PlainLock lock(mutex_);
  if (head_ != nullptr || available_ < n) return false;
  available_ -= n;
  return true;
}

void FifoPermits::release(size_t n) {
  if (n == 0) return;
  PlainLock lock(mutex_);
  available_ += n;
  grant_locked();
}

size_t FifoPermits::waiting() const {
  PlainLock lock(mutex_);
  return waiting_;
}

size_t FifoPermits::available() const {
  PlainLock lock(mutex_);
  return available_;
}

void FifoPermits::grant_locked() {
  while (head_ != nullptr && head_->needed <= available_) {
    Waiter* w = head_;
    available_ -= w->needed;
    unlink_locked(w);
    w->granted = true;
    w->cv.notify_one();  // under the lock: `w` lives on the waiter's stack
  }
}

void FifoPermits::unlink_locked(Waiter* w) {
  if (w->prev)
    w->prev->next = w->next;
  else if (head_ == w)
    head_ = w->next;
  if (w->next)
    w->next->prev = w->prev;
  else if (tail_ == w)
    tail_ = w->prev;
  w->next = w->prev = nullptr;
}

}  // namespace orvix::platform
