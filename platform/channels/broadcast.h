#pragma once
// Every receiver gets every message sent after it subscribed, from a ring of `capacity`
// messages. A receiver that falls more than `capacity` behind loses the oldest ones: its next
// recv reports Lagged with the number lost, and the one after returns the oldest kept message.
//
//   auto [tx, rx] = broadcast::channel<Event>(64);
//   auto rx2 = tx.subscribe();
//   tx.send(e);           // Err(SendError Closed) when there is no receiver
//
// Senders are copied to add producers; receivers see Closed once every sender is gone and they
// have read what is left. T is copied to each receiver.
//
// Waiting without a thread: `rx.notify_ready(f)` registers `f`, called once on the sending
// thread (outside the channel's lock) by the next send or the last sender's end; it returns
// false, registering nothing, when try_recv would not report Empty now.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/channels/channel_error.h"
#include "platform/tasks/this_task.h"
#include "platform/sync/plain_mutex.h"

namespace orvix::platform::broadcast {

namespace detail {
template <class T>
struct State {
  explicit State(size_t cap) : capacity(cap), ring(cap) {}
  const size_t capacity;
  PlainMutex mutex;
  std::condition_variable_any cv;
  std::vector<std::optional<T>> ring ORVIX_GUARDED_BY(mutex);  // message with sequence s sits at s % capacity
  uint64_t next_seq ORVIX_GUARDED_BY(mutex) = 0;               // sequence of the next message sent
  size_t senders ORVIX_GUARDED_BY(mutex) = 1;
  size_t receivers ORVIX_GUARDED_BY(mutex) = 1;
  std::vector<std::move_only_function<void()>> ready_callbacks ORVIX_GUARDED_BY(mutex);

  // The callbacks to call once the lock is released.
  std::vector<std::move_only_function<void()>> take_ready_callbacks() ORVIX_REQUIRES(mutex) {
    return std::exchange(ready_callbacks, {});
  }

  uint64_t oldest_kept() const ORVIX_REQUIRES(mutex) { return next_seq > capacity ? next_seq - capacity : 0; }
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    PlainLock lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { close(); }

  // Returns the number of receivers the message went to.
  [[nodiscard]] std::expected<size_t, SendError<T>> send(T value) {
    std::vector<std::move_only_function<void()>> ready;
    size_t receivers = 0;
    {
      PlainLock lock(state_->mutex);
      if (state_->receivers == 0) return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
      state_->ring[state_->next_seq % state_->capacity].emplace(std::move(value));
      ++state_->next_seq;
      state_->cv.notify_all();
      receivers = state_->receivers;
      ready = state_->take_ready_callbacks();
    }
    for (auto& f : ready) f();
    return receivers;
  }

  // A new receiver that gets the messages sent from now on.
  [[nodiscard]] Receiver<T> subscribe() const {
    PlainLock lock(state_->mutex);
    ++state_->receivers;
    return Receiver<T>(state_, state_->next_seq);
  }
  [[nodiscard]] size_t receiver_count() const {
    PlainLock lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  void close() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    std::vector<std::move_only_function<void()>> ready;
    {
      PlainLock lock(state->mutex);
      if (--state->senders == 0) {
        state->cv.notify_all();
        ready = state->take_ready_callbacks();
      }
    }
    for (auto& f : ready) f();
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~Receiver() { close(); }

  [[nodiscard]] std::expected<T, RecvError> recv(std::stop_token stop = {}) {
    PlainLock lock(state_->mutex);
    const auto ready = [&]() ORVIX_REQUIRES(state_->mutex) { return next_ < state_->next_seq || state_->senders == 0; };
    if (!ready()) {
      const this_task::BlockingWait blocking;
      if (!state_->cv.wait(lock, stop, ready)) return std::unexpected(RecvError{RecvError::Kind::Cancelled});
    }
    return take_locked();
  }
  [[nodiscard]] std::expected<T, RecvError> try_recv() {
    PlainLock lock(state_->mutex);
    if (next_ >= state_->next_seq && state_->senders > 0) return std::unexpected(RecvError{RecvError::Kind::Empty});
    return take_locked();
  }
  // Calls `ready` once when a message arrives or the channel ends; false (and no call) when
  // either holds already.
  [[nodiscard]] bool notify_ready(std::move_only_function<void()> ready) {
    PlainLock lock(state_->mutex);
    if (next_ < state_->next_seq || state_->senders == 0) return false;
    state_->ready_callbacks.push_back(std::move(ready));
    return true;
  }
  // A new receiver at the tail of the channel (not at this one's position).
  [[nodiscard]] Receiver resubscribe() const {
    PlainLock lock(state_->mutex);
    ++state_->receivers;
    return Receiver(state_, state_->next_seq);
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  Receiver(std::shared_ptr<detail::State<T>> state, uint64_t next) : state_(std::move(state)), next_(next) {}

  std::expected<T, RecvError> take_locked() ORVIX_REQUIRES(state_->mutex) {
    const uint64_t oldest = state_->oldest_kept();
    if (next_ < oldest) {
      const uint64_t skipped = oldest - next_;
      next_ = oldest;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, skipped});
    }
    if (next_ >= state_->next_seq) return std::unexpected(RecvError{RecvError::Kind::Closed});
    T value = *state_->ring[next_ % state_->capacity];
    ++next_;
    return value;
  }
  void close() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    PlainLock lock(state->mutex);
    --state->receivers;
  }

  std::shared_ptr<detail::State<T>> state_;
  uint64_t next_ = 0;  // sequence of the next message for this receiver
};

// `capacity` 0 is taken as 1.
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state, 0)};
}

}  // namespace orvix::platform::broadcast
