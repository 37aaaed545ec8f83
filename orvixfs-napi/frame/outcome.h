#pragma once
// What a method body returns: a converter that makes the promise value on the JavaScript
// thread, or a MethodError. Bodies see no JavaScript value.

#include <js_native_api_types.h>

#include <expected>
#include <functional>
#include <utility>

#include "orvixfs-napi/frame/method_error.h"

namespace orvixfs_napi {

// Makes the promise value on the JavaScript thread; may throw FrameError.
using ResultConverter = std::move_only_function<napi_value(napi_env)>;
using Outcome = std::expected<ResultConverter, MethodError>;
// A body: runs on a worker, never touches a JavaScript value.
using Body = std::move_only_function<Outcome()>;

// A body's refusal: the outcome that rejects with `error`.
[[nodiscard]] inline Outcome refuse(MethodError error) { return std::unexpected(std::move(error)); }

}  // namespace orvixfs_napi
