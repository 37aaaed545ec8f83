#pragma once
// Per-environment state of the binding (the main thread and each worker thread that loads the
// module has its own), kept as the environment's instance data.
//
// - The class constructors defined for this environment.
// - The binding's task pool: bodies run there. Made on the first call, so an idle module has no
//   thread; its workers leave when idle.
// - One thread-safe function that carries every body's outcome back to the JavaScript thread,
//   where the promise is settled. It is referenced only while calls are in flight, so an idle
//   module never keeps the event loop alive.
// - A clean-up hook run at the environment's teardown (worker termination, process exit):
//   refuses new calls, stops running bodies, drops queued ones, joins the workers and releases
//   the thread-safe function. Outcomes still queued then are dropped.
//
// Everything here runs on the environment's JavaScript thread, except `post`, which the pool's
// workers call.

#include <node_api.h>

#include <napi.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>

#include "orvixfs-napi/frame/outcome.h"

namespace orvix::platform {
class TaskPool;
}

namespace orvixfs_napi {

class EnvState {
 public:
  // At registration: creates the state of `env` (once per environment).
  static EnvState& init(napi_env env);
  // The state of `env`; FrameError when the module was not registered there.
  static EnvState& of(napi_env env);

  napi_ref file_system_constructor = nullptr;
  napi_ref watcher_constructor = nullptr;

  // Starts `body` on the pool; its outcome settles `deferred` and then `receiver` (a reference
  // of count 1) is released. Takes both; call only while not `closing()`.
  void start(napi_env env, napi_deferred deferred, napi_ref receiver, Body body);

  [[nodiscard]] bool closing() const noexcept { return closing_; }

  // Number of calls whose promise is not settled yet.
  [[nodiscard]] size_t in_flight() const noexcept { return in_flight_; }

  ~EnvState();

 private:
  struct Completion;
  static void call_js(Napi::Env env, Napi::Function, EnvState* self, Completion* completion);
  static void cleanup(void* data);
  void settle(napi_env env, Completion& completion);

  using Tsfn = Napi::TypedThreadSafeFunction<EnvState, Completion, &EnvState::call_js>;
  Tsfn tsfn_;
  size_t in_flight_ = 0;
  bool closing_ = false;
  std::unique_ptr<orvix::platform::TaskPool> pool_;
};

// Releases a reference taken on a receiver: unref, then delete. A failure is an invariant
// failure that ends the process ("failed to delete napi ref").
void release_napi_ref(napi_env env, napi_ref ref) noexcept;

}  // namespace orvixfs_napi
