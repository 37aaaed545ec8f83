/*
 * Writes a configuration as debug text, building it from the inside out. Raw members go through
 * `value`, while nested structs are finished into text first and then handed to the outer builder
 * through `field`.
 */
#include "orvixfs-napi/values/config.h"
#include "platform/debug_form.h"

namespace orvixfs_napi {
namespace {

using orvix::platform::DebugStruct;

std::string revision_debug(const std::optional<std::string>& bookmark, const std::optional<std::string>& change_id,
                           std::string_view name) {
  return DebugStruct(name).value("bookmark", bookmark).value("change_id", change_id).finish();
}

}  // namespace

// Members are listed by hand, so a new one stays out of the text until it is added here, and a new
// secret must be given as fixed text.
std::string JsOrvixFileSystemConfig::debug_form() const {
  orvix::platform::DebugList repo_list;
  for (const auto& repo : repos) {
    DebugStruct s("JsRepoConfig");
    s.value("name", repo.name).value("mode", repo.mode);
    // `field` takes finished text, so the absent case is spelled out as "None" by hand.
    s.field("at", repo.at ? revision_debug(repo.at->bookmark, repo.at->change_id, "JsRevisionIdentifier") : "None");
    if (repo.branched_from) {
      DebugStruct b("JsBranchedRevision");
      b.value("bookmark", repo.branched_from->bookmark).value("change_id", repo.branched_from->change_id);
      b.field("as", repo.branched_from->as ? DebugStruct("JsMountRevisionProperties")
                                                 .value("bookmark", repo.branched_from->as->bookmark)
                                                 .value("describe", repo.branched_from->as->describe)
                                                 .finish()
                                           : "None");
      s.field("branched_from", b.finish());
    } else {
      s.field("branched_from", "None");
    }
    repo_list.entry(s.finish());
  }
  DebugStruct s("JsOrvixFileSystemConfig");
  // The token member is not read at all: the same fixed text appears whatever it holds, even when
  // it is empty.
  s.value("org", org).field("access_token", "<redacted>").field("repos", repo_list.finish()).value("layout", layout);
  // Three cases are kept apart: a cache with a disk cache shows both levels, a cache without one
  // shows JsCacheConfig with "None" inside, and no cache shows plain "None".
  if (cache && cache->disk_cache) {
    s.field("cache", DebugStruct("JsCacheConfig")
                         .field("disk_cache", DebugStruct("JsDiskCacheConfig")
                                                  .value("path", cache->disk_cache->path)
                                                  .value("max_size_bytes", cache->disk_cache->max_size_bytes)
                                                  .finish())
                         .finish());
  } else {
    s.field("cache", cache ? DebugStruct("JsCacheConfig").field("disk_cache", "None").finish() : "None");
  }
  s.value("api_base_url", api_base_url);
  s.field("telemetry", telemetry ? DebugStruct("JsTelemetryConfig").value("log_level", telemetry->log_level).finish() : "None");
  return s.finish();
}

}  // namespace orvixfs_napi
