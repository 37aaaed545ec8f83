#pragma once
// Conflict texts keyed by content: the object IDs of the conflict's sides and bases and the form
// of the text. The same key means the same text in every process, so the texts can live on disk
// and outlast the inodes that showed them; a write changes the sides, hence the key, and needs
// no removal. The memory tier is bounded by its budget (the text's length is its weight).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvixfs-core/orvix_data/cache/hybrid_cache.h"
#include "orvixfs-core/orvix_ll/inode/inode_backing.h"

namespace orvixfs_core::orvix_ll {

// The memory budget of a conflicts cache built without settings.
inline constexpr std::uint64_t kDefaultConflictMemoryBytes = 16ull << 20;

// The cache key of a conflict's text.
[[nodiscard]] std::string conflict_view_key(const ConflictedObject& conflict);

class ConflictCache {
 public:
  // Memory-only with the default budget.
  ConflictCache();
  explicit ConflictCache(std::shared_ptr<orvix_data::cache::ConflictCache> cache);

  void insert(const ConflictedObject& conflict, std::shared_ptr<const std::string> text);
  // None on a miss; a failed disk read counts as a miss (logged).
  [[nodiscard]] std::shared_ptr<const std::string> get(const ConflictedObject& conflict) const;
  [[nodiscard]] orvix_data::cache::ConflictCache& store() const { return *cache_; }

 private:
  std::shared_ptr<orvix_data::cache::ConflictCache> cache_;
};

}  // namespace orvixfs_core::orvix_ll
