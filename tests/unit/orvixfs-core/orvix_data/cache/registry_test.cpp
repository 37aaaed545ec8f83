/*
 * Checks how CacheRegistry splits one memory budget and one disk pool per mount between the
 * bundles that claim them. Most tests give it a FakeProbe, whose RAM, open-file limit and path
 * table stand in for the machine, so the expected sizes are exact numbers. A bundle first calls
 * claim_disk, which returns its share and a registration ID, and then passes that ID to
 * register_bundle with a callback that receives later sizes. Claims and unregistrations change the
 * shares of the automatic bundles already there, and the tests read those changes through the
 * callbacks. Warnings are read from a RecordingScope, which has to exist before the call that logs
 * them.
 */
#include "orvixfs-core/orvix_data/cache/registry.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

#include "tests/unit/orvixfs-core/orvix_data/cache/cache_test_support.h"

namespace orvixfs_core::orvix_data::cache {
namespace {

using namespace testing;
using orvix::platform::tracing::Level;

// These texts are the keys by which the tests find recorded events, so a reworded log message has
// to be changed here as well.
constexpr char kExhausted[] = "cache memory budget exhausted — auto-sized caches will be minimal";
constexpr char kFirstWins[] =
    "disk cache pool already claimed by another OrvixFileSystem on this mount — new bundle will run memory-only. "
    "Set DiskCacheConfig::Enabled { max_size_bytes } to opt out of the first-wins rule.";
constexpr char kCapped[] = "auto disk cache pool capped by process open-file limit";
constexpr char kBelowMin[] = "disk cache pool below minimum bundle size — disk disabled";

// The block size matters only where an open-file limit caps the pool, since the cap is counted in
// blocks.
DiskRequest auto_disk(std::string path, std::uint64_t block = 16 * MiB) { return {DiskRequest::Auto{block, std::move(path)}}; }
// Keeps mounts and free space out of the tests that look at memory shares alone.
DiskRequest no_disk() { return {DiskRequest::Disabled{}}; }

TEST(CacheRegistryTest, BudgetFromTotalMemory) {
  // The budget is a 32nd of RAM with a floor of 320 MiB: 64 GiB gives 2 GiB, while 8 GiB would
  // give 256 MiB and is lifted to the floor. 10 GiB is where the two meet, and the division rounds
  // down, so 31 extra bytes change nothing and 32 add one byte.
  struct Case {
    std::optional<std::uint64_t> ram;
    std::uint64_t budget;
  } cases[] = {
      {64 * GiB, 2 * GiB},        {8 * GiB, 320 * MiB},
      {std::nullopt, 320 * MiB},  // 8 GiB assumed, 256 MiB is below the floor
      {10 * GiB + 31, 320 * MiB}, {10 * GiB + 32, 320 * MiB + 1},
  };
  for (const auto& c : cases) {
    auto probe = std::make_shared<FakeProbe>();
    probe->ram = c.ram;
    // Opened before the registry is built, because the event is logged during construction.
    orvix::platform::testing::RecordingScope rec;
    CacheRegistry registry(probe);
    EXPECT_EQ(registry.memory_budget(), c.budget) << (c.ram ? *c.ram : 0);
    auto init = rec.recorder->with_message("cache registry initialized");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].find("memory_budget")->get<std::uint64_t>(), c.budget);
  }
}

TEST(CacheRegistryTest, AutomaticSharesFollowTheClaims) {
  CacheRegistry registry(std::make_shared<FakeProbe>());
  std::vector<std::uint64_t> first_sizes;
  auto a = registry.claim_disk(MemoryClaim::automatic(), no_disk());
  EXPECT_EQ(a.memory_bytes, 320 * MiB);
  // The callback has run by the time a later claim_disk or unregister returns, which is why the
  // last recorded size can be read straight after those calls.
  registry.register_bundle(a.registration_id, [&](std::uint64_t s) { first_sizes.push_back(s); });
  auto b = registry.claim_disk(MemoryClaim::automatic(), no_disk());
  EXPECT_EQ(b.memory_bytes, 160 * MiB);
  EXPECT_EQ(first_sizes.back(), 160 * MiB);
  // An explicit claim takes its bytes and is never resized.
  bool explicit_resized = false;
  // The explicit 100 MiB come off the budget before the rest is divided: (320 - 100) / 2 = 110 MiB
  // for each of the two automatic claims, and 220 MiB for the one left after b is gone.
  auto c = registry.claim_disk(MemoryClaim::explicit_bytes(100 * MiB), no_disk());
  EXPECT_EQ(c.memory_bytes, 100 * MiB);
  registry.register_bundle(c.registration_id, [&](std::uint64_t) { explicit_resized = true; });
  EXPECT_EQ(first_sizes.back(), 110 * MiB);
  registry.unregister(b.registration_id);
  EXPECT_EQ(first_sizes.back(), 220 * MiB);
  EXPECT_FALSE(explicit_resized);
  // IDs are handed out in sequence, one per claim, whichever kind of claim it is.
  EXPECT_EQ(a.registration_id + 2, c.registration_id);
}

TEST(CacheRegistryTest, ExhaustedBudgetGivesZeroWithWarnings) {
  {
    CacheRegistry registry(std::make_shared<FakeProbe>());
    // Filled with 1 so that a zero found later must have been delivered by a callback.
    std::vector<std::uint64_t> sizes(21, 1);
    for (int i = 0; i < 20; ++i) {
      auto g = registry.claim_disk(MemoryClaim::automatic(), no_disk());
      // The index is captured by value because the callback outlives its loop pass.
      registry.register_bundle(g.registration_id, [&sizes, i](std::uint64_t s) { sizes[i] = s; });
      // 320 MiB / 20 is exactly 16 MiB, the smallest share still granted.
      if (i == 19) {
        EXPECT_EQ(g.memory_bytes, 16 * MiB);
      }
    }
    orvix::platform::testing::RecordingScope rec;
    // One claim more makes the share 320 MiB / 21 = 15978300 bytes, below 16 MiB. It becomes zero
    // for the newcomer and for the 20 bundles already registered, not just for the last to arrive.
    auto g = registry.claim_disk(MemoryClaim::automatic(), no_disk());
    EXPECT_EQ(g.memory_bytes, 0u);
    // Once for its own share (auto_count counting it), once after it was added.
    auto warns = rec.recorder->with_message(kExhausted);
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0].find("auto_count")->get<std::uint64_t>(), 21u);
    EXPECT_EQ(warns[0].find("per_auto")->get<std::uint64_t>(), 320 * MiB / 21);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(sizes[i], 0u) << i;
  }
  {
    // Explicit claims may add up to more than the budget. With 600 MiB claimed out of 320 MiB the
    // remainder stops at zero and does not wrap round, so per_auto is 0.
    CacheRegistry registry(std::make_shared<FakeProbe>());
    (void)registry.claim_disk(MemoryClaim::explicit_bytes(300 * MiB), no_disk());
    (void)registry.claim_disk(MemoryClaim::explicit_bytes(300 * MiB), no_disk());
    orvix::platform::testing::RecordingScope rec;
    auto g = registry.claim_disk(MemoryClaim::automatic(), no_disk());
    EXPECT_EQ(g.memory_bytes, 0u);
    auto warns = rec.recorder->with_message(kExhausted);
    ASSERT_FALSE(warns.empty());
    EXPECT_EQ(warns[0].find("per_auto")->get<std::uint64_t>(), 0u);
    EXPECT_EQ(warns[0].find("explicit_claimed")->get<std::uint64_t>(), 600 * MiB);
  }
}

TEST(CacheRegistryTest, AutomaticPoolSizing) {
  // The pool starts as a tenth of the free space. In the capped case 1 TiB would give about 102
  // GiB, but the limit allows 4 GiB, that is 256 blocks of 16 MiB. In the last case 900 MiB gives
  // 90 MiB, which is under the minimum and turns the disk off.
  struct Case {
    const char* name;
    std::uint64_t available;
    SystemProbe::OpenFileLimit limit;
    std::uint64_t block;
    std::uint64_t pool;
    const char* warning;
  } cases[] = {
      {"tenth of free space", 10 * GiB, {}, 16 * MiB, 1 * GiB, nullptr},
      {"capped by open files", 1ull << 40, {1024, 4096}, 16 * MiB, 4 * GiB, kCapped},
      {"cap above pool", 10 * GiB, {1 << 20, std::nullopt}, 16 * MiB, 1 * GiB, nullptr},
      {"below minimum", 900 * MiB, {}, 16 * MiB, 0, kBelowMin},
  };
  for (const auto& c : cases) {
    auto probe = std::make_shared<FakeProbe>();
    // Only /var exists for the probe, so the deeper pool path has to be resolved through its
    // nearest existing ancestor. The pair is the mount ID and the free bytes.
    probe->paths["/var"] = {7, c.available};
    probe->limit = c.limit;
    CacheRegistry registry(probe);
    orvix::platform::testing::RecordingScope rec;
    auto g = registry.claim_disk(MemoryClaim::automatic(), auto_disk("/var/cache/orvix/pool", c.block));
    EXPECT_EQ(g.disk_bytes, c.pool) << c.name;
    EXPECT_EQ(g.disk_dir.has_value(), c.pool != 0) << c.name;
    if (c.pool) {
      EXPECT_EQ(*g.disk_dir, "/var/cache/orvix/pool");
    }
    if (c.warning) {
      auto w = rec.recorder->with_message(c.warning);
      ASSERT_EQ(w.size(), 1u) << c.name;
      EXPECT_EQ(w[0].level, Level::Warn);
      EXPECT_EQ(w[0].target, kRegistryTarget);
    } else {
      EXPECT_EQ(rec.recorder->count_level(Level::Warn), 0u) << c.name;
    }
  }
  // The 1 TiB case: pool before the cap is 1 TiB / 10.
  auto probe = std::make_shared<FakeProbe>();
  probe->paths["/var"] = {7, 1ull << 40};
  probe->limit = SystemProbe::OpenFileLimit{1024, 4096};
  CacheRegistry registry(probe);
  orvix::platform::testing::RecordingScope rec;
  (void)registry.claim_disk(MemoryClaim::automatic(), auto_disk("/var/x"));
  auto w = rec.recorder->with_message(kCapped);
  ASSERT_EQ(w.size(), 1u);
  // 1099511627776 / 10 rounded down. The event reports the pool as it was before the cap, next to
  // the cap itself.
  EXPECT_EQ(w[0].find("pool")->get<std::uint64_t>(), 109'951'162'777u);
  EXPECT_EQ(w[0].find("max_bytes")->get<std::uint64_t>(), 4 * GiB);
}

TEST(CacheRegistryTest, UnreadableLimitOrMountDegrades) {
  auto probe = std::make_shared<FakeProbe>();
  probe->paths["/var"] = {7, 10 * GiB};
  // A string in place of a limit is the probe's error text. The pool then keeps its uncapped
  // tenth, and a warning is the only effect.
  probe->limit = std::string("Operation not permitted");
  CacheRegistry registry(probe);
  orvix::platform::testing::RecordingScope rec;
  auto g = registry.claim_disk(MemoryClaim::automatic(), auto_disk("/var/x"));
  EXPECT_EQ(g.disk_bytes, 1 * GiB);
  ASSERT_EQ(rec.recorder->with_message("could not read open-file limit for auto disk cache sizing").size(), 1u);

  probe->paths.clear();  // nothing exists, not even the root
  // Without a mount ID the claim itself still succeeds, but with no disk directory.
  auto none = registry.claim_disk(MemoryClaim::automatic(), auto_disk("/var/y"));
  EXPECT_FALSE(none.disk_dir);
  EXPECT_EQ(rec.recorder->with_message("could not determine mount id for disk cache path — disk disabled").size(), 1u);
}

TEST(CacheRegistryTest, FirstWinsPerMount) {
  auto probe = std::make_shared<FakeProbe>();
  // /a and /b share mount ID 7 and so compete for one pool, while /c has its own.
  probe->paths["/a"] = {7, 10 * GiB};
  probe->paths["/b"] = {7, 10 * GiB};
  probe->paths["/c"] = {9, 10 * GiB};
  CacheRegistry registry(probe);
  orvix::platform::testing::RecordingScope rec;
  auto first = registry.claim_disk(MemoryClaim::automatic(), auto_disk("/a/pool"));
  ASSERT_TRUE(first.disk_dir);
  // Same mount, another path (judged by its nearest existing ancestor).
  auto second = registry.claim_disk(MemoryClaim::automatic(), auto_disk("/b/not/yet/there"));
  EXPECT_FALSE(second.disk_dir);
  auto w = rec.recorder->with_message(kFirstWins);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].find("mount_id")->get<std::uint64_t>(), 7u);
  // Another mount is free.
  EXPECT_TRUE(registry.claim_disk(MemoryClaim::automatic(), auto_disk("/c/pool")).disk_dir);
  // After the holder leaves, the next claim gets the pool; the one that got none stays without.
  registry.unregister(first.registration_id);
  EXPECT_TRUE(registry.claim_disk(MemoryClaim::automatic(), auto_disk("/a/pool")).disk_dir);
}

TEST(CacheRegistryTest, ExplicitPoolsBlockAutomaticOnesButNotTheReverse) {
  auto probe = std::make_shared<FakeProbe>();
  probe->paths["/a"] = {7, 10 * GiB};
  {
    CacheRegistry registry(probe);
    // A size of zero is passed through with the directory still set, so disk_dir and not
    // disk_bytes tells whether a bundle has a disk. Even this claim takes the mount.
    auto e = registry.claim_disk(MemoryClaim::automatic(), {DiskRequest::Explicit{0, "/a/explicit"}});
    EXPECT_EQ(e.disk_dir, std::filesystem::path("/a/explicit"));
    EXPECT_EQ(e.disk_bytes, 0u);
    EXPECT_FALSE(registry.claim_disk(MemoryClaim::automatic(), auto_disk("/a/pool")).disk_dir);
  }
  {
    CacheRegistry registry(probe);
    EXPECT_TRUE(registry.claim_disk(MemoryClaim::automatic(), auto_disk("/a/pool")).disk_dir);
    // The automatic holder does not stand in the way: the explicit request gets its full size on
    // the same mount.
    auto e = registry.claim_disk(MemoryClaim::automatic(), {DiskRequest::Explicit{5 * GiB, "/a/explicit"}});
    EXPECT_EQ(e.disk_bytes, 5 * GiB);
  }
}

TEST(CacheRegistryTest, RegisterAfterUnregisterDiscardsTheCallbackAndStillResizes) {
  CacheRegistry registry(std::make_shared<FakeProbe>());
  std::uint64_t kept = 0;
  auto a = registry.claim_disk(MemoryClaim::automatic(), no_disk());
  registry.register_bundle(a.registration_id, [&](std::uint64_t s) { kept = s; });
  auto b = registry.claim_disk(MemoryClaim::automatic(), no_disk());
  EXPECT_EQ(kept, 160 * MiB);
  registry.unregister(b.registration_id);
  // Cleared after unregister has already delivered 320 MiB, so that the value checked below can
  // only come from the late register_bundle call.
  kept = 0;
  bool late_called = false;
  registry.register_bundle(b.registration_id, [&](std::uint64_t) { late_called = true; });
  EXPECT_FALSE(late_called);
  EXPECT_EQ(kept, 320 * MiB);
  EXPECT_EQ(registry.claims_snapshot().size(), 1u);
}

TEST(CacheRegistryTest, MountIdOfRealPaths) {
  TempDir dir;
  const auto here = mount_id_of(dir.path());
  ASSERT_TRUE(here);
  EXPECT_EQ(mount_id_of(dir.path() / "missing" / "deeper"), here);
  // The length of 8 keeps the NUL byte inside the path. Cut at the NUL it would read /tmp/a and
  // could be resolved through /tmp, so the empty result shows that the whole path is refused.
  EXPECT_FALSE(mount_id_of(std::filesystem::path(std::string("/tmp/a\0b", 8))));
}

// The system probe raises the real limit through the open-file helper: capped at its ceiling,
// with its event.
TEST(CacheRegistryTest, SystemProbeRaisesTheOpenFileLimitWithItsEvent) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // The soft limit is set to 256 below, so the hard limit needs room above that for a raise to be
  // visible.
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  // Only the soft value changes. An unprivileged process could not raise a lowered hard limit
  // again.
  rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  orvix::platform::testing::RecordingScope rec;
  linux_system_probe()->raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  // The expected limit is the hard one, but at most 1048576, which also serves when the hard limit
  // is infinite.
  const rlim_t target = before.rlim_max == RLIM_INFINITY ? rlim_t{1048576} : std::min<rlim_t>(before.rlim_max, 1048576);
  EXPECT_EQ(after.rlim_cur, target);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  auto raised = rec.recorder->with_message("raised open-file descriptor limit");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].find("from")->get<std::uint64_t>(), 256u);
  EXPECT_EQ(raised[0].find("to")->get<std::uint64_t>(), std::uint64_t{target});
  (void)setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace orvixfs_core::orvix_data::cache
