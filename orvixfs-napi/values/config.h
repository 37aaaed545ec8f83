#pragma once
// JsOrvixFileSystemConfig: the createAsync argument converted on the JavaScript thread.
//
// Keys are read in table order; `undefined` (or missing) is absent; a missing required key is
// InvalidArg "Missing field `{key}`"; a value of the wrong type fails with its kind's status.
// A failure at a key gets " on {Type}.{key}" appended at each object level above it, innermost
// first (a missing key gets none from the object that lacks it). Unknown keys are ignored.
// `accessToken` is a secret: no message or debug form shows it.

#include <node_api.h>

#include <optional>
#include <string>
#include <vector>

namespace orvixfs_napi {

struct JsRevisionIdentifier {
  std::optional<std::string> bookmark;
  std::optional<std::string> change_id;
};

struct JsMountRevisionProperties {
  std::optional<std::string> bookmark;
  std::optional<std::string> describe;
};

struct JsBranchedRevision {
  std::optional<std::string> bookmark;
  std::optional<std::string> change_id;
  std::optional<JsMountRevisionProperties> as;
};

struct JsRepoConfig {
  std::string name;
  std::optional<std::string> mode;
  std::optional<JsRevisionIdentifier> at;
  std::optional<JsBranchedRevision> branched_from;
};

struct JsDiskCacheConfig {
  std::string path;
  std::optional<double> max_size_bytes;
};

struct JsCacheConfig {
  std::optional<JsDiskCacheConfig> disk_cache;
};

struct JsTelemetryConfig {
  std::optional<std::string> log_level;
};

struct JsOrvixFileSystemConfig {
  std::string org;
  std::string access_token;
  std::vector<JsRepoConfig> repos;
  std::string layout;
  std::optional<JsCacheConfig> cache;
  std::optional<std::string> api_base_url;
  std::optional<JsTelemetryConfig> telemetry;

  // Throws FrameError (see above).
  [[nodiscard]] static JsOrvixFileSystemConfig from_js_value(napi_env env, napi_value value);

  // Multi-line debug form; the token shows as <redacted>.
  [[nodiscard]] std::string debug_form() const;
};

}  // namespace orvixfs_napi
