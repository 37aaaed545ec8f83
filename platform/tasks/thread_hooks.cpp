#include "platform/tasks/thread_hooks.h"

#include <atomic>

namespace orvix::platform {
namespace {
std::atomic<bool> claimed{false};
std::atomic<void (*)()> start_hook{nullptr};
std::atomic<void (*)()> exit_hook{nullptr};
}  // namespace

bool set_thread_hooks(ThreadHooks hooks) noexcept {
  if (claimed.exchange(true)) return false;
  exit_hook.store(hooks.on_exit, std::memory_order_release);
  start_hook.store(hooks.on_start, std::memory_order_release);
  return true;
}

ThreadHookScope::ThreadHookScope() noexcept {
  // The exit hook is stored before the start hook, so seeing the start hook means seeing it;
  // a thread that ran no start hook runs no exit hook.
  if (void (*on_start)() = start_hook.load(std::memory_order_acquire)) {
    on_exit_ = exit_hook.load(std::memory_order_acquire);
    on_start();
  }
}

ThreadHookScope::~ThreadHookScope() {
  if (on_exit_) on_exit_();
}

}  // namespace orvix::platform
