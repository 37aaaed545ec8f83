#pragma once
// IgnoreRules: the data layer's ignore decisions. It keeps the repositories' ignore trackers
// (keyed by `RepoKey`, over the global rules), loads a listed directory's ignore files into them
// and answers whether a path is ignored. The files are read through the data layer's own reads
// (`DataReads`) unless the caller passes their local bytes.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "orvixfs-core/ignore/global_ignore.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/orvix_data/data_reads.h"
#include "orvixfs-core/orvix_data/ignore_tracker.h"
#include "orvixfs-core/orvix_data/registry/repo_registry.h"
#include "vcs-proto/ids/object_oid.h"
#include "vcs-proto/replies/tree_item.h"
#include "platform/sync/service_call_free.h"

namespace orvixfs_core::orvix_data {

// An ignore file's content as the local view holds it, under its Git blob ID.
struct LocalIgnoreFile {
  vcs_proto::BlobOid oid;
  std::vector<std::uint8_t> bytes;
};

class IgnoreRules {
 public:
  using Trackers = IgnoreTrackers<RepoKey, RepoKeyHash, RepoKeyEq>;

  IgnoreRules(const RepoRegistry& registry, ignore::GlobalIgnoreMatcher global_ignore, DataReads& layer)
      : registry_(registry), trackers_(std::move(global_ignore)), layer_(layer) {}

  [[nodiscard]] Trackers& trackers() { return trackers_; }
  // The repository's ignore tracker, made empty (over the global rules) when it has none.
  [[nodiscard]] std::shared_ptr<IgnoreTracker> get_or_create_ignore_tracker(std::string_view org, std::string_view repo);
  // The repository's ignore decision for a repository-relative path.
  [[nodiscard]] bool is_ignored(std::string_view org, std::string_view repo, std::string_view path, bool is_dir) const;
  // Drops the repository's ignore tracker: every directory's rules are read again.
  void clear_ignore_tracker(std::string_view org, std::string_view repo);
  // Loads the ignore files found among `entries` into the repository's ignore tracker; a blob
  // named in `local` is taken from there (content that exists only here), the others are read.
  // A file that cannot be read or decoded fails the call (the directory stays unprobed and is
  // read again next time), so that no name is ever created without its directory's rules.
  [[nodiscard]] std::expected<void, DataError> probe_ignore_files(std::string_view org, std::string_view repo,
                                                                  std::string_view parent_path,
                                                                  std::span<const vcs_proto::TreeItem> entries,
                                                                  std::span<const LocalIgnoreFile> local)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // Whether the directory's ignore files were loaded since its rules were last forgotten.
  [[nodiscard]] bool ignore_dir_probed(std::string_view org, std::string_view repo, std::string_view dir_path) const;

 private:
  const RepoRegistry& registry_;
  Trackers trackers_;
  DataReads& layer_;
};

}  // namespace orvixfs_core::orvix_data
