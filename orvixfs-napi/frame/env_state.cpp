#include "orvixfs-napi/frame/env_state.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "orvixfs-napi/frame/js_error.h"
#include "platform/sync/plain_mutex.h"
#include "platform/tasks/task_pool.h"

namespace orvixfs_napi {

struct Completion {
  napi_deferred deferred = nullptr;
  napi_ref receiver = nullptr;
  Outcome outcome;
};

// Finished calls waiting for the JavaScript thread. The first one queued after a drain wakes
// the thread; the others ride along.
class SettlementQueue {
 public:
  explicit SettlementQueue(EnvState::Tsfn tsfn) : tsfn_(tsfn) {}

  void post(std::unique_ptr<Completion> completion) {
    orvix::platform::PlainLock lock(mutex_);
    if (closed_) return;  // teardown: nobody settles any more (the completion goes after the lock)
    ready_.push_back(std::move(completion));
    if (!woken_) woken_ = tsfn_.NonBlockingCall(nullptr) == napi_ok;
  }

  // Swaps the queued calls into `out` (empty), so that both vectors keep their capacity.
  void take(std::vector<std::unique_ptr<Completion>>& out) {
    orvix::platform::PlainLock lock(mutex_);
    woken_ = false;
    ready_.swap(out);
  }

  // Before the thread-safe function goes: nothing is posted through it after this.
  void close() {
    std::vector<std::unique_ptr<Completion>> dropped;
    orvix::platform::PlainLock lock(mutex_);
    closed_ = true;
    dropped.swap(ready_);
  }

 private:
  orvix::platform::PlainMutex mutex_;
  EnvState::Tsfn tsfn_;
  std::vector<std::unique_ptr<Completion>> ready_ ORVIX_GUARDED_BY(mutex_);
  bool woken_ ORVIX_GUARDED_BY(mutex_) = false;  // a wake-up of the JavaScript thread is on its way
  bool closed_ ORVIX_GUARDED_BY(mutex_) = false;
};

PendingCall::PendingCall(std::shared_ptr<SettlementQueue> queue, std::unique_ptr<Completion> completion)
    : queue_(std::move(queue)), completion_(std::move(completion)) {}
PendingCall::PendingCall() = default;
PendingCall::PendingCall(PendingCall&&) noexcept = default;
PendingCall& PendingCall::operator=(PendingCall&& other) noexcept {
  if (this != &other) {
    PendingCall dropped(std::move(*this));
    queue_ = std::move(other.queue_);
    completion_ = std::move(other.completion_);
  }
  return *this;
}

PendingCall::~PendingCall() {
  if (completion_) {
    std::move(*this).complete(
        std::unexpected(MethodError{"the call ended without an outcome", napi_generic_failure, std::nullopt}));
  }
}

void PendingCall::complete(Outcome outcome) && {
  auto completion = std::move(completion_);
  auto queue = std::move(queue_);
  if (!completion) return;
  completion->outcome = std::move(outcome);
  queue->post(std::move(completion));
}

namespace {

// The binding's pool: a few workers started on demand serve the short bodies; bodies that
// block (service calls) make it grow once it stalls. No thread while idle.
orvix::platform::TaskPoolOptions pool_options() {
  orvix::platform::TaskPoolOptions options;
  options.name = "orvix-napi";
  options.min_threads = 0;
  options.eager_threads = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
  options.max_threads = 512;
  options.stall = std::chrono::microseconds(2000);
  options.keep_alive = std::chrono::milliseconds(2000);
  return options;
}

Outcome run_body(Body& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(MethodError{e.what(), napi_generic_failure, std::nullopt});
  } catch (...) {
    return std::unexpected(MethodError{"Panic in async function", napi_generic_failure, std::nullopt});
  }
}

void delete_state(napi_env, void* data, void*) { delete static_cast<EnvState*>(data); }

}  // namespace

void release_napi_ref(napi_env env, napi_ref ref) noexcept {
  if (ref == nullptr) return;
  uint32_t count = 0;
  if (napi_reference_unref(env, ref, &count) != napi_ok || napi_delete_reference(env, ref) != napi_ok) {
    napi_fatal_error("orvixfs_napi::release_napi_ref", NAPI_AUTO_LENGTH, "failed to delete napi ref", NAPI_AUTO_LENGTH);
  }
}

EnvState& EnvState::init(napi_env env) {
  void* existing = nullptr;
  if (napi_get_instance_data(env, &existing) == napi_ok && existing) return *static_cast<EnvState*>(existing);
  auto state = std::make_unique<EnvState>();
  state->tsfn_ = Tsfn::New(env, "napi_resolve_deferred", 0, 1, state.get());
  state->tsfn_.Unref(env);
  state->settlements_ = std::make_shared<SettlementQueue>(state->tsfn_);
  // Registered after the thread-safe function, so it runs before that function's own clean-up.
  check(napi_add_env_cleanup_hook(env, &EnvState::cleanup, state.get()), "Failed to add the environment clean-up hook");
  EnvState* raw = state.release();
  check(napi_set_instance_data(env, raw, &delete_state, nullptr), "Failed to store the binding's environment state");
  return *raw;
}

EnvState& EnvState::of(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr) {
    throw FrameError(napi_generic_failure, "the module is not registered in this environment");
  }
  return *static_cast<EnvState*>(data);
}

EnvState::~EnvState() = default;

PendingCall EnvState::begin(napi_env env, napi_deferred deferred, napi_ref receiver) {
  if (in_flight_++ == 0) tsfn_.Ref(env);
  auto completion = std::make_unique<Completion>();
  completion->deferred = deferred;
  completion->receiver = receiver;
  return PendingCall(settlements_, std::move(completion));
}

void EnvState::start(napi_env env, napi_deferred deferred, napi_ref receiver, Body body) {
  if (!pool_) pool_ = std::make_unique<orvix::platform::TaskPool>(pool_options());
  // The task owns the body and the call. If the pool drops the task (teardown), both go with it.
  auto task = pool_->spawn([body = std::move(body), call = begin(env, deferred, receiver)]() mutable {
    Outcome outcome = run_body(body);
    body = nullptr;  // the body's captures are released here, off the JavaScript thread
    std::move(call).complete(std::move(outcome));
  });
  (void)task;  // detached: the outcome comes back through the settlement queue
}

void EnvState::call_js(Napi::Env env, Napi::Function, EnvState* self, void*) {
  if (env == nullptr || self == nullptr) return;  // teardown: the environment can settle nothing
  auto& taken = self->settling_;
  taken.clear();  // holds something only when a settlement threw
  self->settlements_->take(taken);
  for (auto& completion : taken) {
    --self->in_flight_;
    napi_handle_scope scope = nullptr;
    const bool scoped = napi_open_handle_scope(env, &scope) == napi_ok;
    self->settle(env, *completion);
    if (scoped) napi_close_handle_scope(env, scope);
  }
  taken.clear();
  if (self->in_flight_ == 0 && !self->closing_) self->tsfn_.Unref(env);
}

void EnvState::settle(napi_env env, Completion& completion) {
  napi_ref receiver = std::exchange(completion.receiver, nullptr);
  napi_value rejection = nullptr;
  if (completion.outcome) {
    try {
      napi_value value = (*completion.outcome)(env);
      if (napi_resolve_deferred(env, completion.deferred, value) != napi_ok) {
        rejection = make_plain_error(env, napi_generic_failure, "Resolve deferred value failed");
      }
    } catch (const FrameError& e) {
      rejection = frame_error_value(env, e);
    }
  } else {
    try {
      rejection = to_classed_js_error(env, completion.outcome.error());
    } catch (const FrameError& e) {
      rejection = frame_error_value(env, e);
    }
  }
  if (rejection) napi_reject_deferred(env, completion.deferred, rejection);
  release_napi_ref(env, receiver);
}

void EnvState::cleanup(void* data) {
  auto* self = static_cast<EnvState*>(data);
  self->closing_ = true;
  // Stops running bodies (their stop tokens), drops queued ones and joins every worker.
  if (self->pool_) self->pool_->shutdown();
  // Outcomes still queued, or arriving later, are dropped.
  self->settlements_->close();
  self->tsfn_.Abort();
}

}  // namespace orvixfs_napi
