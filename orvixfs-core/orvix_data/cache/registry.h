#pragma once
// CacheRegistry: the one process-wide object that sizes the trees and blobs caches of every file
// system. It splits one memory budget among the bundles that asked for an automatic share and
// hands the automatic disk pool of a mount to the first bundle that asks for it. Nothing here
// fails: every problem becomes a WARN event and a smaller or absent grant.
//
// All fields sit behind one mutex, held for a whole operation, including the file-system queries
// of a claim and the resize callbacks; a resize callback must not call into the registry.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/sync/plain_mutex.h"

namespace orvixfs_core::orvix_data::cache {

inline constexpr std::uint64_t CACHE_BUDGET_FLOOR_BYTES = 320ull << 20;
inline constexpr std::uint64_t FALLBACK_TOTAL_RAM_BYTES = 8ull << 30;
inline constexpr std::uint64_t MIN_AUTO_MEMORY_BYTES = 16ull << 20;
inline constexpr std::uint64_t MIN_DISK_BUNDLE_BYTES = 100ull << 20;

inline constexpr char kRegistryTarget[] = "orvixfs_core::orvix_data::cache::registry";

struct MemoryClaim {
  struct Explicit {
    std::uint64_t bytes = 0;
  };
  struct Auto {};
  std::variant<Explicit, Auto> value;

  static MemoryClaim explicit_bytes(std::uint64_t bytes) { return {Explicit{bytes}}; }
  static MemoryClaim automatic() { return {Auto{}}; }
  [[nodiscard]] bool is_auto() const { return std::holds_alternative<Auto>(value); }
};

struct DiskClaim {
  struct None {};
  struct Explicit {
    std::filesystem::path path;
    std::uint64_t size_bytes = 0;
  };
  struct Auto {
    std::filesystem::path path;
    std::uint64_t mount_id = 0;
    std::uint64_t pool_bytes = 0;
  };
  std::variant<None, Explicit, Auto> value;
};

struct DiskRequest {
  struct Disabled {};
  struct Explicit {
    std::uint64_t max_size_bytes = 0;
    std::filesystem::path path;
  };
  struct Auto {
    std::uint64_t block_size_bytes = 0;  // already raised to at least 4096
    std::filesystem::path path;
  };
  std::variant<Disabled, Explicit, Auto> value;
};

struct CacheGrant {
  std::optional<std::filesystem::path> disk_dir;
  std::uint64_t disk_bytes = 0;
  std::uint64_t registration_id = 0;
  std::uint64_t memory_bytes = 0;
};

using ResizeCallback = std::function<void(std::uint64_t)>;

struct CacheClaim {
  MemoryClaim memory;
  DiskClaim disk;
  std::uint64_t id = 0;
  ResizeCallback resize;  // empty until register_bundle
};

// The Linux services the registry asks; tests substitute their own answers.
class SystemProbe {
 public:
  struct OpenFileLimit {
    std::optional<std::uint64_t> soft;  // none when unlimited
    std::optional<std::uint64_t> hard;
  };

  virtual ~SystemProbe() = default;
  // Raises the soft open-file limit up to the hard limit and at most 1,048,576, logging the outcome.
  virtual void raise_open_file_limit() = 0;
  // Total RAM times the memory unit (sysinfo); none when the call fails.
  virtual std::optional<std::uint64_t> total_ram() = 0;
  // Whether the path exists, following symbolic links.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // st_dev of the path (stat, following links); none when the query fails.
  virtual std::optional<std::uint64_t> device_of(const std::filesystem::path& path) = 0;
  // Blocks available to unprivileged users times the fragment size (statvfs).
  virtual std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path) = 0;
  // getrlimit(RLIMIT_NOFILE); the error text when it fails.
  virtual std::variant<OpenFileLimit, std::string> open_file_limit() = 0;
};

// The real system calls.
[[nodiscard]] std::shared_ptr<SystemProbe> linux_system_probe();

// The device number of the mount holding `path`, judged by its nearest existing ancestor; none
// when no ancestor exists, the path holds a NUL byte, or stat fails.
[[nodiscard]] std::optional<std::uint64_t> mount_id_of(const std::filesystem::path& path, SystemProbe& probe);
[[nodiscard]] std::optional<std::uint64_t> mount_id_of(const std::filesystem::path& path);

class CacheRegistry {
 public:
  // The process-wide registry, built on first use.
  [[nodiscard]] static CacheRegistry& global();

  // A registry of its own over `probe` (tests, and the global one over the real calls).
  explicit CacheRegistry(std::shared_ptr<SystemProbe> probe);
  CacheRegistry(const CacheRegistry&) = delete;
  CacheRegistry& operator=(const CacheRegistry&) = delete;

  [[nodiscard]] CacheGrant claim_disk(const MemoryClaim& memory, const DiskRequest& disk);
  void register_bundle(std::uint64_t registration_id, ResizeCallback resize);
  void unregister(std::uint64_t registration_id);

  [[nodiscard]] std::uint64_t memory_budget() const { return memory_budget_; }
  // A copy of the claims without their callbacks (for inspection).
  [[nodiscard]] std::vector<CacheClaim> claims_snapshot() const;

 private:
  std::uint64_t rebalance(bool extra_auto) const ORVIX_REQUIRES(mutex_);
  void rebalance_and_apply() ORVIX_REQUIRES(mutex_);
  DiskClaim::Auto decide_auto_disk(const DiskRequest::Auto& request, CacheGrant& grant) ORVIX_REQUIRES(mutex_);

  std::shared_ptr<SystemProbe> probe_;
  std::uint64_t memory_budget_ = 0;
  mutable orvix::platform::PlainMutex mutex_;
  std::vector<CacheClaim> claims_ ORVIX_GUARDED_BY(mutex_);
  std::uint64_t next_id_ ORVIX_GUARDED_BY(mutex_) = 0;
};

}  // namespace orvixfs_core::orvix_data::cache
