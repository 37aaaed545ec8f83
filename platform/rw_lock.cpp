/*
 * Reader-writer lock made of a reader count, a writer flag and a gate. Writers and upgradable
 * holders take the gate before mutex_ and so exclude one another; plain readers only wait for the
 * flag to clear. A writer raises the flag before the readers have drained, which keeps new ones
 * out while it waits.
 */
#include "platform/rw_lock.h"

namespace orvix::platform {
namespace {

template <class Pred>
bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token& stop, Pred pred) {
  if (!stop.stop_possible()) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait(lock, stop, pred);
}

}  // namespace

bool RawRwLock::lock_shared(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!wait_until(cv_, lock, stop, [&] { return !writer_; })) return false;
  ++readers_;
  return true;
}

bool RawRwLock::try_lock_shared() {
  std::lock_guard lock(mutex_);
  if (writer_) return false;
  ++readers_;
  return true;
}

bool RawRwLock::lock(std::stop_token stop) {
  if (!gate_.acquire(1, stop)) return false;
  std::unique_lock lock(mutex_);
  writer_ = true;
  if (!wait_until(cv_, lock, stop, [&] { return readers_ == 0; })) {
    // A stopped wait wakes the readers that the flag held back, then returns the permit.
    writer_ = false;
    cv_.notify_all();
    lock.unlock();
    gate_.release(1);
    return false;
  }
  return true;
}

bool RawRwLock::try_lock() {
  if (!gate_.try_acquire(1)) return false;
  std::unique_lock lock(mutex_);
  if (readers_ != 0) {
    lock.unlock();
    gate_.release(1);
    return false;
  }
  writer_ = true;
  return true;
}

bool RawRwLock::lock_upgradable(std::stop_token stop) {
  if (!gate_.acquire(1, std::move(stop))) return false;
  std::lock_guard lock(mutex_);
  ++readers_;  // no writer can be active: writers hold the gate
  return true;
}

bool RawRwLock::try_lock_upgradable() {
  if (!gate_.try_acquire(1)) return false;
  std::lock_guard lock(mutex_);
  ++readers_;
  return true;
}

void RawRwLock::unlock_shared() {
  std::lock_guard lock(mutex_);
  if (--readers_ == 0 && writer_) cv_.notify_all();
}

void RawRwLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    // Cleared before the gate opens; otherwise the next writer could raise the flag and lose it
    // here.
    writer_ = false;
    cv_.notify_all();
  }
  gate_.release(1);
}

void RawRwLock::unlock_upgradable() {
  {
    std::lock_guard lock(mutex_);
    // Needs no notify: the caller still holds the gate, so no writer is waiting on the count.
    --readers_;
  }
  gate_.release(1);
}

bool RawRwLock::upgrade(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Gives up the caller's own share, or the wait below would never end. The gate stays held, and a
  // stopped upgrade takes the share back.
  --readers_;
  writer_ = true;
  if (!wait_until(cv_, lock, stop, [&] { return readers_ == 0; })) {
    writer_ = false;
    ++readers_;
    cv_.notify_all();
    return false;
  }
  return true;
}

void RawRwLock::downgrade_write_to_shared() {
  {
    std::lock_guard lock(mutex_);
    ++readers_;
    writer_ = false;
    cv_.notify_all();
  }
  gate_.release(1);
}

void RawRwLock::downgrade_write_to_upgradable() {
  std::lock_guard lock(mutex_);
  ++readers_;
  writer_ = false;
  cv_.notify_all();
}

// The caller's share in readers_ stays, to be given back by unlock_shared.
void RawRwLock::downgrade_upgradable_to_shared() { gate_.release(1); }

}  // namespace orvix::platform
