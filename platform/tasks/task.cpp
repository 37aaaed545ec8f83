/*
 * Settles each task once: run and drop_unstarted compete for a single claim, and the winner stores
 * a result or an error, then calls complete, which wakes the threads blocked in wait and runs the
 * completion callback last.
 */
#include "platform/tasks/task.h"

#include <exception>
#include <thread>

#include "platform/tasks/this_task.h"

namespace orvix::platform {
namespace detail {

// Defined in this_task.cpp.
void set_current_stop_token(const std::stop_token* token) noexcept;

namespace {
constexpr int kJoinSpins = 2000;
}

void TaskCore::run() {
  // exchange returns the old value: the first caller sees false and goes on, a later one sees true
  // and leaves the result alone.
  if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
  if (stop_.stop_requested()) {
    fail(JoinError::cancelled());
  } else {
    auto entered = context_.enter();
    const std::stop_token token = stop_.get_token();
    set_current_stop_token(&token);
    try {
      invoke(token);
    } catch (const std::exception& e) {
      fail(JoinError::panicked(e.what()));
    } catch (...) {
      fail(JoinError::panicked("unknown exception"));
    }
    // Reached after a throwing body too, as both handlers swallow the exception; the pointer must
    // not outlive the local token.
    set_current_stop_token(nullptr);
  }
  complete();
}

void TaskCore::drop_unstarted() {
  if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
  fail(JoinError::cancelled());
  complete();
}

void TaskCore::complete() {
  // Release the captured spans before waking joiners, so a span ends with its last task.
  context_ = tracing::Context();
  auto on_done = std::move(on_done_);
  // Pairs with the acquire loads in wait: a joiner that sees true also sees the stored result.
  finished_.store(true, std::memory_order_release);
  finished_.notify_all();
  if (on_done) on_done();
}

void TaskCore::wait() const noexcept {
  for (int i = 0; i < kJoinSpins; ++i) {
    if (finished_.load(std::memory_order_acquire)) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  if (finished_.load(std::memory_order_acquire)) return;
  const this_task::BlockingWait blocking;
  while (!finished_.load(std::memory_order_acquire)) finished_.wait(false, std::memory_order_acquire);
}

}  // namespace detail
}  // namespace orvix::platform
