/*
 * Registers each Notified on construction, which either consumes the stored permit or joins a
 * linked list that is woken from the front. Waking unlinks the waiter and changes its state under
 * the Notify's mutex_, and a wait returns once the state has left Waiting, so a waiter notified
 * early does not block. Destruction unlinks a waiter still queued and passes on an unused single
 * wake-up.
 */
#include "platform/sync/notify.h"

#include "platform/tasks/this_task.h"
#include "platform/sync/plain_mutex.h"

namespace orvix::platform {

Notified::Notified(Notify& notify) : notify_(notify) {
  PlainLock lock(notify_.mutex_);
  // A permit is stored only while the list is empty, so consuming it here overtakes no one.
  if (notify_.permit_) {
    notify_.permit_ = false;
    state_ = State::NotifiedOne;
  } else {
    notify_.link_locked(this);
  }
}

Notified::~Notified() {
  PlainLock lock(notify_.mutex_);
  if (linked_) notify_.unlink_locked(this);
  // A notify_one meant for a waiter that never consumed it goes on to the next one.
  if (state_ == State::NotifiedOne && !notify_.wake_one_locked()) notify_.permit_ = true;
}

void Notified::wait() {
  PlainLock lock(notify_.mutex_);
  if (state_ == State::Waiting) {
    const this_task::BlockingWait blocking;
    cv_.wait(lock, [&]() ORVIX_REQUIRES(notify_.mutex_) { return state_ != State::Waiting; });
  }
  // Done keeps the destructor from passing on a wake-up that was used, and makes later waits
  // return at once.
  state_ = State::Done;
}

std::expected<void, Cancelled> Notified::wait(std::stop_token stop) {
  PlainLock lock(notify_.mutex_);
  if (state_ == State::Waiting) {
    const this_task::BlockingWait blocking;
    if (!cv_.wait(lock, stop, [&]() ORVIX_REQUIRES(notify_.mutex_) { return state_ != State::Waiting; })) {
      // The waiter stays linked and Waiting, so a later notification can still reach it and it may
      // wait again.
      return std::unexpected(Cancelled{});
    }
  }
  state_ = State::Done;
  return {};
}

bool Notified::is_notified() const {
  PlainLock lock(notify_.mutex_);
  return state_ != State::Waiting;
}

void Notify::notify_one() {
  PlainLock lock(mutex_);
  if (!wake_one_locked()) permit_ = true;
}

void Notify::notify_all() {
  PlainLock lock(mutex_);
  while (head_ != nullptr) {
    Notified* w = head_;
    unlink_locked(w);
    w->owned_by(*this);
    // Kept apart from NotifiedOne so that the destructor does not hand this wake-up on to a later
    // waiter.
    w->state_ = Notified::State::NotifiedAll;
    w->cv_.notify_one();
  }
}

bool Notify::wake_one_locked() {
  if (head_ == nullptr) return false;
  Notified* w = head_;
  unlink_locked(w);
  w->owned_by(*this);
  w->state_ = Notified::State::NotifiedOne;
  w->cv_.notify_one();
  return true;
}

void Notify::link_locked(Notified* w) {
  w->prev_ = tail_;
  w->next_ = nullptr;
  if (tail_)
    tail_->next_ = w;
  else
    head_ = w;
  tail_ = w;
  w->linked_ = true;
  waiting_.fetch_add(1, std::memory_order_release);
}

void Notify::unlink_locked(Notified* w) {
  if (w->prev_)
    w->prev_->next_ = w->next_;
  else
    head_ = w->next_;
  if (w->next_)
    w->next_->prev_ = w->prev_;
  else
    tail_ = w->prev_;
  w->next_ = w->prev_ = nullptr;
  w->linked_ = false;
  waiting_.fetch_sub(1, std::memory_order_release);
}

}  // namespace orvix::platform
