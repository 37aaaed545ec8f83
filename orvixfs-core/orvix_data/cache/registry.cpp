/*
 * Grants each bundle a memory share and perhaps a disk pool, and divides the memory anew whenever
 * a claim is added, removed or given its callback. A bundle first calls claim_disk, then hands the
 * registration id from its grant to register_bundle to hear of later shares, and to unregister
 * when it is done. Explicit requests are met as asked, while automatic ones split what the
 * explicit ones leave. Shares are recomputed from the claims list each time, and questions to the
 * system go through a replaceable probe.
 */
#include "orvixfs-core/orvix_data/cache/registry.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "orvixfs-core/heap/sys_limits.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_data::cache {

namespace {

// The system calls take a C string, which ends at the first NUL, so a path with one inside would
// be looked up as its shorter front part. The callers treat such a path as not found instead.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

class LinuxProbe final : public SystemProbe {
 public:
  void raise_open_file_limit() override { heap::raise_open_file_limit(); }
  std::optional<std::uint64_t> total_ram() override {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.totalram) * static_cast<std::uint64_t>(info.mem_unit);
  }
  bool exists(const std::filesystem::path& path) override {
    struct stat st {};
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
  }
  std::optional<std::uint64_t> device_of(const std::filesystem::path& path) override {
    struct stat st {};
    if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_dev);
  }
  std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path) override {
    struct statvfs st {};
    if (has_nul(path) || ::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  }
  std::variant<OpenFileLimit, std::string> open_file_limit() override {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string(std::strerror(errno));
    OpenFileLimit out;
    // The sentinel for "unlimited" becomes an empty optional, so that decide_auto_disk cannot
    // multiply it as if it were a count of files.
    if (lim.rlim_cur != RLIM_INFINITY) out.soft = lim.rlim_cur;
    if (lim.rlim_max != RLIM_INFINITY) out.hard = lim.rlim_max;
    return out;
  }
};

// The path itself or its nearest existing ancestor; none when there is none.
std::optional<std::filesystem::path> nearest_existing(const std::filesystem::path& path, SystemProbe& probe) {
  if (has_nul(path)) return std::nullopt;
  std::filesystem::path p = path;
  // Climbs one component per turn. If only /a exists, /a/b/c is tried, then /a/b, then /a, which
  // is returned. A relative path such as x/y ends at x, which has no parent, and the root ends the
  // walk because it is its own parent.
  while (true) {
    if (!p.empty() && probe.exists(p)) return p;
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    p = p.parent_path();
  }
}

// Dividing first finds the overflow without causing it, and testing a for zero keeps that division
// defined. A product that is too large becomes the maximum, so a cap computed from it stays loose
// rather than wrapping to a small number.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

std::shared_ptr<SystemProbe> linux_system_probe() { return std::make_shared<LinuxProbe>(); }

std::optional<std::uint64_t> mount_id_of(const std::filesystem::path& path, SystemProbe& probe) {
  auto existing = nearest_existing(path, probe);
  if (!existing) return std::nullopt;
  return probe.device_of(*existing);
}

std::optional<std::uint64_t> mount_id_of(const std::filesystem::path& path) {
  LinuxProbe probe;
  return mount_id_of(path, probe);
}

CacheRegistry& CacheRegistry::global() {
  // Never destroyed: a file system released by a background task while the process exits still
  // unregisters its caches here, after static destructors have run.
  static CacheRegistry* const registry = new CacheRegistry(linux_system_probe());
  return *registry;
}

CacheRegistry::CacheRegistry(std::shared_ptr<SystemProbe> probe) : probe_(std::move(probe)) {
  // Must come before the first claim: decide_auto_disk reads the soft limit for its sizing and
  // should see the raised value.
  probe_->raise_open_file_limit();
  const std::uint64_t total_ram = probe_->total_ram().value_or(FALLBACK_TOTAL_RAM_BYTES);
  // 64 GiB of RAM gives a budget of 2 GiB. 8 GiB would give 256 MiB and is lifted to the 320 MiB
  // floor, which takes effect below 10 GiB. The budget is not changed after construction, so
  // memory_budget reads it without the lock.
  memory_budget_ = std::max(total_ram / 32, CACHE_BUDGET_FLOOR_BYTES);
  ORVIX_INFO(kRegistryTarget, "cache registry initialized", {"total_ram", total_ram}, {"memory_budget", memory_budget_});
}

// Computes the share of one automatic claim and changes nothing; extra_auto counts a claim that is
// not in the list yet. With a 320 MiB budget and 200 MiB claimed explicitly, two automatic claims
// get 60 MiB each. Eight would get 15 MiB, which is under the 16 MiB minimum, so the share becomes
// 0.
std::uint64_t CacheRegistry::rebalance(bool extra_auto) const {
  std::uint64_t explicit_claimed = 0;
  std::uint64_t auto_count = extra_auto ? 1 : 0;
  for (const auto& claim : claims_) {
    if (const auto* e = std::get_if<MemoryClaim::Explicit>(&claim.memory.value)) {
      // An unsigned sum that wraps comes out smaller than it was, so the total is pinned to the
      // maximum and the automatic share falls to 0.
      explicit_claimed = explicit_claimed + e->bytes < explicit_claimed ? std::numeric_limits<std::uint64_t>::max()
                                                                        : explicit_claimed + e->bytes;
    } else {
      ++auto_count;
    }
  }
  // Also keeps the division below from a zero divisor.
  if (auto_count == 0) return 0;
  // Explicit claims may together exceed the budget, and a plain subtraction would then wrap to a
  // huge share.
  const std::uint64_t left = memory_budget_ > explicit_claimed ? memory_budget_ - explicit_claimed : 0;
  const std::uint64_t per_auto = left / auto_count;
  if (per_auto >= MIN_AUTO_MEMORY_BYTES) return per_auto;
  ORVIX_WARN(kRegistryTarget, "cache memory budget exhausted — auto-sized caches will be minimal",
             {"memory_budget", memory_budget_}, {"explicit_claimed", explicit_claimed}, {"auto_count", auto_count},
             {"per_auto", per_auto});
  return 0;
}

void CacheRegistry::rebalance_and_apply() {
  const std::uint64_t share = rebalance(false);
  for (const auto& claim : claims_) {
    // A claim between claim_disk and register_bundle has no callback yet, and calling an empty
    // std::function throws. It is still counted in the share and receives it once registered.
    if (claim.memory.is_auto() && claim.resize) claim.resize(share);
  }
}

// Fills the disk part of the grant and returns the claim to record. Every refusal returns a pool
// of 0 bytes and leaves disk_dir unset, so the bundle runs without a disk cache.
DiskClaim::Auto CacheRegistry::decide_auto_disk(const DiskRequest::Auto& request, CacheGrant& grant) {
  const std::string path_text = request.path.string();
  DiskClaim::Auto out{request.path, 0, 0};
  const auto mount = mount_id_of(request.path, *probe_);
  if (!mount) {
    ORVIX_WARN(kRegistryTarget, "could not determine mount id for disk cache path — disk disabled", {"path", path_text});
    return out;
  }
  out.mount_id = *mount;
  for (const auto& claim : claims_) {
    bool taken = false;
    if (const auto* e = std::get_if<DiskClaim::Explicit>(&claim.disk.value)) {
      // An explicit claim stores only its path, so its mount is looked up again here. It blocks a
      // later automatic pool on the same mount, whatever its size.
      const auto other = mount_id_of(e->path, *probe_);
      taken = other && *other == *mount;
    } else if (const auto* a = std::get_if<DiskClaim::Auto>(&claim.disk.value)) {
      // A refused automatic claim has pool 0 and must not block the mount for the next bundle. The
      // same test skips claims whose mount was never found, since their mount_id is just the
      // initial 0.
      taken = a->mount_id == *mount && a->pool_bytes != 0;
    }
    if (taken) {
      ORVIX_WARN(kRegistryTarget,
                 "disk cache pool already claimed by another OrvixFileSystem on this mount — new bundle will run "
                 "memory-only. Set DiskCacheConfig::Enabled { max_size_bytes } to opt out of the first-wins rule.",
                 {"path", path_text}, {"mount_id", *mount});
      return out;
    }
  }
  std::uint64_t disk_free = 0;
  if (auto existing = nearest_existing(request.path, *probe_)) disk_free = probe_->available_bytes(*existing).value_or(0);
  std::uint64_t pool = disk_free / 10;
  auto limit = probe_->open_file_limit();
  if (const auto* error = std::get_if<std::string>(&limit)) {
    ORVIX_WARN(kRegistryTarget, "could not read open-file limit for auto disk cache sizing", {"error", *error});
  } else if (const auto& lim = std::get<SystemProbe::OpenFileLimit>(limit); lim.soft) {
    // The pool may hold at most as many full blocks as a quarter of the soft limit. With a limit
    // of 1024 and 1 MiB blocks the cap is 256 MiB, so 50 GiB of free space, which suggests 5 GiB,
    // is cut to that. An unlimited or unreadable limit leaves the pool at a tenth of the free
    // space.
    const std::uint64_t max_bytes = saturating_mul(*lim.soft / 4, request.block_size_bytes);
    if (pool > max_bytes) {
      ORVIX_WARN(kRegistryTarget, "auto disk cache pool capped by process open-file limit", {"pool", pool},
                 {"max_bytes", max_bytes}, {"open_file_soft_limit", *lim.soft}, {"block_size_bytes", request.block_size_bytes});
      pool = max_bytes;
    }
  }
  // Checked after the cap, since the cap alone can push a pool below the minimum: 1024 files with
  // 4096-byte blocks allow only 1 MiB.
  if (pool < MIN_DISK_BUNDLE_BYTES) {
    ORVIX_WARN(kRegistryTarget, "disk cache pool below minimum bundle size — disk disabled", {"disk_free", disk_free},
               {"pool", pool}, {"path", path_text});
    pool = 0;
  }
  out.pool_bytes = pool;
  if (pool != 0) grant.disk_dir = request.path;
  grant.disk_bytes = pool;
  return out;
}

CacheGrant CacheRegistry::claim_disk(const MemoryClaim& memory, const DiskRequest& disk) {
  orvix::platform::PlainLock lock(mutex_);
  CacheGrant grant;
  // Ids start at 0 and are not reused, so 0 is a valid id and cannot serve as "not registered".
  grant.registration_id = next_id_++;
  CacheClaim claim{memory, DiskClaim{DiskClaim::None{}}, grant.registration_id, {}};
  if (const auto* e = std::get_if<DiskRequest::Explicit>(&disk.value)) {
    claim.disk.value = DiskClaim::Explicit{e->path, e->max_size_bytes};
    grant.disk_dir = e->path;
    grant.disk_bytes = e->max_size_bytes;
  } else if (const auto* a = std::get_if<DiskRequest::Auto>(&disk.value)) {
    claim.disk.value = decide_auto_disk(*a, grant);
  }
  if (const auto* e = std::get_if<MemoryClaim::Explicit>(&memory.value)) {
    grant.memory_bytes = e->bytes;
  } else {
    // The new claim is not in the list yet, so it is counted through the flag. Once it is added,
    // the call below reaches the same share for the others.
    grant.memory_bytes = rebalance(true);
  }
  claims_.push_back(std::move(claim));
  rebalance_and_apply();
  return grant;
}

// Sends the current share right away, because other claims may have come or gone since the grant
// was made. A second call for the same id replaces the callback, and an unknown id only causes a
// rebalance.
void CacheRegistry::register_bundle(std::uint64_t registration_id, ResizeCallback resize) {
  orvix::platform::PlainLock lock(mutex_);
  for (auto& claim : claims_) {
    if (claim.id == registration_id) {
      claim.resize = std::move(resize);
      break;
    }
  }
  rebalance_and_apply();
}

// Callbacks run under the same lock, so once this returns the removed bundle's callback is not
// called again. The remaining automatic claims are resized to their new share, and an unknown id
// removes nothing.
void CacheRegistry::unregister(std::uint64_t registration_id) {
  orvix::platform::PlainLock lock(mutex_);
  std::erase_if(claims_, [&](const CacheClaim& c) { return c.id == registration_id; });
  rebalance_and_apply();
}

std::vector<CacheClaim> CacheRegistry::claims_snapshot() const {
  orvix::platform::PlainLock lock(mutex_);
  std::vector<CacheClaim> out;
  for (const auto& c : claims_) out.push_back(CacheClaim{c.memory, c.disk, c.id, {}});
  return out;
}

}  // namespace orvixfs_core::orvix_data::cache
