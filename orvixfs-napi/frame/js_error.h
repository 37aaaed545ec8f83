#pragma once
// Errors at the JavaScript boundary.
//
// A FrameError (status + message, no class) is what the callback frame throws: it becomes a
// JavaScript Error with `code` = the status name, unless an exception is already pending: that
// one reaches the caller in its place (a PendingException status throws nothing new). Something
// is always thrown. A MethodError with a class becomes
// an Error that also carries the own string property `errorClass`.

#include <node_api.h>

#include <exception>
#include <string>

#include "orvixfs-napi/frame/method_error.h"

namespace orvixfs_napi {

class FrameError : public std::exception {
 public:
  FrameError(napi_status status, std::string message) : status_(status), message_(std::move(message)) {}
  [[nodiscard]] napi_status status() const noexcept { return status_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] std::string& message() noexcept { return message_; }
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

 private:
  napi_status status_;
  std::string message_;
};

// A classed error thrown synchronously (resolvePath, validateLayout).
class ClassedThrow : public std::exception {
 public:
  explicit ClassedThrow(MethodError error) : error_(std::move(error)) {}
  [[nodiscard]] const MethodError& error() const noexcept { return error_; }
  [[nodiscard]] const char* what() const noexcept override { return error_.message.c_str(); }

 private:
  MethodError error_;
};

// Throws FrameError{status, message} unless `status` is napi_ok.
void check(napi_status status, const char* message);
inline void check(napi_status status, const std::string& message) { check(status, message.c_str()); }

// `new Error(message)` with `code` = status name.
[[nodiscard]] napi_value make_plain_error(napi_env env, napi_status status, const std::string& message);

// The JavaScript value for a MethodError: with `errorClass` when it has a class. A failure to
// build it is returned as the FrameError of the failed call.
[[nodiscard]] napi_value to_classed_js_error(napi_env env, const MethodError& error);

// The rejection or throw value for a FrameError: the pending exception when there is one,
// else the plain error.
[[nodiscard]] napi_value frame_error_value(napi_env env, const FrameError& error);

// Throws a FrameError into JavaScript (see above).
void throw_frame_error(napi_env env, const FrameError& error) noexcept;

// Runs a callback body, turning every C++ failure into a JavaScript throw.
template <class F>
napi_value guarded(napi_env env, F&& f) noexcept {
  try {
    return f();
  } catch (const FrameError& e) {
    throw_frame_error(env, e);
  } catch (const ClassedThrow& e) {
    try {
      napi_throw(env, to_classed_js_error(env, e.error()));
    } catch (const FrameError& inner) {
      throw_frame_error(env, inner);
    }
  } catch (const std::exception& e) {
    throw_frame_error(env, FrameError(napi_generic_failure, e.what()));
  } catch (...) {
    throw_frame_error(env, FrameError(napi_generic_failure, "Panic in async function"));
  }
  return nullptr;
}

}  // namespace orvixfs_napi
