#include "platform/tasks/this_task.h"

#include <string>

namespace orvix::platform {
namespace detail {

namespace {
thread_local const std::stop_token* current_stop_token = nullptr;
thread_local std::string current_thread_name;
thread_local const WorkerPool* current_worker_pool = nullptr;
thread_local unsigned blocking_depth = 0;  // BlockingWaits open on this thread
}  // namespace

void set_current_stop_token(const std::stop_token* token) noexcept { current_stop_token = token; }
void set_current_thread_name(std::string name) { current_thread_name = std::move(name); }
void set_current_worker_pool(const WorkerPool* pool) noexcept { current_worker_pool = pool; }

}  // namespace detail

namespace this_task {

std::stop_token stop_token() noexcept { return detail::current_stop_token ? *detail::current_stop_token : std::stop_token{}; }

std::string_view thread_name() noexcept { return detail::current_thread_name; }

// Only the outermost wait of a thread counts it blocked: the pool counts workers, not waits.
BlockingWait::BlockingWait() noexcept : pool_(detail::blocking_depth++ == 0 ? detail::current_worker_pool : nullptr) {
  if (pool_ != nullptr) pool_->block(pool_->pool);
}

BlockingWait::~BlockingWait() {
  if (pool_ != nullptr) pool_->unblock(pool_->pool);
  --detail::blocking_depth;
}

}  // namespace this_task
}  // namespace orvix::platform
