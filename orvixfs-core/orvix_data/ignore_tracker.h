#pragma once
// Ignore decisions of the repositories of one file system.
//
// IgnoreTracker: the per-directory rules of one repository, filled as directories are probed
// (their ".gitignore" then ".orvixignore"), and the decision for a path:
//   1. the directories that can hold rules for `path`, nearest first: for a/b/c.txt a/b, a, then
//      the root; a directory's own rules never decide about the directory itself;
//   2. the first of them whose matcher answers Ignore or Reinclude decides;
//   3. otherwise the global matcher decides (Ignore is ignored; Reinclude and NoMatch are not).
//
// IgnoreTrackers: the trackers of all repositories by repository key, and the global matcher.
// A repository without a tracker (never probed, or cleared) is still judged by the global rules.
//
// Locks: `dir_rules` and `probed_dirs` are sharded maps, each bucket under its own reader-writer
// lock held only for one lookup or insertion. IgnoreTrackers::is_ignored holds the repository's
// bucket of the tracker map shared for the whole decision (it reads `dir_rules` buckets meanwhile;
// nothing takes these in the other order), so a clear waits for decisions in progress. No lock
// is held while a probe reads blobs.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvixfs-core/ignore/global_ignore.h"
#include "orvixfs-core/ignore/ignore_matcher.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "platform/sync/sharded_map.h"
#include "vcs-proto/ids/object_oid.h"
#include "vcs-proto/replies/tree_item.h"

namespace orvixfs_core::orvix_data {

// The blobs of a directory's ignore files, by IGNORE_FILE_NAMES position; none when the listing
// has no entry of that name or the first one so named is not a blob.
using IgnoreFileBlobs = std::array<std::optional<vcs_proto::BlobOid>, ignore::IGNORE_FILE_NAMES.size()>;

// Picks the ignore files out of a listing: `name_of(entry)` gives the entry's name,
// `blob_of(entry)` its blob (an optional BlobOid, none for trees and submodules).
template <class Entries, class NameOf, class BlobOf>
[[nodiscard]] IgnoreFileBlobs find_ignore_files(const Entries& entries, NameOf name_of, BlobOf blob_of) {
  IgnoreFileBlobs found;
  for (size_t i = 0; i < ignore::IGNORE_FILE_NAMES.size(); ++i) {
    for (const auto& entry : entries) {
      if (std::string_view(name_of(entry)) == ignore::IGNORE_FILE_NAMES[i]) {
        found[i] = blob_of(entry);
        break;
      }
    }
  }
  return found;
}

// The same over tree items (files and symbolic links are blobs).
[[nodiscard]] IgnoreFileBlobs find_ignore_files(std::span<const vcs_proto::TreeItem> entries);

// Reads one blob of the repository (the data layer's read through the blob cache).
using IgnoreBlobReader =
    std::function<std::expected<std::vector<std::uint8_t>, orvix_data::DataError>(const vcs_proto::BlobOid&)>;

class IgnoreTracker {
 public:
  explicit IgnoreTracker(ignore::GlobalIgnoreMatcher global);
  IgnoreTracker(const IgnoreTracker&) = delete;
  IgnoreTracker& operator=(const IgnoreTracker&) = delete;

  // Whether `path` (repository-relative, no leading or trailing "/", the root empty) is ignored.
  [[nodiscard]] bool is_ignored_path(std::string_view path, bool is_dir) const;

  [[nodiscard]] bool is_probed(std::string_view dir_path) const;
  void mark_probed(std::string_view dir_path);
  // Stores `matcher` for the directory unless it already has one (the new one is dropped then).
  void load_dir_rules(std::string_view dir_path, std::shared_ptr<const ignore::IgnoreMatcher> matcher);
  [[nodiscard]] std::shared_ptr<const ignore::IgnoreMatcher> dir_rules(std::string_view dir_path) const;
  // Forgets the rules and probes of `dir_path` and of every directory below it ("" is the whole
  // repository): the next probe reads them again.
  void forget_subtree(std::string_view dir_path);

  // Loads the rules of one directory, once per tracker: reads `files` with `read`, joins the
  // texts (".gitignore", a line feed when needed, ".orvixignore"), stores their matcher and marks
  // the directory probed. An already probed directory is not read again.
  // - A file that is not UTF-8: the WARN event "non-utf8 ignore blob, skipping" (fields `err`,
  //   `name`, `dir_path`); the other file still counts and the directory is marked probed.
  // - A failed read: the WARN event "failed to read ignore blob" (fields `err`, `name`,
  //   `dir_path`) and the read's error is returned; nothing is stored and the directory stays
  //   unprobed, so the next probe reads it again.
  // Events: DEBUG "loaded per-dir ignore rules" (fields `dir_path`, `bytes`) before compiling.
  [[nodiscard]] std::expected<void, orvix_data::DataError> probe_dir(std::string_view dir_path, const IgnoreFileBlobs& files,
                                                                     const IgnoreBlobReader& read);

  [[nodiscard]] const ignore::GlobalIgnoreMatcher& global() const { return global_; }

 private:
  orvix::platform::ShardedMap<std::string, std::shared_ptr<const ignore::IgnoreMatcher>> dir_rules_;
  orvix::platform::ShardedMap<std::string, std::monostate> probed_dirs_;
  ignore::GlobalIgnoreMatcher global_;
};

// The global matcher's decision for a repository-relative path (false without a matcher).
[[nodiscard]] bool globally_ignored(const ignore::GlobalIgnoreMatcher& global, std::string_view path, bool is_dir);

// `Key` is the data layer's repository key (the same for the same org/repo while its registration
// holds), `Hash` and `Eq` its hash and equality (transparent ones also find a borrowed key).
template <class Key, class Hash = orvix::platform::default_hash_t<Key>, class Eq = std::equal_to<Key>>
class IgnoreTrackers {
 public:
  explicit IgnoreTrackers(ignore::GlobalIgnoreMatcher global) : global_(std::move(global)) {}
  IgnoreTrackers(const IgnoreTrackers&) = delete;
  IgnoreTrackers& operator=(const IgnoreTrackers&) = delete;

  // The repository's tracker, created on first use; concurrent callers get the same one.
  [[nodiscard]] std::shared_ptr<IgnoreTracker> get_or_create(const Key& repo_key) {
    if (auto found = trackers_.get(repo_key)) return std::move(*found);
    return trackers_.entry(repo_key, [&](auto& entry) -> std::shared_ptr<IgnoreTracker> {
      return entry.or_insert_with([&] { return std::make_shared<IgnoreTracker>(global_); });
    });
  }

  // The repository's tracker decides; without one, the global rules alone.
  [[nodiscard]] bool is_ignored(const Key& repo_key, std::string_view path, bool is_dir) const {
    return trackers_.with(repo_key, [&](const std::shared_ptr<IgnoreTracker>* tracker) {
      if (tracker == nullptr) return globally_ignored(global_, path, is_dir);
      return (*tracker)->is_ignored_path(path, is_dir);
    });
  }

  // Drops the repository's tracker (nothing when it has none). Running probes finish against
  // the dropped tracker; the next probe starts a fresh one. The tracker is released outside
  // the bucket lock.
  void clear(const Key& repo_key) { auto removed = trackers_.remove(repo_key); }

  // The tracker's forget_subtree (nothing when the repository has no tracker).
  void forget_subtree(const Key& repo_key, std::string_view dir_path) {
    if (auto found = trackers_.get(repo_key)) (*found)->forget_subtree(dir_path);
  }

  // Whether the repository's tracker holds `dir_path` as probed (false without a tracker).
  template <class Q>
  [[nodiscard]] bool is_probed(const Q& repo_key, std::string_view dir_path) const {
    return trackers_.with(repo_key, [&](const std::shared_ptr<IgnoreTracker>* tracker) {
      return tracker != nullptr && (*tracker)->is_probed(dir_path);
    });
  }

  [[nodiscard]] bool has_tracker(const Key& repo_key) const { return trackers_.contains(repo_key); }
  [[nodiscard]] const ignore::GlobalIgnoreMatcher& global() const { return global_; }

 private:
  orvix::platform::ShardedMap<Key, std::shared_ptr<IgnoreTracker>, Hash, Eq> trackers_;
  ignore::GlobalIgnoreMatcher global_;
};

}  // namespace orvixfs_core::orvix_data
