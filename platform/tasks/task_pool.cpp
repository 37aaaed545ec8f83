#include "platform/tasks/task_pool.h"

#include "platform/tasks/this_task.h"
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

#include "platform/sync/plain_mutex.h"

namespace orvix::platform {
namespace detail {
void set_current_thread_name(std::string name);  // this_task.cpp
}

namespace {
constexpr size_t kMaxSpinners = 2;
// Another worker is woken for queued work only while more than this many tasks wait per worker
// running on a CPU: short tasks are served by the workers already awake.
constexpr size_t kQueuedPerBusyWorker = 8;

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

  // A parked worker's own wake-up. Parked workers are woken last parked first, so that a burst
  // of work reuses the workers that ran last and the ones beyond what the load needs stay parked
  // until their keep-alive ends (a condition variable shared by all would rotate through every
  // worker and keep all of them alive).
  struct Parker {
    std::condition_variable cv;
    bool notified = false;  // under State::mutex
  };

  PlainMutex mutex;
  std::condition_variable exit_cv;     // shutdown waits here for workers to leave
  std::condition_variable monitor_cv;  // the stall monitor waits here
  std::deque<std::shared_ptr<detail::TaskCore>> queue ORVIX_GUARDED_BY(mutex);
  std::unordered_set<detail::TaskCore**> running ORVIX_GUARDED_BY(mutex);  // each worker's current task slot
  std::vector<std::thread> threads ORVIX_GUARDED_BY(mutex);                // live workers
  std::vector<std::thread> finished ORVIX_GUARDED_BY(mutex);               // workers that left, to be joined
  size_t live ORVIX_GUARDED_BY(mutex) = 0;                                 // workers not yet left
  size_t idle ORVIX_GUARDED_BY(mutex) = 0;                                 // workers waiting for a task (spinning or parked)
  std::vector<Parker*> parked ORVIX_GUARDED_BY(mutex);                     // the last parked on top
  size_t spinning ORVIX_GUARDED_BY(mutex) = 0;
  size_t waking ORVIX_GUARDED_BY(mutex) = 0;   // started or notified workers that have not looked at the queue yet
  size_t blocked ORVIX_GUARDED_BY(mutex) = 0;  // workers running a task that waits in a BlockingWait
  bool stopping ORVIX_GUARDED_BY(mutex) = false;
  uint64_t taken ORVIX_GUARDED_BY(mutex) = 0;           // tasks dequeued so far: a stalled pool takes none
  std::thread monitor ORVIX_GUARDED_BY(mutex);          // started once the pool reaches eager_threads
  bool monitor_parked ORVIX_GUARDED_BY(mutex) = false;  // waiting for a stall to begin (not timing one)

  // Read without the lock by spinning workers.
  std::atomic<size_t> queued{0};

  bool start_worker_locked(const std::shared_ptr<State>& self) ORVIX_REQUIRES(mutex);  // false when no thread could be made
  void worker_main(std::shared_ptr<State> self);
  void monitor_main(const std::shared_ptr<State>& self);
  // Everything busy with tasks waiting: a stall may be starting.
  // Workers not parked: running a task, spinning, starting or woken.
  size_t awake_locked() const ORVIX_REQUIRES(mutex) { return live - parked.size(); }
  // Pools with fewer eager workers than their maximum grow on stalls, watched by the monitor.
  bool grows_on_stall() const { return options.eager_threads < options.max_threads; }
  // Whether queued work wants one more worker awake: none is spinning or on its way, fewer than
  // `eager_threads` are awake and not blocked, and either no worker is on a CPU with a task or
  // the queue is longer than those can take soon.
  bool wants_worker_locked() const ORVIX_REQUIRES(mutex) {
    if (queue.empty() || spinning != 0 || waking != 0) return false;
    if (awake_locked() - blocked >= options.eager_threads) return false;
    if (!grows_on_stall()) return true;  // no stall monitor: a worker for every waiting task
    const size_t busy = live - idle - blocked;
    return busy == 0 || queue.size() > busy * kQueuedPerBusyWorker;
  }
  // One more worker awake: the last parked, else a new one; false when neither could be had.
  bool add_worker_locked(const std::shared_ptr<State>& self) ORVIX_REQUIRES(mutex) {
    if (!parked.empty()) {
      unpark_top_locked();
      return true;
    }
    return live < options.max_threads && start_worker_locked(self);
  }
  // Starts or wakes the stall monitor when a stall may be starting (pools that grow on stalls).
  void watch_for_stall_locked(const std::shared_ptr<State>& self) ORVIX_REQUIRES(mutex) {
    if (!grows_on_stall() || !may_stall_locked()) return;
    if (!monitor.joinable()) {
      try {
        monitor = std::thread([this, self] { monitor_main(self); });
      } catch (const std::system_error&) {
        // No monitor: the workers there are serve the queue.
      }
    } else if (monitor_parked) {
      monitor_cv.notify_one();
    }
  }
  void block(const std::shared_ptr<State>& self);
  void unblock();
  // Tasks wait, no awake worker is about to take one, and the pool could serve them with a
  // parked worker or a new one: a stall may be starting.
  bool may_stall_locked() const ORVIX_REQUIRES(mutex) {
    return !queue.empty() && idle == parked.size() && (!parked.empty() || live < options.max_threads);
  }
  std::shared_ptr<detail::TaskCore> pop_locked() ORVIX_REQUIRES(mutex) {
    auto task = std::move(queue.front());
    queue.pop_front();
    ++taken;
    queued.fetch_sub(1, std::memory_order_relaxed);
    return task;
  }
  void unpark_top_locked() ORVIX_REQUIRES(mutex) {
    Parker* top = parked.back();
    parked.pop_back();
    top->notified = true;
    ++waking;
    // Under the lock: the parked worker cannot leave (and take its Parker with it) before it
    // has seen `notified`, which it reads under the lock.
    top->cv.notify_one();
  }
  // Gives the mutex up around the joins through the caller's guard, which the analysis does not
  // follow; the callers' side is checked.
  void join_finished_locked(PlainLock& lock) ORVIX_REQUIRES(mutex) ORVIX_NO_THREAD_SAFETY_ANALYSIS {
    auto done = std::move(finished);
    finished.clear();
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
  }
};

bool TaskPool::State::start_worker_locked(const std::shared_ptr<State>& self) {
  ++live;
  ++idle;  // counted idle and on its way from the start, so that the next spawn does not start another
  ++waking;
  try {
    threads.emplace_back([self] { self->worker_main(self); });
  } catch (const std::system_error&) {
    // Out of threads: the queued work waits for the workers there are.
    --live;
    --idle;
    --waking;
    return false;
  }
  return true;
}

void TaskPool::State::block(const std::shared_ptr<State>& self) {
  PlainLock lock(mutex);
  ++blocked;
  if (wants_worker_locked()) (void)add_worker_locked(self);
  watch_for_stall_locked(self);
}

void TaskPool::State::unblock() {
  PlainLock lock(mutex);
  --blocked;
}

void TaskPool::State::worker_main(std::shared_ptr<State> self) {
  (void)self;  // keeps the state alive for as long as this thread runs
  const ThreadHookScope hooks;
  detail::set_current_thread_name(options.name);
  const std::string os_name = options.name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());

  Parker parker;
  detail::TaskCore* current = nullptr;         // GUARDED_BY(mutex), what shutdown may stop
  std::shared_ptr<detail::TaskCore> previous;  // finished task, destroyed outside the lock
  constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();
  auto idle_deadline = kNoDeadline;  // when an idle worker above the minimum leaves
  const detail::WorkerPool pool_of_thread{
      [](const void* pool) {
        const auto& state = *static_cast<const std::shared_ptr<State>*>(pool);
        state->block(state);
      },
      [](const void* pool) { (*static_cast<const std::shared_ptr<State>*>(pool))->unblock(); },
      &self,
  };
  detail::set_current_worker_pool(&pool_of_thread);
  PlainLock lock(mutex);
  --waking;  // started: counted on its way until here
  running.insert(&current);
  for (;;) {
    if (!queue.empty()) {
      idle_deadline = kNoDeadline;
      auto task = pop_locked();
      --idle;
      if (wants_worker_locked()) (void)add_worker_locked(self);  // chain: more work than the awake workers take
      watch_for_stall_locked(self);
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

    // Parked until notified, stopped or out of keep-alive; then back to the top, so that a
    // notification is never swallowed while another worker took the task.
    parker.notified = false;
    parked.push_back(&parker);
    const bool woken =
        parker.cv.wait_until(lock.native(), idle_deadline, [&]() ORVIX_REQUIRES(mutex) { return parker.notified || stopping; });
    if (parker.notified) {
      --waking;
    } else {
      std::erase(parked, &parker);
    }
    if (!woken && queue.empty() && !stopping) {
      if (live > options.min_threads) break;
      idle_deadline = std::chrono::steady_clock::now() + options.keep_alive;
    }
  }

  detail::set_current_worker_pool(nullptr);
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
  PlainLock lock(mutex);
  while (!stopping) {
    if (!may_stall_locked()) {
      monitor_parked = true;
      monitor_cv.wait(lock.native());
      monitor_parked = false;
      continue;
    }
    const uint64_t seen = taken;
    monitor_cv.wait_for(lock.native(), options.stall);
    if (stopping || !may_stall_locked() || taken != seen) continue;
    // Stalled: a worker for every waiting task, parked ones first.
    size_t wanted = queue.size();
    for (; wanted > 0 && !parked.empty(); --wanted) unpark_top_locked();
    if (wanted == 0) continue;
    if (!finished.empty()) join_finished_locked(lock);
    wanted = std::min(wanted, options.max_threads - live);
    for (size_t i = 0; i < wanted && !stopping; ++i)
      if (!start_worker_locked(self)) break;
  }
}

TaskPool::TaskPool(TaskPoolOptions options) : state_(std::make_shared<State>(std::move(options))) {
  PlainLock lock(state_->mutex);
  for (size_t i = 0; i < state_->options.min_threads; ++i) state_->start_worker_locked(state_);
}

TaskPool::~TaskPool() { shutdown(); }

const std::string& TaskPool::name() const noexcept { return state_->options.name; }

size_t TaskPool::thread_count() const {
  PlainLock lock(state_->mutex);
  return state_->live;
}

void TaskPool::submit(std::shared_ptr<detail::TaskCore> task) {
  State& s = *state_;
  PlainLock lock(s.mutex);
  if (s.stopping) {
    lock.unlock();
    task->drop_unstarted();
    return;
  }
  s.queue.push_back(std::move(task));
  s.queued.fetch_add(1, std::memory_order_relaxed);
  if (s.wants_worker_locked()) {
    if (s.parked.empty() && !s.finished.empty()) {
      s.join_finished_locked(lock);
      if (s.stopping) return;  // shutdown began while joining: it drops the queue
    }
    if (!s.add_worker_locked(state_) && s.live == 0) {
      // No worker at all: nothing queued can run.
      auto orphans = std::move(s.queue);
      s.queue.clear();
      s.queued.store(0, std::memory_order_relaxed);
      lock.unlock();
      for (auto& orphan : orphans) orphan->drop_unstarted();
      return;
    }
  }
  s.watch_for_stall_locked(state_);
}

void TaskPool::shutdown() {
  State& s = *state_;
  std::deque<std::shared_ptr<detail::TaskCore>> dropped;
  std::vector<std::stop_source> to_stop;
  PlainLock lock(s.mutex);
  if (!s.stopping) {
    s.stopping = true;
    dropped.swap(s.queue);
    s.queued.store(0, std::memory_order_relaxed);
    for (auto* slot : s.running)
      if (*slot != nullptr) to_stop.push_back((*slot)->stop_source());
  }
  for (auto* parker : s.parked) parker->cv.notify_one();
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
  s.exit_cv.wait(lock.native(), [&]() ORVIX_REQUIRES(s.mutex) { return s.live == (self_is_worker ? 1u : 0u); });
  for (auto& t : s.threads)
    if (t.get_id() == me) t.detach();
  if (self_is_worker) std::erase_if(s.threads, [](const std::thread& t) { return !t.joinable(); });
  s.join_finished_locked(lock);
}

}  // namespace orvix::platform
