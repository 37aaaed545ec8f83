/*
 * Carries out the namespace and metadata operations on plain C++ values and returns each result as
 * an Outcome. Arguments that need it are checked or converted before the file system is called, so
 * a refusal changes nothing. A failure from the core becomes a MethodError through to_js_error; a
 * success becomes a converter that builds the JavaScript value later.
 */
#include "orvixfs-napi/methods/mutation_bodies.h"

#include <node_api.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-napi/values/create_checks.h"
#include "orvixfs-napi/values/epoch_time.h"
#include "orvixfs-napi/values/encoding.h"
#include "orvixfs-napi/frame/js_error.h"

namespace orvixfs_napi {
namespace {

using orvixfs_core::orvix_fs::FsError;
using orvixfs_core::orvix_ll::LlError;
using orvixfs_core::orvix_ll::Timestamp;

constexpr double kMaxMode = 4294967295.0;  // what Node.js's own chmod takes

// Shared ending of the bodies with no result: success resolves the promise with undefined.
Outcome done(const std::expected<void, FsError>& result) {
  if (!result) return std::unexpected(to_js_error(result.error()));
  return [](napi_env env) {
    napi_value out = nullptr;
    check(napi_get_undefined(env, &out), "Failed to get undefined");
    return out;
  };
}

}  // namespace

Outcome rm_body(OrvixFs& fs, const std::string& path, bool recursive, bool force) { return done(fs.rm(path, recursive, force)); }

Outcome cp_body(OrvixFs& fs, const std::string& src, const std::string& dest, bool recursive) {
  return done(fs.cp(src, dest, recursive));
}

Outcome mv_body(OrvixFs& fs, const std::string& src, const std::string& dest) { return done(fs.rename(src, dest)); }

Outcome symlink_body(OrvixFs& fs, const std::string& target, const std::string& path) {
  // The target goes in as raw bytes, unlike the link's own path. The span only borrows the string,
  // which lives until the call returns.
  return done(
      fs.symlink(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(target.data()), target.size()), path));
}

Outcome link_body(OrvixFs& fs, const std::string& existing, const std::string& path) { return done(fs.link(existing, path)); }

Outcome chmod_body(OrvixFs& fs, const std::string& path, double mode) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The range also keeps the cast below well defined. 420 (octal 644) passes; 420.5 fails because
  // trunc gives 420, and -1 fails the range.
  if (!(mode >= 0 && mode <= kMaxMode) || std::trunc(mode) != mode) {
    return refuse(bad_input("mode must be an integer from 0 to 4294967295, got " + plain_decimal(mode)));
  }
  return done(fs.chmod(path, static_cast<std::uint32_t>(mode)));
}

Outcome utimes_body(OrvixFs& fs, const std::string& path, double atime, double mtime) {
  // Both times are converted before utimes is called, so an invalid mtime does not leave a changed
  // atime behind.
  auto access = system_time_from_epoch_millis(atime);
  if (!access) return refuse(std::move(access.error()));
  auto modification = system_time_from_epoch_millis(mtime);
  if (!modification) return refuse(std::move(modification.error()));
  return done(fs.utimes(path, *access, *modification));
}

Outcome get_metadata_body(OrvixFs& fs, const std::string& path) {
  auto stored = fs.get_metadata(path);
  if (!stored) return refuse(to_js_error(stored.error()));
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(stored->size());
  for (auto& [key, value] : *stored) {
    std::string text(value.begin(), value.end());
    // One value that is not valid UTF-8 fails the whole call with EINVAL, as JavaScript strings
    // could not hold its bytes unchanged.
    if (utf8_error(text)) return refuse(to_js_error(LlError(LlError::Posix{EINVAL})));
    entries.emplace_back(key, std::move(text));
  }
  // The converter runs after this body has returned, so it owns the entries.
  return [entries = std::move(entries)](napi_env env) {
    napi_value object = nullptr;
    check(napi_create_object(env, &object), "Failed to create an object");
    for (const auto& [key, value] : entries) {
      napi_value name = nullptr;
      napi_value text = nullptr;
      check(napi_create_string_utf8(env, key.data(), key.size(), &name), "Failed to create a string");
      check(napi_create_string_utf8(env, value.data(), value.size(), &text), "Failed to create a string");
      // Defined, not assigned: a key such as "__proto__" becomes an own property like any other.
      const napi_property_descriptor property{
          nullptr,
          name,
          nullptr,
          nullptr,
          nullptr,
          text,
          static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
          nullptr};
      check(napi_define_properties(env, object, 1, &property), "Failed to set a property");
    }
    return object;
  };
}

Outcome set_metadata_body(OrvixFs& fs, const std::string& path,
                          const std::unordered_map<std::string, std::optional<std::string>>& metadata) {
  // All keys are checked before any update is built, so one reserved key refuses the whole call
  // whatever the map's order. The match is exact: "org" is refused, "Org" is not.
  for (const auto& [key, value] : metadata) {
    (void)value;
    if (key == "org" || key == "repo") {
      return refuse(to_js_error(FsError(FsError::InvalidArgument{"'" + key + "' is a reserved, read-only metadata key"})));
    }
  }
  std::vector<orvixfs_core::orvix_fs::MetadataUpdate> updates;
  updates.reserve(metadata.size());
  for (const auto& [key, value] : metadata) {
    orvixfs_core::orvix_fs::MetadataUpdate update{key, std::nullopt};
    // A null value and an empty string are treated alike: both leave the update without a value.
    if (value && !value->empty()) update.value = *value;
    updates.push_back(std::move(update));
  }
  return done(fs.set_metadata(path, std::move(updates)));
}

Outcome clear_metadata_body(OrvixFs& fs, const std::string& path) { return done(fs.clear_metadata(path)); }

}  // namespace orvixfs_napi
