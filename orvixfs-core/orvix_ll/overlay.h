#pragma once
// The directory overlay as the inode core sees it: the conflict view of a conflicted file, and
// attaching a local copy of a file's content to its BlobCopy backing.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvixfs-core/orvix_ll/file_wal_key.h"
#include "orvixfs-core/orvix_ll/inode_backing.h"
#include "orvixfs-core/orvix_ll/ll_error.h"
#include "vcs-proto/object_oid.h"

namespace orvixfs_core {
class EphemeralHeap;
}

namespace orvixfs_core::orvix_ll {

class InodeShared;
class OrvixLL;

// A local copy of a BlobCopy file's content.
struct LocalContent {
    std::vector<std::uint8_t> bytes;
    vcs_proto::BlobOid oid;  // the blob the BlobCopy started from
    std::uint32_t mode = 0;  // of the ephemeral node
};

class Overlay {
public:
    virtual ~Overlay() = default;

    // The text a conflicted file shows, when it can be formatted without materialising.
    [[nodiscard]] virtual std::optional<std::string> format_conflict_text(const ConflictedObject& object,
                                                                          const FileWalKey& key) = 0;
    // Materialises the conflict text; fails with the merge-shape error when the conflict does not
    // have exactly one more add than removes.
    [[nodiscard]] virtual std::expected<std::string, LlError> materialize_conflict(const ConflictedObject& object,
                                                                                  const FileWalKey& key) = 0;

    // Gives the BlobCopy backing of inode `addr` (of the incarnation `shared`) its local copy.
    // Nothing to do without content. Fails with Stale when the record is gone, detached, of
    // another incarnation, or no longer a BlobCopy of `content.oid`; with a Fault when the node
    // cannot be made.
    [[nodiscard]] static std::expected<void, LlError> attach_local_content(
        OrvixLL& ll, EphemeralHeap& heap, std::uint64_t addr, const std::shared_ptr<InodeShared>& shared,
        std::optional<LocalContent> content);
};

}  // namespace orvixfs_core::orvix_ll
