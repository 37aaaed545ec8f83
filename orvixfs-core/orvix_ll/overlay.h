#pragma once
// The overlay: what a file shows when its content does not simply come from the service's blob.
// A conflicted file shows its conflict text (conflict_text.h), built from the blobs of its sides
// and bases and kept in the core's conflict cache; a file whose content was taken over locally
// gets a copy in the ephemeral heap. The overlay holds no state of its own beyond the data layer
// it fetches through.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sync/service_call_free.h"
#include "orvixfs-core/orvix_ll/inode/file_wal_key.h"
#include "orvixfs-core/orvix_ll/inode/inode_backing.h"
#include "orvixfs-core/orvix_ll/inode/ll_error.h"
#include "vcs-proto/ids/object_oid.h"

namespace orvixfs_core::orvix_data {
class OrvixData;
}  // namespace orvixfs_core::orvix_data

namespace orvixfs_core::orvix_ll {

class InodeShared;
class OrvixLL;

// The node's children, or nothing without a node.
[[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<EphemeralNode>>> ephemeral_children_or_empty(
    std::shared_ptr<EphemeralNode> node);

// The directory `dir_path` of the repository's ephemeral tree, made as needed. Fails with
// NotDirectory(`addr`, the inode being placed there) when a component exists and is no directory
// (logged as "failed to add ephemeral parent dir").
[[nodiscard]] std::expected<std::shared_ptr<EphemeralNode>, LlError> ensure_ephemeral_dirs(
    EphemeralHeap& heap, std::uint64_t addr, std::string_view org, std::string_view repo, std::string_view dir_path);

// A local copy of a BlobCopy file's content.
struct LocalContent {
  std::vector<std::uint8_t> bytes;
  vcs_proto::BlobOid oid;  // the blob the BlobCopy started from
  std::uint32_t mode = 0;  // of the ephemeral node
};

class Overlay {
 public:
  explicit Overlay(std::shared_ptr<orvix_data::OrvixData> data) : data_(std::move(data)) {}

  // The cached text of `conflict`, if any.
  [[nodiscard]] std::optional<std::string> cached_conflict_view(OrvixLL& ll, const ConflictedObject& conflict) const;

  // Fetches every term of the conflict of inode `addr` (concurrently; an absent term is empty
  // without a fetch) and builds its text. Fails with an internal fault "conflict has {a} adds
  // and {r} removes; a merge needs one more add than remove" before fetching anything; with
  // the inode's repository lookup error; with Data for a failed fetch.
  [[nodiscard]] std::expected<std::string, LlError> materialize_conflict(OrvixLL& ll, std::uint64_t addr,
                                                                         const ConflictedObject& conflict) const
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

  // The conflict text of inode `addr` (`key` is its FileWalKey): from the cache (keyed by the
  // conflict's content), or built and then cached, and its length recorded as the inode's size,
  // only while the inode is still that incarnation and no publication step of its repository
  // runs; otherwise the built text is returned without caching. Errors: those of
  // materialize_conflict.
  [[nodiscard]] std::expected<std::shared_ptr<const std::string>, LlError> conflict_view(OrvixLL& ll, std::uint64_t addr,
                                                                                         const FileWalKey& key,
                                                                                         const ConflictedObject& conflict) const
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

  // Brings a tracked file's record in line with the conflicts its repository records now: a file
  // the repository reports conflicted becomes a conflicted entry, unless it has staged content or
  // this mount published to its path since; a conflicted entry gets its text's length as its size.
  // While a publication step of the repository runs, the entry is left as it is. Errors: those of
  // conflict_view.
  [[nodiscard]] std::expected<void, LlError> refresh_conflict(OrvixLL& ll, std::uint64_t addr) const;

  // The node at the inode's path in the ephemeral heap, or null (also when the inode lies in no
  // repository). An Ignored backing without a node remembers it, and takes its size.
  [[nodiscard]] static std::shared_ptr<EphemeralNode> ephemeral_node_for(OrvixLL& ll, EphemeralHeap& heap, std::uint64_t addr);

  // The inode's ephemeral node, made from blob `blob` (with the inode's permission bits, 0o644
  // when it left the table) when there is none: for a write to an ignored file whose content
  // still comes from the service. A node another caller linked first wins. Errors: the
  // repository lookup's; Data for the fetch; a System fault when the node cannot be made;
  // NotDirectory when a parent component in the ephemeral tree is no directory.
  // With `fetched`, the blob's content read beforehand, nothing is fetched here.
  [[nodiscard]] std::expected<std::shared_ptr<EphemeralNode>, LlError> link_ephemeral(
      OrvixLL& ll, EphemeralHeap& heap, std::uint64_t addr, const vcs_proto::BlobOid& blob,
      const std::vector<std::uint8_t>* fetched = nullptr) const;

  // Gives the BlobCopy backing of inode `addr` (of the incarnation `shared`) its local copy.
  // Nothing to do without content. Fails with Stale when the record is gone, detached, of
  // another incarnation, or no longer a BlobCopy of `content.oid`; with a Fault when the node
  // cannot be made.
  [[nodiscard]] static std::expected<void, LlError> attach_local_content(OrvixLL& ll, EphemeralHeap& heap, std::uint64_t addr,
                                                                         const std::shared_ptr<InodeShared>& shared,
                                                                         std::optional<LocalContent> content);

 private:
  std::shared_ptr<orvix_data::OrvixData> data_;
};

}  // namespace orvixfs_core::orvix_ll
