#pragma once
// A directory listing taken in one piece: the handle that LookupOps::opendir returns.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvixfs-core/orvix_ll/inode/inode_attr.h"
#include "orvixfs-core/orvix_ll/inode/inode_ref.h"

namespace orvixfs_core::orvix_ll {

// One entry of a listing: the name's bytes and the child's attributes. Never "." or "..".
struct DirEntry {
  std::string name;
  InodeAttr attr;
  bool operator==(const DirEntry&) const = default;
};

// An immutable snapshot of a directory's entries, sorted bytewise by name. Dropped by its owner;
// there is no handle table entry for it.
struct DirHandle {
  std::vector<DirEntry> entries;
  std::shared_ptr<const InodeRef> dir;
  std::uint64_t fh = 0;
};

}  // namespace orvixfs_core::orvix_ll
