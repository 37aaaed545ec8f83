/*
 * Passes one value through a heap-allocated State that both ends share by shared_ptr, so whichever
 * end goes last frees it. Each end marks itself gone under the state's mutex, and the other end
 * reads that mark. The sender wakes the receiver through the condition variable; the receiver
 * never notifies, because a sender does not wait. An end whose state_ is null has been used up or
 * moved from and reports the channel as closed.
 */
#pragma once
// One value from one sender to one receiver.
//
//   auto [tx, rx] = oneshot::channel<int>();
//   tx.send(1);            // Err(SendError Closed) with the value when the receiver is gone
//   auto v = rx.recv();    // Err(RecvError Closed) when the sender went without sending

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/channels/channel_error.h"
#include "platform/tasks/this_task.h"
#include "platform/sync/plain_mutex.h"

namespace orvix::platform::oneshot {

namespace detail {
template <class T>
struct State {
  PlainMutex mutex;
  std::condition_variable_any cv;
  std::optional<T> value ORVIX_GUARDED_BY(mutex);
  // A successful send sets this too, so it means that nothing more will come, not that no value is
  // waiting. Check value first.
  bool sender_gone ORVIX_GUARDED_BY(mutex) = false;
  bool receiver_gone ORVIX_GUARDED_BY(mutex) = false;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Consumes the sender.
  [[nodiscard]] std::expected<void, SendError<T>> send(T value) {
    // Emptying the member first makes a second send find null and hand its value back as Closed.
    // The local pointer is declared before the lock, so the mutex outlives the unlock.
    auto state = std::exchange(state_, nullptr);
    if (!state) return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    PlainLock lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    state->value.emplace(std::move(value));
    state->cv.notify_all();
    return {};
  }
  // Whether the receiver is gone.
  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    PlainLock lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  void close() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    PlainLock lock(state->mutex);
    state->sender_gone = true;
    state->cv.notify_all();
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the value. Once only.
  [[nodiscard]] std::expected<T, RecvError> recv(std::stop_token stop = {}) {
    if (!state_) return std::unexpected(RecvError{RecvError::Kind::Closed});
    PlainLock lock(state_->mutex);
    const auto ready = [&]() ORVIX_REQUIRES(state_->mutex) { return state_->value.has_value() || state_->sender_gone; };
    if (!ready()) {
      // Built only when the call has to wait; a ready value or a closed channel skips it.
      const this_task::BlockingWait blocking;
      // The wait returns the predicate's result, so a value present when the stop is seen is still
      // delivered. On Cancelled state_ is kept, and recv can be called again.
      if (!state_->cv.wait(lock, stop, ready)) return std::unexpected(RecvError{RecvError::Kind::Cancelled});
    }
    return take_locked(lock);
  }
  [[nodiscard]] std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError{RecvError::Kind::Closed});
    PlainLock lock(state_->mutex);
    if (!state_->value && !state_->sender_gone) return std::unexpected(RecvError{RecvError::Kind::Empty});
    return take_locked(lock);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  [[nodiscard]] std::expected<T, RecvError> take_locked(PlainLock& lock) ORVIX_REQUIRES(state_->mutex) {
    if (!state_->value) return std::unexpected(RecvError{RecvError::Kind::Closed});
    T value = std::move(*state_->value);
    state_->value.reset();
    state_->receiver_gone = true;
    // Unlock before the reset, which may free the state and the mutex with it.
    lock.unlock();
    state_.reset();
    return value;
  }
  void close() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    // Declared before the lock, so an unreceived value is destroyed after the mutex is released
    // and T's destructor does not run under it.
    std::optional<T> dropped;
    PlainLock lock(state->mutex);
    state->receiver_gone = true;
    dropped.swap(state->value);
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvix::platform::oneshot
