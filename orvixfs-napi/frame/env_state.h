#pragma once
// Per-environment state of the binding (the main thread and each worker thread that loads the
// module has its own), kept as the environment's instance data.
//
// - The class constructors defined for this environment.
// - The binding's task pool: bodies run there. Made on the first call, so an idle module has no
//   thread; its workers leave when idle. A few workers per environment serve short bodies; the
//   pool grows only when bodies block (see TaskPool).
// - The settlement queue: finished calls are put there from any thread, and one thread-safe
//   function call wakes the JavaScript thread for all of them; it settles every call queued
//   by then in one go. The function is referenced only while calls are in flight, so an idle
//   module never keeps the event loop alive.
// - A clean-up hook run at the environment's teardown (worker termination, process exit):
//   refuses new calls, stops running bodies, drops queued ones, joins the workers and releases
//   the thread-safe function. Outcomes that arrive then, or are still queued, are dropped.
//
// Everything here runs on the environment's JavaScript thread, except PendingCall::complete.

#include <node_api.h>

#include <napi.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "orvixfs-napi/frame/outcome.h"
#include "platform/tasks/task_pool.h"

namespace orvixfs_napi {

struct Completion;
class SettlementQueue;

// A call whose promise is not settled yet. `complete` (any thread) queues its outcome for the
// JavaScript thread; one dropped without an outcome rejects its promise.
class PendingCall {
 public:
  PendingCall();
  PendingCall(PendingCall&&) noexcept;
  PendingCall& operator=(PendingCall&&) noexcept;
  ~PendingCall();

  void complete(Outcome outcome) &&;
  [[nodiscard]] bool valid() const noexcept { return completion_ != nullptr; }

 private:
  friend class EnvState;
  PendingCall(std::shared_ptr<SettlementQueue> queue, std::unique_ptr<Completion> completion);
  std::shared_ptr<SettlementQueue> queue_;
  std::unique_ptr<Completion> completion_;
};

class EnvState {
 public:
  // At registration: creates the state of `env` (once per environment).
  static EnvState& init(napi_env env);
  // The state of `env`; FrameError when the module was not registered there.
  static EnvState& of(napi_env env);

  napi_ref file_system_constructor = nullptr;
  napi_ref watcher_constructor = nullptr;
  // The functions that build string lists, readdirWithFileTypes' entries and stat results
  // (results.cpp), made when the module is registered in the environment.
  napi_ref names_factory = nullptr;
  napi_ref dirent_factory = nullptr;
  napi_ref stat_factory = nullptr;

  // Starts `body` on the pool; its outcome settles `deferred` and then `receiver` (a reference
  // of count 1) is released. Takes both; call only while not `closing()`.
  void start(napi_env env, napi_deferred deferred, napi_ref receiver, Body body);
  // The same without a body: the caller completes the call when its outcome is known.
  [[nodiscard]] PendingCall begin(napi_env env, napi_deferred deferred, napi_ref receiver);

  [[nodiscard]] bool closing() const noexcept { return closing_; }

  // Number of calls whose promise is not settled yet.
  [[nodiscard]] size_t in_flight() const noexcept { return in_flight_; }

  ~EnvState();

 private:
  friend class SettlementQueue;
  static void call_js(Napi::Env env, Napi::Function, EnvState* self, void* unused);
  static void cleanup(void* data);
  void settle(napi_env env, Completion& completion);

  using Tsfn = Napi::TypedThreadSafeFunction<EnvState, void, &EnvState::call_js>;
  Tsfn tsfn_;
  std::shared_ptr<SettlementQueue> settlements_;
  // The calls being settled; kept between wake-ups for its capacity.
  std::vector<std::unique_ptr<Completion>> settling_;
  size_t in_flight_ = 0;
  bool closing_ = false;
  std::unique_ptr<orvix::platform::TaskPool> pool_;
};

// Releases a reference taken on a receiver: unref, then delete. A failure is an invariant
// failure that ends the process ("failed to delete napi ref").
void release_napi_ref(napi_env env, napi_ref ref) noexcept;

}  // namespace orvixfs_napi
