#include "platform/sync/rw_lock.h"

#include "platform/tasks/this_task.h"

namespace orvix::platform {
namespace {

template <class Pred>
bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token& stop, Pred pred) {
  if (pred()) return true;
  const this_task::BlockingWait blocking;
  if (!stop.stop_possible()) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait(lock, stop, pred);
}

}  // namespace

bool RawRwLock::try_lock_shared() {
  // Sequentially consistent loads: a reader that counted itself among the sleepers and then saw
  // the writer, and a writer that left and then saw no sleeper, cannot both happen.
  size_t s = state_.load(std::memory_order_seq_cst);
  while ((s & kWriter) == 0) {
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_seq_cst)) return true;
  }
  return false;
}

bool RawRwLock::lock_shared(std::stop_token stop) {
  if (try_lock_shared()) return true;
  std::unique_lock lock(mutex_);
  // Counted before the state is looked at again: a writer that leaves after this sees a sleeper.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  const bool taken = wait_until(cv_, lock, stop, [&] { return try_lock_shared(); });
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
  return taken;
}

void RawRwLock::wake_readers() {
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard lock(mutex_);
  cv_.notify_all();
}

bool RawRwLock::wait_for_readers(std::stop_token& stop) {
  if ((state_.load(std::memory_order_seq_cst) & ~kWriter) == 0) return true;
  std::unique_lock lock(mutex_);
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  const bool done = wait_until(cv_, lock, stop, [&] { return (state_.load(std::memory_order_seq_cst) & ~kWriter) == 0; });
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
  return done;
}

bool RawRwLock::lock(std::stop_token stop) {
  if (!gate_.acquire(1, stop)) return false;
  state_.fetch_or(kWriter, std::memory_order_seq_cst);
  if (!wait_for_readers(stop)) {
    state_.fetch_and(~kWriter, std::memory_order_seq_cst);
    wake_readers();
    gate_.release(1);
    return false;
  }
  return true;
}

bool RawRwLock::try_lock() {
  if (!gate_.try_acquire(1)) return false;
  size_t idle = 0;
  if (!state_.compare_exchange_strong(idle, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
    gate_.release(1);
    return false;
  }
  return true;
}

bool RawRwLock::lock_upgradable(std::stop_token stop) {
  if (!gate_.acquire(1, std::move(stop))) return false;
  state_.fetch_add(1, std::memory_order_acquire);  // no writer can be active: writers hold the gate
  return true;
}

bool RawRwLock::try_lock_upgradable() {
  if (!gate_.try_acquire(1)) return false;
  state_.fetch_add(1, std::memory_order_acquire);
  return true;
}

void RawRwLock::unlock_shared() {
  const size_t before = state_.fetch_sub(1, std::memory_order_seq_cst);
  // The last reader out lets a waiting writer in.
  if (before == (kWriter | 1) && sleepers_.load(std::memory_order_seq_cst) != 0) {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  }
}

void RawRwLock::unlock() {
  state_.fetch_and(~kWriter, std::memory_order_seq_cst);
  wake_readers();
  gate_.release(1);
}

void RawRwLock::unlock_upgradable() {
  state_.fetch_sub(1, std::memory_order_release);
  gate_.release(1);
}

bool RawRwLock::upgrade(std::stop_token stop) {
  // One step from "one of the readers" to "the writer, waiting for the others".
  state_.fetch_add(kWriter - 1, std::memory_order_seq_cst);
  if (!wait_for_readers(stop)) {
    state_.fetch_sub(kWriter - 1, std::memory_order_seq_cst);
    wake_readers();
    return false;
  }
  return true;
}

void RawRwLock::downgrade_write_to_shared() {
  state_.fetch_sub(kWriter - 1, std::memory_order_seq_cst);
  wake_readers();
  gate_.release(1);
}

void RawRwLock::downgrade_write_to_upgradable() {
  state_.fetch_sub(kWriter - 1, std::memory_order_seq_cst);
  wake_readers();
}

void RawRwLock::downgrade_upgradable_to_shared() { gate_.release(1); }

}  // namespace orvix::platform
