#include "orvixfs-napi/frame/js_error.h"

namespace orvixfs_napi {
namespace {

napi_value make_string(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  check(napi_create_string_utf8(env, text.data(), text.size(), &value), "");
  return value;
}

}  // namespace

void check(napi_status status, const char* message) {
  if (status != napi_ok) throw FrameError(status, message);
}

napi_value make_plain_error(napi_env env, napi_status status, const std::string& message) {
  napi_value code = make_string(env, status_name(status));
  napi_value text = make_string(env, message);
  napi_value error = nullptr;
  check(napi_create_error(env, code, text, &error), "");
  return error;
}

napi_value to_classed_js_error(napi_env env, const MethodError& error) {
  napi_value value = make_plain_error(env, error.status, error.message);
  if (error.error_class) {
    napi_value cls = make_string(env, orvixfs_core::errors::error_class_name(*error.error_class));
    check(napi_set_named_property(env, value, "errorClass", cls), "");
  }
  return value;
}

napi_value frame_error_value(napi_env env, const FrameError& error) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) return exception;
  }
  try {
    return make_plain_error(env, error.status(), error.message());
  } catch (const FrameError&) {
    return nullptr;
  }
}

void throw_frame_error(napi_env env, const FrameError& error) noexcept {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;  // already on its way
  // Something is always thrown: a PendingException whose exception is gone becomes a plain error.
  try {
    napi_throw(env, make_plain_error(env, error.status(), error.message()));
  } catch (const FrameError&) {
    // No error object could be made: nothing more can be thrown.
  }
}

}  // namespace orvixfs_napi
