#include "orvixfs-napi/frame/frame.h"

#include <string>

namespace orvixfs_napi {

void* unwrap_native(napi_env env, napi_value receiver, std::string_view class_name) {
  void* native = nullptr;
  const napi_status status = napi_unwrap(env, receiver, &native);
  if (status != napi_ok || native == nullptr) {
    throw FrameError(status == napi_ok ? napi_invalid_arg : status,
                     "Failed to unwrap exclusive reference of `" + std::string(class_name) + "` type from napi value");
  }
  return native;
}

ReceiverRef::ReceiverRef(napi_env env, napi_value receiver, const char* failure_message) : env_(env) {
  const napi_status status = napi_create_reference(env, receiver, 1, &ref_);
  if (status != napi_ok) throw FrameError(status, failure_message);
}

ReceiverRef::~ReceiverRef() { release_napi_ref(env_, ref_); }

napi_value start_promise(napi_env env, ReceiverRef& receiver, Body body) {
  EnvState& state = EnvState::of(env);
  if (state.closing()) throw FrameError(napi_closing, "the environment is shutting down");
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  check(napi_create_promise(env, &deferred, &promise), "Failed to create the promise");
  state.start(env, deferred, receiver.take(), std::move(body));
  return promise;
}

BegunCall begin_promise(napi_env env, ReceiverRef& receiver) {
  EnvState& state = EnvState::of(env);
  if (state.closing()) throw FrameError(napi_closing, "the environment is shutting down");
  BegunCall begun;
  napi_deferred deferred = nullptr;
  check(napi_create_promise(env, &deferred, &begun.promise), "Failed to create the promise");
  begun.call = state.begin(env, deferred, receiver.take());
  return begun;
}

}  // namespace orvixfs_napi
