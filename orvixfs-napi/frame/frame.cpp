#include "orvixfs-napi/frame/frame.h"

#include <optional>
#include <string>

#include "orvixfs-napi/frame/class_registry.h"

namespace orvixfs_napi {
namespace {

// The type tag of a registered class: its 128-bit identity.
std::optional<napi_type_tag> type_tag_of(std::string_view class_name) {
  for (const ClassEntry& entry : class_registry()) {
    if (entry.name == class_name) return napi_type_tag{entry.key.low, entry.key.high};
  }
  return std::nullopt;
}

}  // namespace

void tag_native(napi_env env, napi_value instance, std::string_view class_name) {
  const auto tag = type_tag_of(class_name);
  if (!tag)
    throw FrameError(napi_invalid_arg, "Failed to tag an instance of unregistered class `" + std::string(class_name) + "`");
  check(napi_type_tag_object(env, instance, &*tag), "Failed to tag native object of class `" + std::string(class_name) + "`");
}

void* unwrap_native(napi_env env, napi_value receiver, std::string_view class_name) {
  const auto refuse = [&](napi_status status) {
    return FrameError(status, "Failed to unwrap exclusive reference of `" + std::string(class_name) + "` type from napi value");
  };
  // napi_unwrap first: it refuses primitives without running JavaScript, where the tag check
  // would box them (and throw for undefined and null).
  void* native = nullptr;
  const napi_status status = napi_unwrap(env, receiver, &native);
  if (status != napi_ok) throw refuse(status);
  if (native == nullptr) throw refuse(napi_invalid_arg);
  // Every class wraps a native object: only the tag tells which one this is.
  const auto tag = type_tag_of(class_name);
  bool matches = false;
  if (!tag || napi_check_object_type_tag(env, receiver, &*tag, &matches) != napi_ok || !matches) {
    throw refuse(napi_invalid_arg);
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
