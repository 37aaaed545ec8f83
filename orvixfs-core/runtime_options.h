#pragma once
// RuntimeOptions: everything a new file system is built from. The configuration supplies the
// organisation, token, repositories, layout, base URL and disk cache; everything else is a
// built-in default, changed only by ORVIX_CACHE_ENABLED and ORVIX_PREFETCH_ENABLED.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvix-dev/client/transport/retry/retry_config.h"
#include "orvixfs-core/layout/layout.h"

namespace orvixfs_core {

inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.orvix.dev";

// The memory tier of the content caches.
struct MemoryCacheSetting {
  struct Off {
    friend bool operator==(const Off&, const Off&) = default;
  };
  struct Auto {
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  struct Fixed {
    std::uint64_t bytes = 0;
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  std::variant<Off, Auto, Fixed> value = Auto{};
  friend bool operator==(const MemoryCacheSetting&, const MemoryCacheSetting&) = default;
};

// The disk tier: none, the automatic pool at `path`, or a dedicated cache of a fixed size.
struct DiskCacheConfig {
  struct Disabled {
    friend bool operator==(const Disabled&, const Disabled&) = default;
  };
  struct Auto {
    std::filesystem::path path;
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  struct Enabled {
    std::filesystem::path path;
    std::uint64_t max_size_bytes = 0;
    friend bool operator==(const Enabled&, const Enabled&) = default;
  };
  std::variant<Disabled, Auto, Enabled> value = Disabled{};
  friend bool operator==(const DiskCacheConfig&, const DiskCacheConfig&) = default;
};

struct CacheSettings {
  MemoryCacheSetting memory;
  DiskCacheConfig disk;
  std::uint64_t block_size = 16ull << 20;
};

struct WalSettings {
  std::filesystem::path dir;  // see default_wal_dir
  std::chrono::milliseconds pacing_delay_1{500};
  std::chrono::milliseconds pacing_delay_2{500};
  std::chrono::milliseconds sweep_interval{100};
  std::uint64_t chunk_size = 64ull << 20;
};

// The disk-cache request of the configuration: a directory, with a size for a dedicated cache.
struct DiskCacheRequest {
  std::filesystem::path path;
  std::optional<std::uint64_t> max_size_bytes;
};

// A prefetch setting handed unchanged to the prefetcher; nothing here sets one.
struct PrefetchSetting {};

struct RuntimeOptions {
  std::optional<PrefetchSetting> prefetch_setting;
  std::uint64_t prefetch_concurrency = 8;
  double prefetch_ratio = 0.8;
  bool prefetch_enabled = true;
  CacheSettings cache;
  std::string org;
  std::vector<layout::RepoMountSpec> repos;
  std::string access_token;
  WalSettings wal;
  std::string api_base_url{kDefaultApiBaseUrl};
  std::string auxiliary_text;
  std::optional<std::string> ignore_rules;  // absent: no built-in rules
  layout::Layout layout;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // The service client's retry settings; none: the defaults. Not part of the configuration
  // (tests set a short budget).
  std::optional<orvix_dev::client::RetryConfig> retry;

  // Parses the layout (its error is the only failure), fills the defaults, applies the
  // environment switches, the disk-cache request and the base URL without one trailing "/v1".
  [[nodiscard]] static std::expected<RuntimeOptions, layout::LayoutDocumentError> build(
      std::string org, std::string access_token, std::string layout_text, std::vector<layout::RepoMountSpec> repos,
      std::optional<std::string> api_base_url, std::optional<DiskCacheRequest> disk_cache);

  // Every field not given at its default; reads TMPDIR and the real user and group IDs.
  [[nodiscard]] static RuntimeOptions with_defaults(std::string org, std::vector<layout::RepoMountSpec> repos,
                                                    std::string access_token, layout::Layout layout);

  [[nodiscard]] std::expected<void, layout::LayoutError> validate_layout() const;
};

// True when the variable is set, valid UTF-8, and trimmed of white space and lower-cased is
// "0", "no", "off" or "false".
[[nodiscard]] bool env_flag_disabled(const char* name);

// TMPDIR (or "/tmp" when unset or empty) joined with "orvixfs-wal". An empty TMPDIR counts as
// unset so that no scratch directory is ever relative to the working directory.
[[nodiscard]] std::filesystem::path default_wal_dir();

// The base of scratch directories: TMPDIR when it is an absolute path, else "/tmp" (unset,
// empty or relative).
[[nodiscard]] std::filesystem::path scratch_base_dir();

// The text without one trailing "/v1" (exactly these three characters).
[[nodiscard]] std::string strip_version_suffix(std::string url);

}  // namespace orvixfs_core
