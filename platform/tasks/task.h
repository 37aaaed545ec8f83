#pragma once
// A task's shared state and its JoinHandle.
//
// Lifecycle: Queued -> Running -> Finished, or Queued -> Finished (cancelled before it ran, or
// dropped by a pool shutdown; the result is then JoinError Cancelled). Cancelling a running
// task only requests a stop through its std::stop_token: the body decides what to return.
// Dropping a JoinHandle detaches the task; it runs on.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "platform/tasks/join_error.h"
#include "platform/tracing.h"

namespace orvix::platform {

namespace detail {

class TaskCore {
 public:
  TaskCore() : context_(tracing::Context::capture()) {}
  virtual ~TaskCore() = default;
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  // On a worker: runs the body inside the captured tracing context, unless a stop was
  // requested before it started. Then completes.
  void run();
  // Completes an unstarted task with Cancelled (queue dropped).
  void drop_unstarted();

  void request_stop() noexcept { stop_.request_stop(); }
  // A handle on the stop state that outlives the task, so a stop can be requested (and its
  // callbacks run) after the lock that found the task is released.
  [[nodiscard]] std::stop_source stop_source() const noexcept { return stop_; }
  [[nodiscard]] std::stop_token stop_token() const noexcept { return stop_.get_token(); }
  [[nodiscard]] bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  // Spins briefly, then parks until finished.
  void wait() const noexcept;

  // Called once on the completing thread after the result is set; set before submission.
  void set_on_done(std::function<void()> on_done) { on_done_ = std::move(on_done); }

 protected:
  virtual void invoke(std::stop_token stop) = 0;  // runs the body, stores its result
  virtual void fail(JoinError error) = 0;         // stores an error result

 private:
  void complete();

  std::stop_source stop_;
  tracing::Context context_;
  std::atomic<bool> claimed_{false};  // run or dropped: exactly one of them completes
  std::atomic<bool> finished_{false};
  std::function<void()> on_done_;
};

template <class R>
class Task : public TaskCore {
 public:
  // Finished only.
  [[nodiscard]] std::expected<R, JoinError> take_result() { return std::move(*result_); }

 protected:
  std::optional<std::expected<R, JoinError>> result_;
};

// A task and its body in one allocation.
template <class R, class F>
class TaskOf final : public Task<R> {
 public:
  explicit TaskOf(F&& f) : body_(std::move(f)) {}

 protected:
  void invoke(std::stop_token stop) override {
    // Out of the task first: the captures go when the call returns, on this thread.
    F body = std::move(*body_);
    body_.reset();
    if constexpr (std::is_void_v<R>) {
      body(std::move(stop));
      this->result_.emplace();
    } else {
      this->result_.emplace(body(std::move(stop)));
    }
  }
  void fail(JoinError error) override {
    body_.reset();
    this->result_.emplace(std::unexpected(std::move(error)));
  }

 private:
  std::optional<F> body_;
};

// Adapts a callable taking a stop token or nothing to R(std::stop_token).
template <class F>
auto with_stop_token(F&& f) {
  if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
    return std::forward<F>(f);
  } else {
    return [g = std::forward<F>(f)](std::stop_token) mutable { return g(); };
  }
}

template <class F>
using TaskResult = std::invoke_result_t<decltype(with_stop_token(std::declval<F>()))&, std::stop_token>;

template <class F>
std::shared_ptr<Task<TaskResult<F>>> make_task(F&& f) {
  auto body = with_stop_token(std::forward<F>(f));
  return std::make_shared<TaskOf<TaskResult<F>, decltype(body)>>(std::move(body));
}

}  // namespace detail

template <class R>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Waits for the task and takes its result. Once only.
  [[nodiscard]] std::expected<R, JoinError> join() {
    task_->wait();
    auto result = task_->take_result();
    task_.reset();
    return result;
  }
  // Requests the task's stop; a task that has not started yet will not run.
  void cancel() const noexcept {
    if (task_) task_->request_stop();
  }
  [[nodiscard]] bool is_finished() const noexcept { return task_ && task_->finished(); }
  [[nodiscard]] bool valid() const noexcept { return task_ != nullptr; }
  [[nodiscard]] std::stop_token stop_token() const noexcept { return task_ ? task_->stop_token() : std::stop_token{}; }
  // Releases the handle; the task runs on.
  void detach() noexcept { task_.reset(); }

 private:
  friend class TaskPool;
  template <class>
  friend class JoinSet;
  explicit JoinHandle(std::shared_ptr<detail::Task<R>> task) : task_(std::move(task)) {}
  std::shared_ptr<detail::Task<R>> task_;
};

}  // namespace orvix::platform
