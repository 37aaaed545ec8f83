#include "orvixfs-napi/frame/env_state.h"

#include <exception>

#include "orvixfs-napi/frame/js_error.h"
#include "platform/task_pool.h"

namespace orvixfs_napi {

struct EnvState::Completion {
  napi_deferred deferred = nullptr;
  napi_ref receiver = nullptr;
  Outcome outcome;
};

namespace {

// The binding's pool: elastic, so a body waiting on the service never holds up another; no
// thread while idle.
orvix::platform::TaskPoolOptions pool_options() {
  orvix::platform::TaskPoolOptions options;
  options.name = "orvix-napi";
  options.min_threads = 0;
  options.max_threads = 512;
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

void EnvState::start(napi_env env, napi_deferred deferred, napi_ref receiver, Body body) {
  if (!pool_) pool_ = std::make_unique<orvix::platform::TaskPool>(pool_options());
  if (in_flight_++ == 0) tsfn_.Ref(env);
  auto completion = std::make_unique<Completion>();
  completion->deferred = deferred;
  completion->receiver = receiver;
  Tsfn tsfn = tsfn_;
  // The task owns the body and the completion; the completion goes to the JavaScript thread
  // through the thread-safe function. If the pool drops the task (teardown), both go with it.
  auto task = pool_->spawn([tsfn, body = std::move(body), completion = std::move(completion)]() mutable {
    completion->outcome = run_body(body);
    body = nullptr;  // the body's captures are released here, off the JavaScript thread
    Completion* raw = completion.release();
    if (tsfn.NonBlockingCall(raw) != napi_ok) delete raw;  // closing: nobody settles any more
  });
  (void)task;  // detached: the outcome comes back through the thread-safe function
}

void EnvState::call_js(Napi::Env env, Napi::Function, EnvState* self, Completion* completion) {
  std::unique_ptr<Completion> owned(completion);
  if (env == nullptr || self == nullptr) return;  // teardown: the environment can settle nothing
  if (--self->in_flight_ == 0 && !self->closing_) self->tsfn_.Unref(env);
  self->settle(env, *owned);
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
  // Outcomes still queued are dropped by the thread-safe function's own teardown.
  self->tsfn_.Abort();
}

}  // namespace orvixfs_napi
