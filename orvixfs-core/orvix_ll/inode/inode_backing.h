#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vcs-proto/ids/object_oid.h"

namespace orvixfs_core::heap {
class EphemeralHeap;
class EphemeralNode;
}  // namespace orvixfs_core::heap

namespace orvixfs_core::orvix_ll {

// The local heap's nodes, which the core's records hold, by their short names.
using heap::EphemeralHeap;
using heap::EphemeralNode;

// A conflicted entry of a repository tree: the sides of the merge, none for an absent side.
// It carries no single object ID.
struct ConflictedObject {
  std::vector<std::optional<vcs_proto::OidBytes>> removes;
  std::vector<std::optional<vcs_proto::OidBytes>> adds;

  bool operator==(const ConflictedObject&) const = default;
};

// An object of a repository tree: a tree, a blob or a conflicted entry.
struct TreeObject {
  vcs_proto::TreeOid oid;
  bool operator==(const TreeObject&) const = default;
};
struct BlobObject {
  vcs_proto::BlobOid oid;
  bool operator==(const BlobObject&) const = default;
};
using RepoObject = std::variant<TreeObject, BlobObject, ConflictedObject>;

namespace backing {

// No stored content: the root and layout scaffolding (content, if any, in the inode side map).
struct Synthetic {
  bool operator==(const Synthetic&) const = default;
};

// An entry of the repository's tree.
struct Tracked {
  RepoObject object;
  bool operator==(const Tracked&) const = default;
};

// A tracked object shadowed locally because its name is ignored; `node` holds the local
// content when there is one.
struct Ignored {
  RepoObject object;
  std::shared_ptr<EphemeralNode> node;
  bool operator==(const Ignored&) const = default;
};

// A file whose content has been taken over locally: the blob it started from and an optional
// local copy held in the ephemeral heap (Overlay::attach_local_content).
struct BlobCopy {
  vcs_proto::BlobOid oid;
  std::shared_ptr<EphemeralNode> local;
  bool operator==(const BlobCopy&) const = default;
};

// A local-only file kept in the ephemeral heap.
struct LocalOnly {
  std::shared_ptr<EphemeralNode> node;
  bool operator==(const LocalOnly&) const = default;
};

}  // namespace backing

// Where the content of an inode comes from.
using InodeBacking = std::variant<backing::Synthetic, backing::Tracked, backing::Ignored, backing::BlobCopy, backing::LocalOnly>;

// The ephemeral node that holds the inode's content locally, if any.
[[nodiscard]] std::shared_ptr<EphemeralNode> backing_node(const InodeBacking& backing);

// The blob's object ID when the backing stands for a repository blob (tracked, ignored or copied).
[[nodiscard]] std::optional<vcs_proto::BlobOid> backing_blob_oid(const InodeBacking& backing);

// The tree's object ID when the backing is a repository tree (tracked or ignored).
[[nodiscard]] std::optional<vcs_proto::TreeOid> backing_tree_oid(const InodeBacking& backing);

[[nodiscard]] std::string backing_debug(const InodeBacking& backing);

}  // namespace orvixfs_core::orvix_ll
