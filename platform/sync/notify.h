#pragma once
// Wakes waiting threads without a value.
//
// - notify_one(): wakes the oldest registered waiter that has not been woken; with none, stores
//   one permit (at most one) that the next registration consumes.
// - notify_all(): wakes every waiter registered at that moment; stores nothing.
//
// A waiter registers first and checks its condition afterwards, so a notification sent between
// the check and the wait is not lost:
//
//   auto notified = notify.notified();   // registered from here on
//   if (!ready()) notified.wait();
//
// A `Notified` destroyed after a notify_one woke it, without having waited, passes the
// notification on to the next waiter (or back to the stored permit).

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <stop_token>

#include "platform/cancelled.h"
#include "platform/sync/plain_mutex.h"

namespace orvix::platform {

class Notified;

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  [[nodiscard]] Notified notified();
  void notify_one();
  void notify_all();
  // Registered waiters not woken yet.
  [[nodiscard]] std::size_t waiting() const { return waiting_.load(std::memory_order_acquire); }

 private:
  friend class Notified;
  void link_locked(Notified* w) ORVIX_REQUIRES(mutex_);
  void unlink_locked(Notified* w) ORVIX_REQUIRES(mutex_);
  bool wake_one_locked() ORVIX_REQUIRES(mutex_);

  PlainMutex mutex_;
  bool permit_ ORVIX_GUARDED_BY(mutex_) = false;
  Notified* head_ ORVIX_GUARDED_BY(mutex_) = nullptr;  // oldest first
  Notified* tail_ ORVIX_GUARDED_BY(mutex_) = nullptr;

  std::atomic<std::size_t> waiting_{0};  // the linked waiters; written under mutex_
};

class Notified {
 public:
  ~Notified();
  Notified(const Notified&) = delete;
  Notified& operator=(const Notified&) = delete;

  void wait();
  // Err(Cancelled) when `stop` was triggered before a notification arrived.
  [[nodiscard]] std::expected<void, Cancelled> wait(std::stop_token stop);
  // Whether a notification has arrived (does not consume it).
  [[nodiscard]] bool is_notified() const;

 private:
  friend class Notify;
  enum class State { Waiting, NotifiedOne, NotifiedAll, Done };
  explicit Notified(Notify& notify);
  // Tells the analysis that this waiter of `notify` is guarded by its mutex, held by the caller,
  // which it cannot see through the waiter's reference.
  void owned_by(const Notify& notify) const ORVIX_REQUIRES(notify.mutex_) ORVIX_ASSERT_CAPABILITY(notify_.mutex_);

  Notify& notify_;
  State state_ ORVIX_GUARDED_BY(notify_.mutex_) = State::Waiting;
  std::condition_variable_any cv_;
  // In the waiter list while Waiting; under notify_.mutex_ too, touched only by Notify's list
  // steps, which the analysis cannot tie to this waiter.
  Notified* next_ = nullptr;
  Notified* prev_ = nullptr;
  bool linked_ = false;
};

inline Notified Notify::notified() { return Notified(*this); }

inline void Notified::owned_by([[maybe_unused]] const Notify& notify) const { assert(&notify_ == &notify); }

}  // namespace orvix::platform
