#pragma once
// Argument kinds of the method callbacks (JavaScript thread only). Each conversion copies what
// it reads into an owned value, so a body never reads JavaScript memory. No coercion: a number
// is not a boolean or a string, a numeric string is not a number; only the optional kinds take
// `undefined` and `null` as absent. Failures throw FrameError with the kind's status.

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orvixfs_napi {

// Whether a refused value may be shown in the message (never for secrets).
enum class Shown : uint8_t { Value, TypeOnly };

[[nodiscard]] std::string to_string(napi_env env, napi_value value, Shown shown = Shown::Value);  // StringExpected
[[nodiscard]] std::optional<std::string> to_optional_string(napi_env env, napi_value value);      // StringExpected
[[nodiscard]] std::optional<bool> to_optional_bool(napi_env env, napi_value value);               // BooleanExpected
[[nodiscard]] uint32_t to_uint32(napi_env env, napi_value value);                                 // NumberExpected
[[nodiscard]] double to_double(napi_env env, napi_value value);                                   // NumberExpected
[[nodiscard]] std::optional<double> to_optional_double(napi_env env, napi_value value);           // NumberExpected
// A Buffer's bytes, copied. InvalidArg "Failed to get Buffer pointer and length".
[[nodiscard]] std::string to_buffer_copy(napi_env env, napi_value value);

// True for `undefined` and `null`.
[[nodiscard]] bool is_nullish(napi_env env, napi_value value);

// The conversion message: "expected {expected}, got {what}", where {what} is the value's type
// and, for numbers and booleans, its text; for objects "Object" and its JSON text; for
// functions "Function" and its name.
[[nodiscard]] std::string refused_message(napi_env env, napi_value value, const char* expected, Shown shown);

}  // namespace orvixfs_napi
