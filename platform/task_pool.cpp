#include "platform/task_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace orvix::platform {
namespace detail {
void set_current_thread_name(std::string name);  // this_task.cpp
}

struct TaskPool::State {
  explicit State(TaskPoolOptions o) : options(std::move(o)) {
    if (options.max_threads == 0) options.max_threads = 1;
    if (options.min_threads > options.max_threads) options.min_threads = options.max_threads;
  }

  TaskPoolOptions options;

  std::mutex mutex;
  std::condition_variable work_cv;  // parked workers wait here
  std::condition_variable exit_cv;  // shutdown waits here for workers to leave
  // GUARDED_BY(mutex):
  std::deque<std::shared_ptr<detail::TaskCore>> queue;
  std::unordered_set<detail::TaskCore*> running;
  std::vector<std::thread> threads;   // live workers
  std::vector<std::thread> finished;  // workers that left, to be joined
  size_t live = 0;                    // workers not yet left
  size_t idle = 0;                    // workers waiting for a task (spinning or parked)
  size_t parked = 0;
  bool stopping = false;
  std::thread::id shutdown_caller;

  // Read without the lock by spinning workers.
  std::atomic<size_t> queued{0};

  void start_worker_locked(const std::shared_ptr<State>& self);
  void worker_main(std::shared_ptr<State> self);
  std::shared_ptr<detail::TaskCore> pop_locked() {
    auto task = std::move(queue.front());
    queue.pop_front();
    queued.fetch_sub(1, std::memory_order_relaxed);
    return task;
  }
  void join_finished_locked(std::unique_lock<std::mutex>& lock) {
    auto done = std::move(finished);
    finished.clear();
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
  }
};

void TaskPool::State::start_worker_locked(const std::shared_ptr<State>& self) {
  ++live;
  ++idle;  // counted idle from the start so that the next spawn does not start another
  threads.emplace_back([self] { self->worker_main(self); });
}

void TaskPool::State::worker_main(std::shared_ptr<State> self) {
  (void)self;
  detail::set_current_thread_name(options.name);
  const std::string os_name = options.name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());

  std::unique_lock lock(mutex);
  for (;;) {
    if (!queue.empty()) {
      auto task = pop_locked();
      --idle;
      running.insert(task.get());
      if (stopping) task->request_stop();
      lock.unlock();
      task->run();
      lock.lock();
      running.erase(task.get());
      ++idle;
      lock.unlock();
      task.reset();  // outside the lock: the task's result may own anything
      lock.lock();
      continue;
    }
    if (stopping) break;

    // Spin briefly for the next task before parking.
    lock.unlock();
    const auto spin_until = std::chrono::steady_clock::now() + options.spin;
    while (queued.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < spin_until) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    lock.lock();
    if (!queue.empty() || stopping) continue;

    ++parked;
    const bool woke = work_cv.wait_for(lock, options.keep_alive, [&] { return !queue.empty() || stopping; });
    --parked;
    if (!woke && live > options.min_threads) break;
  }

  // Leave: hand our std::thread to the finished list so that someone joins it.
  --idle;
  --live;
  const auto me = std::this_thread::get_id();
  for (auto it = threads.begin(); it != threads.end(); ++it) {
    if (it->get_id() == me) {
      finished.push_back(std::move(*it));
      threads.erase(it);
      break;
    }
  }
  exit_cv.notify_all();
}

TaskPool::TaskPool(TaskPoolOptions options) : state_(std::make_shared<State>(std::move(options))) {
  std::lock_guard lock(state_->mutex);
  for (size_t i = 0; i < state_->options.min_threads; ++i) state_->start_worker_locked(state_);
}

TaskPool::~TaskPool() { shutdown(); }

const std::string& TaskPool::name() const noexcept { return state_->options.name; }

size_t TaskPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

void TaskPool::submit(std::shared_ptr<detail::TaskCore> task) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.stopping) {
    lock.unlock();
    task->drop_unstarted();
    return;
  }
  s.queue.push_back(std::move(task));
  s.queued.fetch_add(1, std::memory_order_relaxed);
  if (s.queue.size() > s.idle && s.live < s.options.max_threads) {
    if (!s.finished.empty()) s.join_finished_locked(lock);
    if (s.stopping) return;  // shutdown began while joining: it drops the queue
    s.start_worker_locked(state_);
  } else if (s.parked > 0) {
    s.work_cv.notify_one();
  }
}

void TaskPool::shutdown() {
  State& s = *state_;
  std::deque<std::shared_ptr<detail::TaskCore>> dropped;
  std::unique_lock lock(s.mutex);
  if (!s.stopping) {
    s.stopping = true;
    dropped.swap(s.queue);
    s.queued.store(0, std::memory_order_relaxed);
    for (auto* task : s.running) task->request_stop();
  }
  s.work_cv.notify_all();
  lock.unlock();
  for (auto& task : dropped) task->drop_unstarted();
  dropped.clear();
  lock.lock();

  // A worker shutting down its own pool cannot join itself: it leaves once its task returns.
  const auto me = std::this_thread::get_id();
  bool self_is_worker = false;
  for (auto& t : s.threads) self_is_worker |= t.get_id() == me;
  s.exit_cv.wait(lock, [&] { return s.live == (self_is_worker ? 1u : 0u); });
  for (auto& t : s.threads)
    if (t.get_id() == me) t.detach();
  if (self_is_worker) std::erase_if(s.threads, [](const std::thread& t) { return !t.joinable(); });
  s.join_finished_locked(lock);
}

}  // namespace orvix::platform
