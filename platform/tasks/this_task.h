#pragma once
// What code running inside a pool task can ask about its task and thread.

#include <stop_token>
#include <string_view>

namespace orvix::platform {
namespace detail {
// How a pool worker thread is told blocked and unblocked (set by the pool on its workers).
struct WorkerPool {
  void (*block)(const void* pool);
  void (*unblock)(const void* pool);
  const void* pool;
};
void set_current_worker_pool(const WorkerPool* pool) noexcept;
}  // namespace detail
}  // namespace orvix::platform

namespace orvix::platform::this_task {

// The running task's stop token; a token that never stops outside a task.
[[nodiscard]] std::stop_token stop_token() noexcept;

// Whether the running task has been asked to stop.
[[nodiscard]] inline bool stop_requested() noexcept { return stop_token().stop_requested(); }

// Full name of the pool thread running this code ("" off the pools). The operating system sees
// it cut to 15 bytes.
[[nodiscard]] std::string_view thread_name() noexcept;

// Marks a wait of a pool task on something it does not drive (a service call, a platform
// wait): while it lasts, the pool counts the worker as blocked and may wake or start another for
// queued work at once instead of after a stall. Does nothing off the pools. Nests: only the
// outermost counts.
class BlockingWait {
 public:
  BlockingWait() noexcept;
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

 private:
  const detail::WorkerPool* pool_;
};

}  // namespace orvix::platform::this_task
