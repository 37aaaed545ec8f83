#pragma once
// CacheBundle: the trees and blobs caches of one file system, sized by the process-wide
// registry. Trees get a fifth of the memory share and of the disk pool, blobs the rest; the
// pool's subdirectories are "trees" and "blobs". Dropping the bundle unregisters its claim.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <variant>

#include "orvixfs-core/orvix_data/cache/cache_error.h"
#include "orvixfs-core/orvix_data/cache/hybrid_cache.h"
#include "orvixfs-core/orvix_data/cache/metrics.h"
#include "orvixfs-core/orvix_data/cache/registry.h"
#include "orvixfs-core/runtime_options.h"

namespace orvixfs_core::orvix_data::cache {

inline constexpr std::uint64_t kMinBlockSize = 4096;

// The cache settings of a file system, one to one with its runtime options.
struct MemorySetting {
  struct Disabled {};
  struct Auto {};
  struct Fixed {
    std::uint64_t bytes = 0;
  };
  std::variant<Disabled, Auto, Fixed> value = Auto{};
};

struct DiskSetting {
  struct Disabled {};
  struct Auto {
    std::filesystem::path path;
  };
  struct Enabled {
    std::filesystem::path path;
    std::uint64_t max_size_bytes = 0;
  };
  std::variant<Disabled, Auto, Enabled> value = Disabled{};
};

struct CacheSettings {
  MemorySetting memory;
  DiskSetting disk;
  std::uint64_t block_size_bytes = 16ull << 20;
};

// The cache settings of a file system's runtime options.
[[nodiscard]] CacheSettings cache_settings_from(const orvixfs_core::CacheSettings& options);

[[nodiscard]] MemoryClaim memory_claim_of(const MemorySetting& memory);
[[nodiscard]] DiskRequest disk_request_of(const DiskSetting& disk, std::uint64_t block_size_bytes);

// Share `m`: trees m / 5, blobs m - m / 5.
struct Split {
  std::uint64_t trees = 0;
  std::uint64_t blobs = 0;
};
[[nodiscard]] inline Split split_share(std::uint64_t m) { return {m / 5, m - m / 5}; }

class CacheBundle {
 public:
  // Claims from `registry`, builds trees then blobs, registers the resize callback. A failed
  // build unregisters the claim and returns the build error.
  [[nodiscard]] static std::expected<std::unique_ptr<CacheBundle>, CacheError> create(
      const CacheSettings& settings, std::optional<InMemoryRegistry> trees_metrics, std::optional<InMemoryRegistry> blobs_metrics,
      CacheRegistry& registry = CacheRegistry::global());

  ~CacheBundle();
  CacheBundle(const CacheBundle&) = delete;
  CacheBundle& operator=(const CacheBundle&) = delete;

  // Trees get a / 5, blobs the rest.
  static void resize_memory(TreeCache& trees, BlobCache& blobs, std::uint64_t a);

  [[nodiscard]] const std::shared_ptr<TreeCache>& trees() const { return trees_; }
  [[nodiscard]] const std::shared_ptr<BlobCache>& blobs() const { return blobs_; }
  [[nodiscard]] std::uint64_t registration_id() const { return registration_id_; }
  [[nodiscard]] std::uint64_t blob_disk_bytes() const { return blob_disk_bytes_; }

 private:
  CacheBundle(CacheRegistry& registry, std::uint64_t id, std::shared_ptr<TreeCache> trees, std::shared_ptr<BlobCache> blobs,
              std::uint64_t blob_disk_bytes);

  CacheRegistry* registry_;
  std::uint64_t registration_id_;
  std::shared_ptr<TreeCache> trees_;
  std::shared_ptr<BlobCache> blobs_;
  std::uint64_t blob_disk_bytes_;
};

}  // namespace orvixfs_core::orvix_data::cache
