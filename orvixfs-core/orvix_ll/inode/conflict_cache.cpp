#include "orvixfs-core/orvix_ll/inode/conflict_cache.h"

namespace orvixfs_core::orvix_ll {

void ConflictCache::insert(const FileWalKey& key, std::shared_ptr<const std::string> text) {
  (void)entries_.insert(key, std::move(text));
}

std::optional<std::shared_ptr<const std::string>> ConflictCache::get(const FileWalKey& key) const { return entries_.get(key); }

void ConflictCache::remove(const FileWalKey& key) { (void)entries_.remove(key); }

}  // namespace orvixfs_core::orvix_ll
