#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvixfs-core/orvix_ll/inode/inode_attr.h"
#include "orvixfs-core/orvix_ll/inode/inode_backing.h"
#include "orvixfs-core/orvix_ll/inode/inode_shared.h"
#include "vcs-proto/ids/repo_id.h"

namespace orvixfs_core::orvix_ll {

// One entry of the inode table.
struct InodeRecord {
  InodeAttr attr;
  // The repository root whose tree holds the inode: itself for a mount root, the parent's value
  // for a child made inside a repository, none for the root and layout scaffolding.
  std::optional<std::uint64_t> repo_root;
  std::string name;  // name in the parent; empty for the root
  InodeBacking backing;
  std::shared_ptr<InodeShared> shared;
  // Live counted references (InodeRef); changed only under the write lock of the record's
  // itable shard.
  std::uint64_t refcount = 0;
  bool read_only = false;
  // Left the tree while still referenced; readers treat it as absent. Only goes false -> true.
  bool detached = false;
  // Never evicted (layout inodes). Only goes false -> true.
  bool pinned = false;

  // A record with the next incarnation and a fresh InodeShared; not inserted anywhere.
  [[nodiscard]] static InodeRecord make(std::string_view name, const InodeAttr& attr, const InodeBacking& backing,
                                        std::optional<std::uint64_t> repo_root, bool read_only, vcs_proto::RepoId repo_id);
};

// The next value of the process-wide incarnation counter (starts at 1).
[[nodiscard]] std::uint64_t next_incarnation();

}  // namespace orvixfs_core::orvix_ll
