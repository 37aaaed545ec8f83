#pragma once
// Elastic pool of named worker threads running blocking tasks.
//
// - Starts `min_threads` workers; when a task arrives and no worker is idle, another is started
//   at once, up to `eager_threads`. Above that the pool grows only when it is stalled: a task
//   has been waiting for `stall` while every worker was busy and none took a task, which is what
//   bodies blocked on locks or service calls look like. It then starts a worker per waiting task,
//   up to `max_threads`, so blocked tasks never starve later ones, while short tasks are served
//   by a few warm workers instead of a thread each. Workers idle for `keep_alive` exit while
//   more than `min_threads` remain.
// - Submitting wakes a parked worker only when no worker is spinning or already waking; a worker
//   that finds more queued work than it takes wakes the next. An idle worker (at most two at a
//   time) spins for `spin` before parking, which keeps the hand-off of a task short.
// - `spawn` captures the caller's tracing context (entered spans, scoped subscriber) and the task
//   runs inside it. Tasks get a std::stop_token (also reachable as this_task::stop_token()).
// - `shutdown` (also the destructor): refuses new tasks, requests a stop of the running ones,
//   drops the queued ones (their handles report Cancelled), and joins every worker. Waits for
//   running tasks to return, so their blocking calls must honour the stop token.
//
// Locks: the pool's state mutex is held only to queue, dequeue and account; no task code and
// no completion callback runs under it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "platform/tasks/task.h"

namespace orvix::platform {

struct TaskPoolOptions {
  std::string name = "orvix-worker";
  size_t min_threads = 1;
  size_t max_threads = 512;
  // Workers started on demand without waiting for a stall; at most max_threads.
  size_t eager_threads = 512;
  std::chrono::microseconds stall{1000};
  std::chrono::milliseconds keep_alive{10'000};
  std::chrono::microseconds spin{50};
};

class TaskPool {
 public:
  explicit TaskPool(TaskPoolOptions options = {});
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // `f` is callable as f(std::stop_token) or f(). After shutdown the handle reports Cancelled.
  template <class F>
  [[nodiscard]] JoinHandle<detail::TaskResult<F>> spawn(F&& f) {
    using R = detail::TaskResult<F>;
    auto task = std::make_shared<detail::Task<R>>(detail::with_stop_token(std::forward<F>(f)));
    submit(task);
    return JoinHandle<R>(std::move(task));
  }

  // Runs `f` on the pool and waits for its result.
  template <class F>
  [[nodiscard]] std::expected<detail::TaskResult<F>, JoinError> block_on(F&& f) {
    return spawn(std::forward<F>(f)).join();
  }

  void shutdown();

  [[nodiscard]] const std::string& name() const noexcept;
  [[nodiscard]] size_t thread_count() const;

  // Queues a task made elsewhere (JoinSet). Completes it as Cancelled after shutdown.
  void submit(std::shared_ptr<detail::TaskCore> task);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvix::platform
