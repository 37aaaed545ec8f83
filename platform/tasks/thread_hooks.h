#pragma once
// Process-wide hooks run at the start and at the end of every thread this layer starts (the
// task pools' workers). The crash reporter uses them to give each of our threads its own
// alternate signal stack. Set once, before the first thread is started; later calls are ignored.

namespace orvix::platform {

struct ThreadHooks {
  void (*on_start)() = nullptr;  // first thing on the new thread
  void (*on_exit)() = nullptr;   // last thing before the thread returns
};

// True when the hooks were installed by this call.
bool set_thread_hooks(ThreadHooks hooks) noexcept;

// Runs the start hook now and the exit hook when it goes out of scope.
class ThreadHookScope {
 public:
  ThreadHookScope() noexcept;
  ~ThreadHookScope();
  ThreadHookScope(const ThreadHookScope&) = delete;
  ThreadHookScope& operator=(const ThreadHookScope&) = delete;

 private:
  void (*on_exit_)() = nullptr;
};

}  // namespace orvix::platform
