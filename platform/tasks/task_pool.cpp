#include "platform/tasks/task_pool.h"

#include "platform/tasks/thread_hooks.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace orvix::platform {
namespace detail {
void set_current_thread_name(std::string name);  // this_task.cpp
}

namespace {
constexpr size_t kMaxSpinners = 2;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

struct TaskPool::State {
  explicit State(TaskPoolOptions o) : options(std::move(o)) {
    if (options.max_threads == 0) options.max_threads = 1;
    if (options.min_threads > options.max_threads) options.min_threads = options.max_threads;
    options.eager_threads = std::clamp(options.eager_threads, std::max<size_t>(options.min_threads, 1), options.max_threads);
  }

  TaskPoolOptions options;

  std::mutex mutex;
  std::condition_variable work_cv;     // parked workers wait here
  std::condition_variable exit_cv;     // shutdown waits here for workers to leave
  std::condition_variable monitor_cv;  // the stall monitor waits here
  // GUARDED_BY(mutex):
  std::deque<std::shared_ptr<detail::TaskCore>> queue;
  std::unordered_set<detail::TaskCore**> running;  // each worker's current task slot
  std::vector<std::thread> threads;                // live workers
  std::vector<std::thread> finished;               // workers that left, to be joined
  size_t live = 0;                                 // workers not yet left
  size_t idle = 0;                                 // workers waiting for a task (spinning or parked)
  size_t parked = 0;
  size_t spinning = 0;
  size_t waking = 0;  // notified parked workers that have not looked at the queue yet
  bool stopping = false;
  uint64_t taken = 0;           // tasks dequeued so far: a stalled pool takes none
  std::thread monitor;          // started once the pool reaches eager_threads
  bool monitor_parked = false;  // waiting for a stall to begin (not timing one)

  // Read without the lock by spinning workers.
  std::atomic<size_t> queued{0};

  bool start_worker_locked(const std::shared_ptr<State>& self);  // false when no thread could be made
  void worker_main(std::shared_ptr<State> self);
  void monitor_main(const std::shared_ptr<State>& self);
  // Everything busy with tasks waiting: a stall may be starting.
  bool may_stall_locked() const { return !queue.empty() && idle == 0 && live < options.max_threads; }
  std::shared_ptr<detail::TaskCore> pop_locked() {
    auto task = std::move(queue.front());
    queue.pop_front();
    ++taken;
    queued.fetch_sub(1, std::memory_order_relaxed);
    return task;
  }
  // Wakes a parked worker unless one is spinning or already waking: a worker that finds more
  // work than it can take wakes the next, so a burst of submissions costs the submitter at most
  // one wake-up.
  void wake_one_locked() {
    if (spinning == 0 && waking == 0 && parked > waking) {
      ++waking;
      work_cv.notify_one();
    }
  }
  void join_finished_locked(std::unique_lock<std::mutex>& lock) {
    auto done = std::move(finished);
    finished.clear();
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
  }
};

bool TaskPool::State::start_worker_locked(const std::shared_ptr<State>& self) {
  ++live;
  ++idle;  // counted idle from the start so that the next spawn does not start another
  try {
    threads.emplace_back([self] { self->worker_main(self); });
  } catch (const std::system_error&) {
    // Out of threads: the queued work waits for the workers there are.
    --live;
    --idle;
    return false;
  }
  return true;
}

void TaskPool::State::worker_main(std::shared_ptr<State> self) {
  (void)self;  // keeps the state alive for as long as this thread runs
  const ThreadHookScope hooks;
  detail::set_current_thread_name(options.name);
  const std::string os_name = options.name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());

  detail::TaskCore* current = nullptr;         // GUARDED_BY(mutex), what shutdown may stop
  std::shared_ptr<detail::TaskCore> previous;  // finished task, destroyed outside the lock
  constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();
  auto idle_deadline = kNoDeadline;  // when an idle worker above the minimum leaves
  std::unique_lock lock(mutex);
  running.insert(&current);
  for (;;) {
    if (!queue.empty()) {
      idle_deadline = kNoDeadline;
      auto task = pop_locked();
      --idle;
      if (!queue.empty()) wake_one_locked();  // chain: more work than this worker
      if (monitor_parked && may_stall_locked()) monitor_cv.notify_one();
      current = task.get();
      const bool stop_now = stopping;
      lock.unlock();
      if (stop_now) task->request_stop();  // its callbacks may submit: never under the lock
      previous.reset();
      task->run();
      lock.lock();
      current = nullptr;
      ++idle;
      previous = std::move(task);
      continue;
    }
    if (previous) {
      lock.unlock();
      previous.reset();
      lock.lock();
      continue;
    }
    if (stopping) break;
    if (idle_deadline == kNoDeadline) idle_deadline = std::chrono::steady_clock::now() + options.keep_alive;

    // A few workers spin briefly for the next task before parking; the rest park at once.
    if (spinning < kMaxSpinners) {
      ++spinning;
      lock.unlock();
      const auto spin_until = std::chrono::steady_clock::now() + options.spin;
      while (queued.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < spin_until) {
        for (int i = 0; i < 16; ++i) cpu_relax();
      }
      lock.lock();
      --spinning;
      if (!queue.empty() || stopping) continue;
    }

    // Parked. Any wake-up (notified, spurious or timed out) goes back to the top, so that a
    // notification is never swallowed while another worker took the task.
    ++parked;
    const auto status = work_cv.wait_until(lock, idle_deadline);
    --parked;
    if (waking > 0) --waking;
    if (status == std::cv_status::timeout && queue.empty() && !stopping) {
      if (live > options.min_threads) break;
      idle_deadline = std::chrono::steady_clock::now() + options.keep_alive;
    }
  }

  // Leave: hand our std::thread to the finished list so that someone joins it.
  running.erase(&current);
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

void TaskPool::State::monitor_main(const std::shared_ptr<State>& self) {
  const std::string os_name = (options.name + "-mon").substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
  std::unique_lock lock(mutex);
  while (!stopping) {
    if (!may_stall_locked()) {
      monitor_parked = true;
      monitor_cv.wait(lock);
      monitor_parked = false;
      continue;
    }
    const uint64_t seen = taken;
    monitor_cv.wait_for(lock, options.stall);
    if (stopping || !may_stall_locked() || taken != seen) continue;
    // Stalled: a worker for every waiting task.
    if (!finished.empty()) join_finished_locked(lock);
    const size_t wanted = std::min(queue.size(), options.max_threads - live);
    for (size_t i = 0; i < wanted && !stopping; ++i)
      if (!start_worker_locked(self)) break;
  }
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
  if (s.queue.size() > s.idle && s.live < s.options.eager_threads) {
    if (!s.finished.empty()) s.join_finished_locked(lock);
    if (s.stopping) return;  // shutdown began while joining: it drops the queue
    if (!s.start_worker_locked(state_) && s.live == 0) {
      // No worker at all: nothing queued can run.
      auto orphans = std::move(s.queue);
      s.queue.clear();
      s.queued.store(0, std::memory_order_relaxed);
      lock.unlock();
      for (auto& orphan : orphans) orphan->drop_unstarted();
    }
  } else {
    s.wake_one_locked();
    if (s.live >= s.options.eager_threads && s.live < s.options.max_threads) {
      if (!s.monitor.joinable()) {
        try {
          s.monitor = std::thread([&s, self = state_] { s.monitor_main(self); });
        } catch (const std::system_error&) {
          // No monitor: the workers there are serve the queue.
        }
      } else if (s.monitor_parked && s.may_stall_locked()) {
        s.monitor_cv.notify_one();
      }
    }
  }
}

void TaskPool::shutdown() {
  State& s = *state_;
  std::deque<std::shared_ptr<detail::TaskCore>> dropped;
  std::vector<std::stop_source> to_stop;
  std::unique_lock lock(s.mutex);
  if (!s.stopping) {
    s.stopping = true;
    dropped.swap(s.queue);
    s.queued.store(0, std::memory_order_relaxed);
    for (auto* slot : s.running)
      if (*slot != nullptr) to_stop.push_back((*slot)->stop_source());
  }
  s.work_cv.notify_all();
  s.monitor_cv.notify_all();
  std::thread monitor = std::move(s.monitor);
  lock.unlock();
  if (monitor.joinable()) {
    if (monitor.get_id() == std::this_thread::get_id()) {
      monitor.detach();
    } else {
      monitor.join();
    }
  }
  // Stop callbacks run here, after unlocking: one that submits to this pool gets its task dropped.
  for (auto& stop : to_stop) stop.request_stop();
  to_stop.clear();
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
