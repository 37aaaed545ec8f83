#pragma once
// The callback frame shared by every method (JavaScript thread):
//  1. fetch exactly N arguments and `this` ("Failed to initialize napi function call.");
//  2. no receiver: InvalidArg "referenced ptr is null";
//  3. a reference of count 1 on `this` ("failed to create napi ref");
//  4. unwrap the native object (the unwrap message naming the class);
//  5. convert the arguments in order, the first failure thrown;
//  6. create the promise and start the body on the binding's pool (EnvState::start);
//  7. return the promise.
// A throw after step 3 releases the reference first, so a call with bad arguments keeps
// nothing alive. The body's outcome settles the promise on the JavaScript thread.

#include <node_api.h>

#include <array>
#include <string_view>
#include <utility>

#include "orvixfs-napi/frame/env_state.h"
#include "orvixfs-napi/frame/js_error.h"

namespace orvixfs_napi {

struct CallInfo {
  napi_value receiver = nullptr;
};

// Steps 1 and 2; `argv` gets `undefined` for arguments not passed.
template <size_t N>
CallInfo get_call(napi_env env, napi_callback_info info, std::array<napi_value, N>& argv) {
  size_t argc = N;
  CallInfo call;
  const napi_status status = napi_get_cb_info(env, info, &argc, N ? argv.data() : nullptr, &call.receiver, nullptr);
  if (status != napi_ok) throw FrameError(status, "Failed to initialize napi function call.");
  if (call.receiver == nullptr) throw FrameError(napi_invalid_arg, "referenced ptr is null");
  return call;
}

// Marks a new instance of the registered class `class_name` with the class's type tag, before
// its native object is wrapped.
void tag_native(napi_env env, napi_value instance, std::string_view class_name);

// The native object of an instance of `class_name`. A receiver that is not such an instance
// (another class's, a plain object, a primitive) throws "Failed to unwrap exclusive reference
// of `{class_name}` type from napi value".
void* unwrap_native(napi_env env, napi_value receiver, std::string_view class_name);

// A reference on a receiver, released unless handed on.
class ReceiverRef {
 public:
  ReceiverRef(napi_env env, napi_value receiver, const char* failure_message);
  ~ReceiverRef();
  ReceiverRef(const ReceiverRef&) = delete;
  ReceiverRef& operator=(const ReceiverRef&) = delete;
  [[nodiscard]] napi_ref take() noexcept { return std::exchange(ref_, nullptr); }

 private:
  napi_env env_;
  napi_ref ref_ = nullptr;
};

// Steps 6 and 7: the promise, with `body` started.
napi_value start_promise(napi_env env, ReceiverRef& receiver, Body body);

// Step 6 for a call without a body: the promise and the call that settles it.
struct BegunCall {
  napi_value promise = nullptr;
  PendingCall call;
};
BegunCall begin_promise(napi_env env, ReceiverRef& receiver);

// An asynchronous method of a wrapped class. `make(env, argv, native)` converts the arguments
// and returns the body.
template <class Native, size_t N, class Make>
napi_value async_method(napi_env env, napi_callback_info info, std::string_view class_name, Make&& make) {
  return guarded(env, [&]() -> napi_value {
    std::array<napi_value, N> argv{};
    const CallInfo call = get_call<N>(env, info, argv);
    ReceiverRef receiver(env, call.receiver, "failed to create napi ref");
    auto* native = static_cast<Native*>(unwrap_native(env, call.receiver, class_name));
    Body body = make(env, argv.data(), *native);
    return start_promise(env, receiver, std::move(body));
  });
}

}  // namespace orvixfs_napi
