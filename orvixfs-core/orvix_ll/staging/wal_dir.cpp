/*
 * Chooses the log's directory by comparing paths part by part, without looking at the disk, and
 * creates a scratch directory for it. wal_scratch_dir resolves the directory first and then
 * compares the result with the default.
 */
#include "orvixfs-core/orvix_ll/staging/wal_dir.h"

#include <string>
#include <string_view>
#include <vector>

#include "orvixfs-core/runtime_options.h"

namespace orvixfs_core::orvix_ll {

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      const auto text = part.string();
      // A trailing slash yields an empty part, which is dropped. The leading root is kept, so "/a"
      // and "a" differ.
      if (!text.empty() && text != "/") {
        out.push_back(text);
      } else if (text == "/" && out.empty()) {
        out.push_back(text);
      }
    }
    return out;
  };
  return components(a) == components(b);
}

std::filesystem::path resolve_wal_dir(const std::filesystem::path& configured, const std::optional<DiskCacheDir>& disk_cache) {
  if (disk_cache && same_components(configured, default_wal_dir())) {
    return disk_cache->dir / "wal";
  }
  return configured;
}

std::expected<heap::ScratchDir, std::error_code> wal_scratch_dir(const std::filesystem::path& configured,
                                                                 const std::optional<DiskCacheDir>& disk_cache) {
  constexpr std::string_view kPrefix = "orvixfs-wal";
  const auto dir = resolve_wal_dir(configured, disk_cache);
  // Tests the resolved path: a default replaced by the disk cache's directory goes to create()
  // below.
  if (same_components(dir, default_wal_dir())) {
    return heap::ScratchDir::create_in_temp(kPrefix);
  }
  return heap::ScratchDir::create(dir, kPrefix);
}

}  // namespace orvixfs_core::orvix_ll
