/*
 * Turns single JavaScript values into owned C++ values and words the error when a value has the
 * wrong type. The getters of Node-API do the type check themselves: their "expected" status leads
 * to refused_message, while other failures go through `check` with a fixed text. The optional
 * kinds look at the type first, so that `undefined` and `null` never reach a getter. Building an
 * error message may itself call into JavaScript, and so may fail with a different error.
 */
#include "orvixfs-napi/values/convert.h"

#include "orvixfs-napi/frame/js_error.h"

namespace orvixfs_napi {
namespace {

// `expected` only serves the message for when the type itself cannot be read; a mismatch is not
// detected here.
napi_valuetype type_of(napi_env env, napi_value value, const char* expected) {
  napi_valuetype type = napi_undefined;
  const napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) throw FrameError(status, std::string("Failed to read the type of a value; expected ") + expected);
  return type;
}

const char* type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    case napi_bigint: return "BigInt";
  }
  return "Unknown";
}

// String(value), for numbers and booleans.
std::string coerced_text(napi_env env, napi_value value) {
  napi_value text = nullptr;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) return {};
  // The first call, without a buffer, yields the length in bytes without the terminator; the
  // second needs len + 1 to copy it all, and its terminator lands on the string's own.
  size_t len = 0;
  if (napi_get_value_string_utf8(env, text, nullptr, 0, &len) != napi_ok) return {};
  std::string out(len, '\0');
  if (napi_get_value_string_utf8(env, text, out.data(), len + 1, &len) != napi_ok) return {};
  out.resize(len);
  return out;
}

// JSON.stringify(value). A throwing toJSON leaves its exception pending: then the conversion
// fails with PendingException and that exception reaches the caller.
std::string json_text(napi_env env, napi_value value) {
  napi_value global = nullptr, json = nullptr, stringify = nullptr, result = nullptr;
  check(napi_get_global(env, &global), "Failed to get the global object");
  check(napi_get_named_property(env, global, "JSON", &json), "Failed to get JSON");
  check(napi_get_named_property(env, json, "stringify", &stringify), "Failed to get JSON.stringify");
  const napi_status status = napi_call_function(env, json, stringify, 1, &value, &result);
  // Besides a throwing toJSON, an object that contains itself ends here, because JSON.stringify
  // throws for it.
  if (status != napi_ok) throw FrameError(status, "Failed to turn the refused value into JSON text");
  napi_valuetype type = napi_undefined;
  // JSON.stringify gives `undefined` instead of a string when, for example, toJSON returns
  // `undefined`.
  if (napi_typeof(env, result, &type) != napi_ok || type != napi_string) return "undefined";
  return coerced_text(env, result);
}

// "name" is an ordinary property that a script can redefine, so a value that is not a string
// counts as no name.
std::string function_name(napi_env env, napi_value value) {
  napi_value name = nullptr;
  if (napi_get_named_property(env, value, "name", &name) != napi_ok) return {};
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, name, &type) != napi_ok || type != napi_string) return {};
  return coerced_text(env, name);
}

std::string copy_string(napi_env env, napi_value value, Shown shown) {
  size_t len = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &len);
  // The length query doubles as the type check, so a value that is not a string is refused before
  // anything is allocated. If refused_message throws, its error replaces this one.
  if (status == napi_string_expected) throw FrameError(status, refused_message(env, value, "String", shown));
  check(status, "Failed to read the length of a string");
  std::string out(len, '\0');
  status = napi_get_value_string_utf8(env, value, out.data(), len + 1, &len);
  check(status, "Failed to copy a string");
  out.resize(len);
  return out;
}

}  // namespace

// The number 42 where a string is due gives "expected String, got Number 42" with Shown::Value and
// "expected String, got Number" with Shown::TypeOnly, which never reads the value's content.
std::string refused_message(napi_env env, napi_value value, const char* expected, Shown shown) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return std::string("expected ") + expected;
  std::string what = type_name(type);
  if (shown == Shown::Value) {
    switch (type) {
      case napi_number:
      case napi_boolean: what += " " + coerced_text(env, value); break;
      // Arrays are objects to napi_typeof as well, so [1] shows as "Object [1]". This is the
      // branch that can throw.
      case napi_object: what += " " + json_text(env, value); break;
      case napi_function: {
        const std::string name = function_name(env, value);
        if (!name.empty()) what += " " + name;
        break;
      }
      // The other types, such as null, symbols and BigInts, are shown by type alone.
      default: break;
    }
  }
  return std::string("expected ") + expected + ", got " + what;
}

bool is_nullish(napi_env env, napi_value value) {
  const napi_valuetype type = type_of(env, value, "any value");
  return type == napi_undefined || type == napi_null;
}

std::string to_string(napi_env env, napi_value value, Shown shown) { return copy_string(env, value, shown); }

std::optional<std::string> to_optional_string(napi_env env, napi_value value) {
  const napi_valuetype type = type_of(env, value, "String");
  // Tested before the copy, which would refuse both values as not being strings.
  if (type == napi_undefined || type == napi_null) return std::nullopt;
  return copy_string(env, value, Shown::Value);
}

std::optional<bool> to_optional_bool(napi_env env, napi_value value) {
  const napi_valuetype type = type_of(env, value, "Boolean");
  if (type == napi_undefined || type == napi_null) return std::nullopt;
  bool out = false;
  const napi_status status = napi_get_value_bool(env, value, &out);
  // 0, 1 and "true" all end here, since napi_get_value_bool does not coerce.
  if (status == napi_boolean_expected) throw FrameError(status, refused_message(env, value, "Boolean", Shown::Value));
  check(status, "Failed to read a boolean");
  return out;
}

uint32_t to_uint32(napi_env env, napi_value value) {
  uint32_t out = 0;
  // Only the type is checked, not the range: the runtime wraps a number modulo 2^32 and drops its
  // fraction, so -1 arrives as 4294967295 and 1.5 as 1.
  const napi_status status = napi_get_value_uint32(env, value, &out);
  if (status == napi_number_expected) throw FrameError(status, refused_message(env, value, "Number (u32)", Shown::Value));
  check(status, "Failed to read a number");
  return out;
}

double to_double(napi_env env, napi_value value) {
  double out = 0;
  // NaN and the infinities are numbers and pass; a caller that needs a finite value has to test
  // for it.
  const napi_status status = napi_get_value_double(env, value, &out);
  if (status == napi_number_expected) throw FrameError(status, refused_message(env, value, "Number (f64)", Shown::Value));
  check(status, "Failed to read a number");
  return out;
}

std::optional<double> to_optional_double(napi_env env, napi_value value) {
  const napi_valuetype type = type_of(env, value, "Number");
  if (type == napi_undefined || type == napi_null) return std::nullopt;
  return to_double(env, value);
}

std::string to_buffer_copy(napi_env env, napi_value value) {
  void* data = nullptr;
  size_t len = 0;
  const napi_status status = napi_get_buffer_info(env, value, &data, &len);
  // The runtime's own status is dropped, so callers see InvalidArg whatever the cause.
  if (status != napi_ok) throw FrameError(napi_invalid_arg, "Failed to get Buffer pointer and length");
  // Copied here, on the JavaScript thread: the caller may change or detach the Buffer as soon
  // as the call returns.
  return std::string(static_cast<const char*>(data), len);
}

}  // namespace orvixfs_napi
