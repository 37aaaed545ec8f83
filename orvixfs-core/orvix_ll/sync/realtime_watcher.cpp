/*
 * Buffers path invalidations by operation and turns them into events on absolute paths. Recording
 * sanitises each path and files it under its op ID; draining merges the batches up to a position
 * into one map, which watch_paths then projects through the repository's mounts. Where detail is
 * lost the answer widens: a bad path becomes the whole repository, an overflow or a gap yields no
 * hints, and no hints become a recursive event per visible mount root. The buffer takes no lock
 * here.
 */
#include "orvixfs-core/orvix_ll/sync/realtime_watcher.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "vcs-proto/wire/wire_reader.h"

namespace orvixfs_core::orvix_ll {

namespace {

bool valid_utf8(std::string_view text) {
  return vcs_proto::is_valid_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

// Empty pieces vanish, so "/a//b/" becomes "a/b" and "/" becomes "", the repository root. A dot
// piece rejects the whole path instead of being resolved.
std::optional<std::string> normalize_invalidation_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || !valid_utf8(path)) return std::nullopt;
  std::string out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    auto piece = path.substr(pos, next - pos);
    pos = next + 1;
    if (piece.empty()) continue;
    if (piece == "." || piece == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

vcs_proto::FsInvalidation sanitize_invalidation(vcs_proto::FsInvalidation invalidation) {
  if (auto path = normalize_invalidation_path(invalidation.path)) {
    invalidation.path = std::move(*path);
    return invalidation;
  }
  // Dropping an unusable path would hide a change, so it widens to a recursive invalidation of the
  // root.
  return vcs_proto::FsInvalidation{.path = "", .recursive = true};
}

PendingInvalidations::RecordOutcome PendingInvalidations::record(std::uint64_t op_id,
                                                                 std::vector<vcs_proto::FsInvalidation> invalidations) {
  // Raised even for an operation refused below, since drain uses it to tell whether the stream has
  // reached a position.
  highest_op_id_ = std::max(highest_op_id_, op_id);
  if (op_id <= drained_through_op_id_) return {};
  pending_paths_ += invalidations.size();
  auto& batch = batches_[op_id];
  batch.reserve(batch.size() + invalidations.size());
  for (auto& invalidation : invalidations) batch.push_back(sanitize_invalidation(std::move(invalidation)));
  // The limit counts paths across all batches. Once some are dropped the rest would be an
  // incomplete answer, so everything goes and the loss is marked up to the highest operation seen.
  if (pending_paths_ > INVALIDATION_BUFFER_LIMIT) {
    batches_.clear();
    pending_paths_ = 0;
    lost_through_op_id_ = highest_op_id_;
    return {.kept = true, .overflowed = true};
  }
  return {.kept = true, .overflowed = false};
}

std::optional<DrainedHints> PendingInvalidations::drain(std::uint64_t through_op_id) {
  // Split the map at through_op_id: the covered batches move out, node by node.
  decltype(batches_) covered;
  const auto split = batches_.upper_bound(through_op_id);
  while (batches_.begin() != split) covered.insert(covered.end(), batches_.extract(batches_.begin()));
  for (const auto& [op, batch] : covered) pending_paths_ -= batch.size();
  drained_through_op_id_ = std::max(drained_through_op_id_, through_op_id);

  // With a loss marked at 9, drain(7) returns none and keeps the mark, drain(9) returns none and
  // clears it, and a later drain can return hints again.
  if (lost_through_op_id_ != 0) {
    if (through_op_id >= lost_through_op_id_) lost_through_op_id_ = 0;
    return std::nullopt;
  }
  // Operations up to this position have yet to arrive, so the merged paths could be incomplete.
  if (highest_op_id_ < through_op_id) return std::nullopt;
  DrainedHints hints;
  for (const auto& [op, batch] : covered) {
    for (const auto& invalidation : batch) {
      auto [it, inserted] = hints.emplace(invalidation.path, invalidation.recursive);
      // The wider flag wins: "a" plain in operation 4 and recursive in operation 5 gives one
      // recursive entry.
      if (!inserted) it->second = it->second || invalidation.recursive;
    }
  }
  return hints;
}

std::vector<std::string> mount_paths(std::span<const MountEndpointView> mounts, const LongestMountPrefix& longest_mount_prefix,
                                     std::string_view repo_id, std::string_view relative_path) {
  std::vector<std::string> relative_components;
  std::size_t pos = 0;
  while (pos <= relative_path.size()) {
    auto next = relative_path.find('/', pos);
    if (next == std::string_view::npos) next = relative_path.size();
    if (next > pos) relative_components.emplace_back(relative_path.substr(pos, next - pos));
    pos = next + 1;
  }
  auto trimmed = relative_path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);

  std::vector<std::string> out;
  for (const auto& mount : mounts) {
    if (!mount.repo_id || *mount.repo_id != repo_id) continue;
    std::vector<std::string> components = mount.components;
    components.insert(components.end(), relative_components.begin(), relative_components.end());
    auto deepest = longest_mount_prefix(components);
    // A deeper mount hides this path: with mounts at /w and /w/lib, "lib/x" under /w belongs to
    // the second and is skipped here.
    if (deepest && *deepest != mount.index) continue;
    if (relative_path.empty()) {
      out.push_back(mount.absolute_path);
      continue;
    }
    std::string path = mount.absolute_path;
    if (path.empty() || path.back() != '/') path += '/';
    path += trimmed;
    out.push_back(std::move(path));
  }
  return out;
}

std::vector<WatchEvent> watch_paths(std::span<const MountEndpointView> mounts, const LongestMountPrefix& longest_mount_prefix,
                                    std::string_view repo_id, const std::optional<DrainedHints>& drained) {
  std::vector<WatchEvent> events;
  // An empty map names no path to report, so it is treated like missing hints.
  if (drained && !drained->empty()) {
    for (const auto& [path, recursive] : *drained) {
      for (auto& absolute : mount_paths(mounts, longest_mount_prefix, repo_id, path)) {
        events.push_back(WatchEvent{std::move(absolute), recursive});
      }
    }
    return events;
  }
  for (auto& root : mount_paths(mounts, longest_mount_prefix, repo_id, "")) {
    events.push_back(WatchEvent{std::move(root), true});
  }
  return events;
}

}  // namespace orvixfs_core::orvix_ll
