#pragma once
// A set of tasks on one pool whose results are taken as they finish.
//
// - `spawn` adds a task; with a concurrency limit, tasks beyond it wait in the set (not in the
//   pool) and start as running ones finish, in spawn order.
// - `join_next` blocks for the next finished task (nullopt when the set is empty).
// - `cancel_all` requests a stop of every task; those not started yet finish as Cancelled.
// - The destructor cancels all and waits for them, so tasks may borrow what outlives the set.
// - A set made inside a pool task follows that task's stop: a stop requested of it cancels all,
//   as does a spawn after it, so a waiting owner is never held up by its set.
//
// Lock: the set's mutex guards its queues; no task code runs under it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_set>
#include <vector>

#include "platform/tasks/task_pool.h"
#include "platform/tasks/this_task.h"
#include "platform/sync/plain_mutex.h"

namespace orvix::platform {

template <class T>
class JoinSet {
 public:
  static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

  explicit JoinSet(TaskPool& pool, size_t max_concurrency = kUnlimited) : shared_(std::make_shared<Shared>()) {
    shared_->pool = &pool;
    shared_->limit = max_concurrency == 0 ? 1 : max_concurrency;
    if (owner_.stop_possible()) on_owner_stop_.emplace(owner_, [this] { cancel_all(); });
  }
  ~JoinSet() {
    // A stop callback may spawn into the set: cancel again until cancelling adds no task.
    for (size_t seen = spawned();;) {
      cancel_all();
      const size_t now = spawned();
      if (now == seen) break;
      seen = now;
    }
    while (join_next()) {}
  }
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  // `f` is callable as f(std::stop_token) or f() and returns T.
  template <class F>
  void spawn(F&& f) {
    auto task = detail::make_task(std::forward<F>(f));
    std::weak_ptr<Shared> weak = shared_;
    task->set_on_done([weak, raw = task.get()] {
      if (auto shared = weak.lock()) shared->finish(raw);
    });
    bool start = false;
    {
      PlainLock lock(shared_->mutex);
      ++shared_->spawned;
      shared_->live.push_back(task);
      if (shared_->started.size() < shared_->limit) {
        shared_->started.insert(task.get());
        start = true;
      } else {
        shared_->pending.push_back(task);
      }
    }
    if (start) shared_->pool->submit(std::move(task));
    if (owner_.stop_requested()) cancel_all();
  }

  // The next finished task's result; nullopt when the set has no tasks.
  [[nodiscard]] std::optional<std::expected<T, JoinError>> join_next() {
    PlainLock lock(shared_->mutex);
    const auto ready = [&]() ORVIX_REQUIRES(shared_->mutex) { return !shared_->done.empty() || shared_->live.empty(); };
    if (!ready()) {
      const this_task::BlockingWait blocking;
      shared_->cv.wait(lock.native(), ready);
    }
    if (shared_->done.empty()) return std::nullopt;
    auto task = std::move(shared_->done.front());
    shared_->done.pop_front();
    lock.unlock();
    return task->take_result();
  }

  // Like join_next without waiting: nullopt when no task has finished.
  [[nodiscard]] std::optional<std::expected<T, JoinError>> try_join_next() {
    PlainLock lock(shared_->mutex);
    if (shared_->done.empty()) return std::nullopt;
    auto task = std::move(shared_->done.front());
    shared_->done.pop_front();
    lock.unlock();
    return task->take_result();
  }

  // Stops are requested after unlocking: a stop callback may spawn into this set.
  void cancel_all() {
    std::deque<std::shared_ptr<detail::Task<T>>> unstarted;
    std::vector<std::shared_ptr<detail::Task<T>>> running;
    {
      PlainLock lock(shared_->mutex);
      unstarted.swap(shared_->pending);
      for (auto& t : shared_->live)
        if (shared_->started.contains(t.get())) running.push_back(t);
    }
    for (auto& t : unstarted) t->drop_unstarted();
    for (auto& t : running) t->request_stop();
  }

  // Tasks not yet taken by join_next (running, waiting, or finished).
  [[nodiscard]] size_t size() const {
    PlainLock lock(shared_->mutex);
    return shared_->live.size() + shared_->done.size();
  }
  [[nodiscard]] bool empty() const { return size() == 0; }

 private:
  struct Shared {
    TaskPool* pool = nullptr;  // outlives every task of the set (the set waits for them)
    size_t limit = kUnlimited;
    PlainMutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<detail::Task<T>>> live ORVIX_GUARDED_BY(mutex);    // spawned, not finished
    std::unordered_set<const detail::TaskCore*> started ORVIX_GUARDED_BY(mutex);   // submitted, holding a slot
    std::deque<std::shared_ptr<detail::Task<T>>> pending ORVIX_GUARDED_BY(mutex);  // waiting for a slot
    std::deque<std::shared_ptr<detail::Task<T>>> done ORVIX_GUARDED_BY(mutex);     // finished, not yet joined
    size_t spawned ORVIX_GUARDED_BY(mutex) = 0;                                    // tasks ever spawned

    // On the completing thread: moves the task to `done` and starts the next pending one.
    void finish(const detail::TaskCore* raw) {
      std::shared_ptr<detail::Task<T>> next;
      {
        PlainLock lock(mutex);
        for (auto it = live.begin(); it != live.end(); ++it) {
          if (it->get() == raw) {
            done.push_back(std::move(*it));
            live.erase(it);
            break;
          }
        }
        if (started.erase(raw) != 0 && !pending.empty()) {
          next = std::move(pending.front());
          pending.pop_front();
          started.insert(next.get());
        }
        cv.notify_all();
      }
      if (next) pool->submit(std::move(next));
    }
  };

  [[nodiscard]] size_t spawned() const {
    PlainLock lock(shared_->mutex);
    return shared_->spawned;
  }

  std::shared_ptr<Shared> shared_;
  std::stop_token owner_ = this_task::stop_token();  // of the task that made the set
  std::optional<std::stop_callback<std::function<void()>>> on_owner_stop_;
};

}  // namespace orvix::platform
