/*
 * Turns an org and repo name into the registry's key and hands ignore questions to the tracker
 * kept under that key. A directory's own rules count only once a probe has loaded them; until then
 * a decision rests on the rules loaded so far and the global ones. The probe picks ignore files
 * out of a listing and supplies a blob reader, while the tracker decodes, compiles and stores the
 * rules.
 */
#include "orvixfs-core/orvix_data/ignore_rules.h"

#include "orvixfs-core/orvix_data/data_support.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_data {

namespace tracing = orvix::platform::tracing;
using data_support::kTarget;

bool IgnoreRules::ignore_dir_probed(std::string_view org, std::string_view repo, std::string_view dir_path) const {
  // Looks up through a borrowed key and never creates a tracker, so a repository without one
  // simply reports false.
  return registry_.with_canonical_key(org, repo, [&](const RepoKeyRef& key) { return trackers_.is_probed(key, dir_path); });
}

std::shared_ptr<IgnoreTracker> IgnoreRules::get_or_create_ignore_tracker(std::string_view org, std::string_view repo) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::get_or_create_ignore_tracker",
                               {"org", std::string(org)}, {"repo", std::string(repo)});
  const auto entered = span.enter();
  return trackers_.get_or_create(registry_.canonical_key(org, repo));
}

bool IgnoreRules::is_ignored(std::string_view org, std::string_view repo, std::string_view path, bool is_dir) const {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::is_ignored", {"org", std::string(org)},
                               {"repo", std::string(repo)}, {"path", std::string(path)}, {"is_dir", is_dir});
  const auto entered = span.enter();
  return trackers_.is_ignored(registry_.canonical_key(org, repo), path, is_dir);
}

void IgnoreRules::clear_ignore_tracker(std::string_view org, std::string_view repo) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::clear_ignore_tracker", {"org", std::string(org)},
                               {"repo", std::string(repo)});
  const auto entered = span.enter();
  trackers_.clear(registry_.canonical_key(org, repo));
}

std::expected<void, DataError> IgnoreRules::probe_ignore_files(std::string_view org, std::string_view repo,
                                                               std::string_view parent_path,
                                                               std::span<const vcs_proto::TreeItem> entries,
                                                               std::span<const LocalIgnoreFile> local) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::probe_ignore_files", {"org", std::string(org)},
                               {"repo", std::string(repo)}, {"dir_path", std::string(parent_path)});
  const auto entered = span.enter();
  // The shared pointer keeps this tracker alive for the whole probe, even if a clear takes it out
  // of the map meanwhile.
  auto tracker = get_or_create_ignore_tracker(org, repo);
  // Saves scanning the listing for a directory already done; probe_dir makes the same check
  // itself.
  if (tracker->is_probed(parent_path)) return {};
  const IgnoreFileBlobs files = find_ignore_files(entries);
  // Filled by the reader on the first blob that `local` lacks, then reused for the second file. A
  // directory with no ignore files, or with local ones only, therefore needs no repository state.
  std::shared_ptr<RepoState> state;
  return tracker->probe_dir(parent_path, files,
                            [&](const vcs_proto::BlobOid& blob) -> std::expected<std::vector<std::uint8_t>, DataError> {
                              // Local bytes are matched by blob ID, not by file name, and win over
                              // a read through the layer.
                              for (const auto& file : local) {
                                if (file.oid == blob) return file.bytes;
                              }
                              if (state == nullptr) {
                                auto found = layer_.repo_state(org, repo);
                                if (!found) return std::unexpected(std::move(found.error()));
                                state = std::move(*found);
                              }
                              return layer_.read_blob(state, blob, 0);
                            });
}

}  // namespace orvixfs_core::orvix_data
