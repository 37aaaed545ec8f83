#pragma once
// Elastic pool of named worker threads running blocking tasks.
//
// - Starts `min_threads` workers. Queued work gets one more worker awake (the last parked, else a
//   new one) only while none is spinning or on its way and fewer than `eager_threads` are awake
//   and not blocked; in pools that grow on stalls (`eager_threads` < `max_threads`), also only
//   while no worker is running a task on a CPU or more than eight tasks wait per such worker, so
//   short tasks are served by the workers already awake. A worker that takes a task and leaves
//   work queued applies the same rule for the next.
// - A task inside a this_task::BlockingWait (service calls, the platform's waits) counts as
//   blocked: entering one wakes or starts another worker for queued work at once.
// - Beyond that the pool grows only when it is stalled: tasks have been waiting for `stall` with
//   no worker on its way and none taken, which is what bodies blocked elsewhere look like. It
//   then wakes or starts a worker per waiting task, up to `max_threads`.
// - Parked workers are woken last parked first; workers idle for `keep_alive` exit while more
//   than `min_threads` remain. An idle worker (at most two at a time) spins for `spin` before
//   parking, which keeps the hand-off of a task short.
// - `spawn` captures the caller's tracing context (entered spans, scoped subscriber) and the task
//   runs inside it. Tasks get a std::stop_token (also reachable as this_task::stop_token()).
// - `shutdown` (also the destructor): refuses new tasks, requests a stop of the running ones,
//   drops the queued ones (their handles report Cancelled), and joins every worker. Waits for
//   running tasks to return, so their blocking calls must honour the stop token.
//
// Locks: the pool's state mutex is held only to queue, dequeue and account; no task code and
// no completion callback runs under it, and nothing else is locked under it. A BlockingWait
// takes it, possibly under a primitive's own lock.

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
    auto task = detail::make_task(std::forward<F>(f));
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
