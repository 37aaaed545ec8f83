/*
 * Turns a file system's runtime options into a claim on the registry and divides the granted
 * memory and disk between a tree cache and a blob cache. Options map to settings, settings to a
 * memory claim and a disk request, and the registry answers with one grant. The resize callback is
 * registered after both caches are built, and it applies later memory changes with the same split.
 * One registration id ties the claim, the callback and the final unregister together.
 */
#include "orvixfs-core/orvix_data/cache/bundle.h"

namespace orvixfs_core::orvix_data::cache {

CacheSettings cache_settings_from(const orvixfs_core::CacheSettings& options) {
  CacheSettings out;
  using M = orvixfs_core::MemoryCacheSetting;
  using D = orvixfs_core::DiskCacheConfig;
  if (std::holds_alternative<M::Off>(options.memory.value)) {
    out.memory.value = MemorySetting::Disabled{};
  } else if (const auto* f = std::get_if<M::Fixed>(&options.memory.value)) {
    out.memory.value = MemorySetting::Fixed{f->bytes};
  } else {
    out.memory.value = MemorySetting::Auto{};
  }
  // With neither Auto nor Enabled, out.disk keeps its default, Disabled.
  if (const auto* a = std::get_if<D::Auto>(&options.disk.value)) {
    out.disk.value = DiskSetting::Auto{a->path};
  } else if (const auto* e = std::get_if<D::Enabled>(&options.disk.value)) {
    out.disk.value = DiskSetting::Enabled{e->path, e->max_size_bytes};
  }
  out.block_size_bytes = options.block_size;
  return out;
}

MemoryClaim memory_claim_of(const MemorySetting& memory) {
  if (std::holds_alternative<MemorySetting::Auto>(memory.value)) return MemoryClaim::automatic();
  if (const auto* f = std::get_if<MemorySetting::Fixed>(&memory.value)) return MemoryClaim::explicit_bytes(f->bytes);
  // Disabled still makes a claim, of zero bytes, so create follows one path for every setting.
  return MemoryClaim::explicit_bytes(0);
}

DiskRequest disk_request_of(const DiskSetting& disk, std::uint64_t block_size_bytes) {
  if (const auto* e = std::get_if<DiskSetting::Enabled>(&disk.value)) return {DiskRequest::Explicit{e->max_size_bytes, e->path}};
  // The floor matches the one create applies: a block size of 1024 is requested as 4096.
  if (const auto* a = std::get_if<DiskSetting::Auto>(&disk.value))
    return {DiskRequest::Auto{std::max(block_size_bytes, kMinBlockSize), a->path}};
  return {DiskRequest::Disabled{}};
}

void CacheBundle::resize_memory(TreeCache& trees, BlobCache& blobs, std::uint64_t a) {
  // The remainder goes to blobs, so nothing is lost: 7 bytes give trees 1 and blobs 6.
  const Split s = split_share(a);
  trees.resize_memory(s.trees);
  blobs.resize_memory(s.blobs);
}

std::expected<std::unique_ptr<CacheBundle>, CacheError> CacheBundle::create(const CacheSettings& settings,
                                                                            std::optional<InMemoryRegistry> trees_metrics,
                                                                            std::optional<InMemoryRegistry> blobs_metrics,
                                                                            CacheRegistry& registry) {
  const CacheGrant grant =
      registry.claim_disk(memory_claim_of(settings.memory), disk_request_of(settings.disk, settings.block_size_bytes));
  // Exactly one unregister follows the claim unless the bundle takes it over.
  struct Claim {
    CacheRegistry& registry;
    std::uint64_t id;
    // Stays true through the early returns below, so a failed build gives the claim back.
    bool owned = true;
    ~Claim() {
      if (owned) registry.unregister(id);
    }
  } claim{registry, grant.registration_id};

  const Split memory = split_share(grant.memory_bytes);
  // Without a granted directory both disk shares stay 0 and both paths stay empty.
  Split disk;
  std::optional<std::filesystem::path> trees_dir, blobs_dir;
  if (grant.disk_dir) {
    disk = split_share(grant.disk_bytes);
    trees_dir = *grant.disk_dir / "trees";
    blobs_dir = *grant.disk_dir / "blobs";
  }
  const std::uint64_t block = std::max(settings.block_size_bytes, kMinBlockSize);

  auto trees = build_tree_cache(CacheBuildInputs{memory.trees, trees_dir, disk.trees, block, std::move(trees_metrics)});
  if (!trees) return std::unexpected(std::move(trees.error()));
  auto blobs = build_blob_cache(CacheBuildInputs{memory.blobs, blobs_dir, disk.blobs, block, std::move(blobs_metrics)});
  if (!blobs) return std::unexpected(std::move(blobs.error()));

  // The callback holds its own shared pointers, so both caches live at least as long as it does;
  // they are copied here, before the moves below.
  registry.register_bundle(grant.registration_id, [t = *trees, b = *blobs](std::uint64_t a) { resize_memory(*t, *b, a); });
  claim.owned = false;
  return std::unique_ptr<CacheBundle>(
      new CacheBundle(registry, grant.registration_id, std::move(*trees), std::move(*blobs), disk.blobs));
}

CacheBundle::CacheBundle(CacheRegistry& registry, std::uint64_t id, std::shared_ptr<TreeCache> trees,
                         std::shared_ptr<BlobCache> blobs, std::uint64_t blob_disk_bytes)
    : registry_(&registry),
      registration_id_(id),
      trees_(std::move(trees)),
      blobs_(std::move(blobs)),
      blob_disk_bytes_(blob_disk_bytes) {}

// Runs before the members are destroyed, so the caches still exist during the unregister. The
// registry must outlive the bundle.
CacheBundle::~CacheBundle() { registry_->unregister(registration_id_); }

}  // namespace orvixfs_core::orvix_data::cache
