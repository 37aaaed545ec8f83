/*
 * Converts the createAsync argument, a tree of JavaScript objects, into owned C++ structs. Each
 * object level has its own function, which makes an ObjectReader and reads its keys one after
 * another, passing a converter for each value; nested objects are converters that call the next
 * function down. Errors travel up as one FrameError, and each reader on the way appends its own
 * place to the message. Only shapes and types are judged here, not the meaning of a text or the
 * range of a number.
 */
#include "orvixfs-napi/values/config.h"

#include <string_view>

#include "orvixfs-napi/values/convert.h"
#include "orvixfs-napi/frame/js_error.h"

namespace orvixfs_napi {
namespace {

// Reads the keys of one JavaScript object (or of the wrapper of a primitive).
class ObjectReader {
 public:
  // The type name is kept as a view, so its text must outlive the reader; the callers here pass
  // string literals.
  ObjectReader(napi_env env, napi_value object, std::string_view type_name) : env_(env), object_(object), type_name_(type_name) {}

  // Converts key `key` with `convert(value)` when present; absent -> nullopt. Failures get the
  // suffix of this level.
  template <class F>
  auto optional(std::string_view key, F&& convert) -> std::optional<decltype(convert(napi_value{}))> {
    try {
      // Reading and converting share one try block, so both kinds of failure get the suffix. A bad
      // size ends in " on JsDiskCacheConfig.maxSizeBytes on JsCacheConfig.diskCache on
      // JsOrvixFileSystemConfig.cache".
      napi_value value = read(key);
      if (value == nullptr) return std::nullopt;
      return convert(value);
    } catch (FrameError& e) {
      add_suffix(e, key);
      throw;
    }
  }

  template <class F>
  auto required(std::string_view key, F&& convert) -> decltype(convert(napi_value{})) {
    auto value = optional(key, std::forward<F>(convert));
    // Thrown after `optional` has returned, hence outside its try block: this level adds no
    // suffix, but outer ones do. A repo without a name gives "Missing field `name` on
    // JsOrvixFileSystemConfig.repos".
    if (!value) throw FrameError(napi_invalid_arg, "Missing field `" + std::string(key) + "`");
    return std::move(*value);
  }

  [[nodiscard]] napi_env env() const { return env_; }

 private:
  // The property's value, or null when its type is `undefined`.
  napi_value read(std::string_view key) {
    napi_value name = nullptr;
    napi_status status = napi_create_string_utf8(env_, key.data(), key.size(), &name);
    if (status != napi_ok) throw FrameError(status, "Failed to create property key with `" + std::string(key) + "`");
    napi_value value = nullptr;
    status = napi_get_property(env_, object_, name, &value);
    if (status == napi_object_expected) mark_pending_type_error(status);
    if (status != napi_ok) throw FrameError(status, "Failed to get property with field `" + std::string(key) + "`");
    napi_valuetype type = napi_undefined;
    status = napi_typeof(env_, value, &type);
    if (status != napi_ok) throw FrameError(status, "");
    // Only `undefined` counts as absent. A `null` goes on to the converter, so a string key set to
    // null is refused rather than skipped.
    return type == napi_undefined ? nullptr : value;
  }

  // Reading a key of `undefined` or `null` leaves the runtime's TypeError pending, which the
  // frame throws in place of the read's error: it gets that error's `code` as well.
  void mark_pending_type_error(napi_status status) const {
    // Any other holder means the pending state is not the TypeError meant here, so it is left as
    // it is.
    napi_valuetype holder = napi_undefined;
    if (napi_typeof(env_, object_, &holder) != napi_ok || (holder != napi_undefined && holder != napi_null)) return;
    napi_value exception = nullptr;
    // The exception has to be taken out first, because a property cannot be set while one is
    // pending; it is thrown again below even if setting `code` fails.
    if (napi_get_and_clear_last_exception(env_, &exception) != napi_ok || exception == nullptr) return;
    napi_value code = nullptr;
    const std::string_view name = status_name(status);
    if (napi_create_string_utf8(env_, name.data(), name.size(), &code) == napi_ok) {
      (void)napi_set_named_property(env_, exception, "code", code);
    }
    (void)napi_throw(env_, exception);
  }

  // Changes the caught error in place, so the bare `throw` in `optional` passes on the same object
  // with its status kept.
  void add_suffix(FrameError& e, std::string_view key) const {
    e.message() += " on ";
    e.message() += type_name_;
    e.message() += '.';
    e.message() += key;
  }

  napi_env env_;
  napi_value object_;
  std::string_view type_name_;
};

auto string_kind(napi_env env, Shown shown = Shown::Value) {
  return [env, shown](napi_value v) { return to_string(env, v, shown); };
}
auto number_kind(napi_env env) {
  return [env](napi_value v) { return to_double(env, v); };
}

// With no required key, an empty object or even a number converts, leaving both fields absent;
// `undefined` and `null` still fail at the first read.
JsRevisionIdentifier revision_identifier(napi_env env, napi_value value) {
  ObjectReader r(env, value, "JsRevisionIdentifier");
  JsRevisionIdentifier out;
  out.bookmark = r.optional("bookmark", string_kind(env));
  out.change_id = r.optional("changeId", string_kind(env));
  return out;
}

JsMountRevisionProperties mount_revision_properties(napi_env env, napi_value value) {
  ObjectReader r(env, value, "JsMountRevisionProperties");
  JsMountRevisionProperties out;
  out.bookmark = r.optional("bookmark", string_kind(env));
  out.describe = r.optional("describe", string_kind(env));
  return out;
}

JsBranchedRevision branched_revision(napi_env env, napi_value value) {
  ObjectReader r(env, value, "JsBranchedRevision");
  JsBranchedRevision out;
  out.bookmark = r.optional("bookmark", string_kind(env));
  out.change_id = r.optional("changeId", string_kind(env));
  out.as = r.optional("as", [env](napi_value v) { return mount_revision_properties(env, v); });
  return out;
}

JsRepoConfig repo_config(napi_env env, napi_value value) {
  ObjectReader r(env, value, "JsRepoConfig");
  JsRepoConfig out;
  out.name = r.required("name", string_kind(env));
  // Any string is accepted as the mode at this point; its text is not compared with the known
  // modes here.
  out.mode = r.optional("mode", string_kind(env));
  out.at = r.optional("at", [env](napi_value v) { return revision_identifier(env, v); });
  out.branched_from = r.optional("branchedFrom", [env](napi_value v) { return branched_revision(env, v); });
  return out;
}

// Converts the elements in index order and stops at the first failure. The message for a bad
// element does not carry its index, since only the key "repos" is appended above.
std::vector<JsRepoConfig> repo_list(napi_env env, napi_value value) {
  uint32_t length = 0;
  napi_status status = napi_get_array_length(env, value, &length);
  if (status != napi_ok) throw FrameError(status, "Failed to get Array length");
  // Not reserved by the length: a sparse array may claim 2^32 - 1 elements.
  std::vector<JsRepoConfig> out;
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    status = napi_get_element(env, value, i, &element);
    if (status != napi_ok) throw FrameError(status, "Failed to get element with index `" + std::to_string(i) + "`");
    // A hole in the array reads as `undefined`, so it fails here when its "name" is read.
    out.push_back(repo_config(env, element));
  }
  return out;
}

JsDiskCacheConfig disk_cache_config(napi_env env, napi_value value) {
  ObjectReader r(env, value, "JsDiskCacheConfig");
  JsDiskCacheConfig out;
  out.path = r.required("path", string_kind(env));
  // Kept as a double because JavaScript numbers are doubles; NaN and negative values pass this
  // step.
  out.max_size_bytes = r.optional("maxSizeBytes", number_kind(env));
  return out;
}

JsCacheConfig cache_config(napi_env env, napi_value value) {
  ObjectReader r(env, value, "JsCacheConfig");
  JsCacheConfig out;
  out.disk_cache = r.optional("diskCache", [env](napi_value v) { return disk_cache_config(env, v); });
  return out;
}

JsTelemetryConfig telemetry_config(napi_env env, napi_value value) {
  ObjectReader r(env, value, "JsTelemetryConfig");
  JsTelemetryConfig out;
  out.log_level = r.optional("logLevel", string_kind(env));
  return out;
}

}  // namespace

// The order of the reads decides which error is reported: with both "org" and "layout" missing,
// the message names "org". An empty "repos" array is accepted.
JsOrvixFileSystemConfig JsOrvixFileSystemConfig::from_js_value(napi_env env, napi_value value) {
  ObjectReader r(env, value, "JsOrvixFileSystemConfig");
  JsOrvixFileSystemConfig out;
  out.org = r.required("org", string_kind(env));
  // The token is never shown: a refused value is named by its type alone.
  out.access_token = r.required("accessToken", string_kind(env, Shown::TypeOnly));
  out.repos = r.required("repos", [env](napi_value v) { return repo_list(env, v); });
  out.layout = r.required("layout", string_kind(env));
  out.cache = r.optional("cache", [env](napi_value v) { return cache_config(env, v); });
  out.api_base_url = r.optional("apiBaseUrl", string_kind(env));
  out.telemetry = r.optional("telemetry", [env](napi_value v) { return telemetry_config(env, v); });
  return out;
}

}  // namespace orvixfs_napi
