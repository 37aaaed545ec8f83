#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orvixfs-core/orvix_ll/inode/file_wal_key.h"
#include "platform/sharded_map.h"

namespace orvixfs_core::orvix_ll {

// Materialised conflict texts keyed by (addr, incarnation, repo_id).
class ConflictCache {
 public:
  void insert(const FileWalKey& key, std::shared_ptr<const std::string> text);
  [[nodiscard]] std::optional<std::shared_ptr<const std::string>> get(const FileWalKey& key) const;
  // Drops one entry; never fails.
  void remove(const FileWalKey& key);

 private:
  orvix::platform::ShardedMap<FileWalKey, std::shared_ptr<const std::string>, FileWalKeyHash> entries_;
};

}  // namespace orvixfs_core::orvix_ll
