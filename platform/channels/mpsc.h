/*
 * A mutex-guarded deque shared by all handles through a shared_ptr, with one condition variable
 * for each direction of waiting. The State counts its senders and records whether the receiver is
 * gone; these two facts decide when a side gets Closed. Handles update them when they are copied
 * or closed, and a moved-from handle holds no state and counts for nothing. Sending and receiving
 * need a handle that still holds its state.
 */
#pragma once
// Many senders, one receiver, FIFO.
//
//   auto [tx, rx] = mpsc::channel<Msg>(16);       // bounded: send waits while 16 are queued
//   auto [tx, rx] = mpsc::unbounded_channel<Msg>();
//
// Senders are copied to add producers; the channel closes for the receiver when the last one
// is gone (after the queued messages are received), and for senders when the receiver is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "platform/channels/channel_error.h"
#include "platform/tasks/this_task.h"
#include "platform/sync/plain_mutex.h"

namespace orvix::platform::mpsc {

namespace detail {
template <class T>
struct State {
  explicit State(size_t cap) : capacity(cap) {}
  const size_t capacity;
  PlainMutex mutex;
  std::condition_variable_any not_empty;
  std::condition_variable_any not_full;
  std::deque<T> queue ORVIX_GUARDED_BY(mutex);
  // Starts at 1 for the sender that channel() creates, whose constructor does not count itself.
  size_t senders ORVIX_GUARDED_BY(mutex) = 1;
  bool receiver_gone ORVIX_GUARDED_BY(mutex) = false;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    // A moved-from sender has no state, and copying it gives another empty one.
    if (state_) {
      PlainLock lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  // Taking the argument by value makes the copy or move first; after the swap, the old state is
  // closed when the parameter is destroyed.
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { close(); }

  // Waits for room on a bounded channel.
  [[nodiscard]] std::expected<void, SendError<T>> send(T value, std::stop_token stop = {}) {
    using Kind = typename SendError<T>::Kind;
    PlainLock lock(state_->mutex);
    const auto room = [&]() ORVIX_REQUIRES(state_->mutex) {
      // A missing receiver also ends the wait, or a sender blocked on a full queue would sleep
      // forever.
      return state_->receiver_gone || state_->queue.size() < state_->capacity;
    };
    if (!room()) {
      const this_task::BlockingWait blocking;
      // The wait returns the predicate's last value, so a stop request gives Cancelled only if
      // there is still no room. A send that finds room at once never looks at the token.
      if (!state_->not_full.wait(lock, stop, room)) return std::unexpected(SendError<T>{Kind::Cancelled, std::move(value)});
    }
    if (state_->receiver_gone) return std::unexpected(SendError<T>{Kind::Closed, std::move(value)});
    state_->queue.push_back(std::move(value));
    // One wake-up is enough, since there is a single receiver.
    state_->not_empty.notify_one();
    return {};
  }
  [[nodiscard]] std::expected<void, SendError<T>> try_send(T value) {
    using Kind = typename SendError<T>::Kind;
    PlainLock lock(state_->mutex);
    if (state_->receiver_gone) return std::unexpected(SendError<T>{Kind::Closed, std::move(value)});
    if (state_->queue.size() >= state_->capacity) return std::unexpected(SendError<T>{Kind::Full, std::move(value)});
    state_->queue.push_back(std::move(value));
    state_->not_empty.notify_one();
    return {};
  }
  [[nodiscard]] bool is_closed() const {
    PlainLock lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  void close() {
    // Emptying the member makes a second close a no-op, and the local pointer keeps the mutex
    // alive until the lock is released.
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    PlainLock lock(state->mutex);
    // Only the last sender changes what the receiver waits for: recv must then wake to report
    // Closed.
    if (--state->senders == 0) state->not_empty.notify_all();
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    // Without this check, self-assignment would close the channel and drop its queued messages.
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next message; Closed once every sender is gone and the queue is drained.
  [[nodiscard]] std::expected<T, RecvError> recv(std::stop_token stop = {}) {
    PlainLock lock(state_->mutex);
    const auto ready = [&]() ORVIX_REQUIRES(state_->mutex) { return !state_->queue.empty() || state_->senders == 0; };
    if (!ready()) {
      const this_task::BlockingWait blocking;
      if (!state_->not_empty.wait(lock, stop, ready)) return std::unexpected(RecvError{RecvError::Kind::Cancelled});
    }
    return pop_locked();
  }
  // Like recv, giving up with Empty at `deadline`.
  template <class Clock, class Duration>
  [[nodiscard]] std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline,
                                                       std::stop_token stop = {}) {
    PlainLock lock(state_->mutex);
    const auto ready = [&]() ORVIX_REQUIRES(state_->mutex) { return !state_->queue.empty() || state_->senders == 0; };
    if (!ready()) {
      const this_task::BlockingWait blocking;
      if (!state_->not_empty.wait_until(lock, stop, deadline, ready)) {
        // A message already queued is returned even after the deadline. If the deadline has passed
        // and a stop was requested too, Cancelled is reported.
        return std::unexpected(RecvError{stop.stop_requested() ? RecvError::Kind::Cancelled : RecvError::Kind::Empty});
      }
    }
    return pop_locked();
  }
  [[nodiscard]] std::expected<T, RecvError> try_recv() {
    PlainLock lock(state_->mutex);
    // With no sender left, an empty queue falls through to pop_locked, which reports Closed
    // instead of Empty.
    if (state_->queue.empty() && state_->senders > 0) return std::unexpected(RecvError{RecvError::Kind::Empty});
    return pop_locked();
  }
  [[nodiscard]] size_t len() const {
    PlainLock lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  [[nodiscard]] std::expected<T, RecvError> pop_locked() ORVIX_REQUIRES(state_->mutex) {
    // Callers come here only with a message queued or no sender left, so an empty queue means the
    // channel has ended.
    if (state_->queue.empty()) return std::unexpected(RecvError{RecvError::Kind::Closed});
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    // One removed message frees one place, so one waiting sender is woken.
    state_->not_full.notify_one();
    return value;
  }
  void close() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    // Declared outside the lock's scope so that the messages are destroyed after unlocking. A
    // message's destructor may then use this channel, for instance by dropping a Sender, without
    // deadlocking on the mutex.
    std::deque<T> dropped;
    {
      PlainLock lock(state->mutex);
      state->receiver_gone = true;
      dropped.swap(state->queue);
      // All blocked senders must wake, because each has to return its value with Closed.
      state->not_full.notify_all();
    }
  }
  std::shared_ptr<detail::State<T>> state_;
};

// Bounded channel; `capacity` 0 is taken as 1.
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  // The capacity is the largest size_t, a queue length not reached in practice, so send does not
  // wait and try_send does not report Full.
  return channel<T>(std::numeric_limits<size_t>::max());
}

}  // namespace orvix::platform::mpsc
