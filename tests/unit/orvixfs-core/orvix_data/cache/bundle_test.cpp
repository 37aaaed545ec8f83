/*
 * Tests how cache settings become a working pair of caches, one for trees and one for blobs.
 * Settings turn into a memory claim and a disk request, the registry grants a share against its
 * budget, and split_share divides that share between the two caches. Bundles with automatic memory
 * share one budget, so creating or dropping one resizes the others. The tests use their own
 * registry with a fake probe, which keeps the sizes independent of the machine.
 */
#include "orvixfs-core/orvix_data/cache/bundle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/unit/orvixfs-core/orvix_data/cache/cache_test_support.h"

namespace orvixfs_core::orvix_data::cache {
namespace {

using namespace testing;

TEST(CacheBundleTest, SplitsOfMemoryAndDisk) {
  // Trees get a fifth, rounded down, and blobs the remainder, so no byte is lost: a share of 4
  // gives 0 and 4, and 1 GiB gives 214,748,364 and 858,993,460, which add up to the whole.
  struct Case {
    std::uint64_t share, trees, blobs;
  } cases[] = {{160 * MiB, 32 * MiB, 128 * MiB},
               {100 * MiB, 20 * MiB, 80 * MiB},
               {1000, 200, 800},
               {4, 0, 4},
               {1 * GiB, 214'748'364, 858'993'460}};
  for (auto c : cases) {
    EXPECT_EQ(split_share(c.share).trees, c.trees) << c.share;
    EXPECT_EQ(split_share(c.share).blobs, c.blobs) << c.share;
  }
}

TEST(CacheBundleTest, SettingsBecomeClaimsAndRequests) {
  EXPECT_TRUE(memory_claim_of({MemorySetting::Auto{}}).is_auto());
  // Switched-off memory is an explicit claim of zero bytes, not an automatic one; otherwise it
  // would take part in sharing the budget.
  EXPECT_EQ(std::get<MemoryClaim::Explicit>(memory_claim_of({MemorySetting::Disabled{}}).value).bytes, 0u);
  EXPECT_EQ(std::get<MemoryClaim::Explicit>(memory_claim_of({MemorySetting::Fixed{1000}}).value).bytes, 1000u);
  auto a = disk_request_of({DiskSetting::Auto{"/p"}}, 512);
  // The block size of 512 passed in comes out as 4096 in the disk request.
  EXPECT_EQ(std::get<DiskRequest::Auto>(a.value).block_size_bytes, 4096u);
  auto e = disk_request_of({DiskSetting::Enabled{"/q", 77}}, 512);
  EXPECT_EQ(std::get<DiskRequest::Explicit>(e.value).max_size_bytes, 77u);
  EXPECT_TRUE(std::holds_alternative<DiskRequest::Disabled>(disk_request_of({}, 0).value));

  orvixfs_core::CacheSettings options;
  options.memory.value = orvixfs_core::MemoryCacheSetting::Off{};
  options.disk.value = orvixfs_core::DiskCacheConfig::Enabled{"/d", 5};
  options.block_size = 512;
  const CacheSettings s = cache_settings_from(options);
  EXPECT_TRUE(std::holds_alternative<MemorySetting::Disabled>(s.memory.value));
  EXPECT_EQ(std::get<DiskSetting::Enabled>(s.disk.value).path, "/d");
  EXPECT_EQ(std::get<DiskSetting::Enabled>(s.disk.value).max_size_bytes, 5u);
  // The conversion of options keeps the block size as given; the change to 4096 seen above belongs
  // to disk_request_of.
  EXPECT_EQ(s.block_size_bytes, 512u);
  options.memory.value = orvixfs_core::MemoryCacheSetting::Fixed{9};
  options.disk.value = orvixfs_core::DiskCacheConfig::Auto{"/a"};
  const CacheSettings t = cache_settings_from(options);
  EXPECT_EQ(std::get<MemorySetting::Fixed>(t.memory.value).bytes, 9u);
  EXPECT_EQ(std::get<DiskSetting::Auto>(t.disk.value).path, "/a");
}

TEST(CacheBundleTest, AutomaticBundlesAreResizedAndUnregisterOnDrop) {
  CacheRegistry registry(std::make_shared<FakeProbe>());
  auto first = CacheBundle::create({}, std::nullopt, std::nullopt, registry);
  ASSERT_TRUE(first);
  // Alone, the bundle holds 320 MiB, split into 64 and 256. The second bundle halves that to 160
  // MiB each, split into 32 and 128, and the first one's live caches shrink without being rebuilt.
  EXPECT_EQ((*first)->trees()->engine().memory_capacity(), 64 * MiB);
  EXPECT_EQ((*first)->blobs()->engine().memory_capacity(), 256 * MiB);
  {
    auto second = CacheBundle::create({}, std::nullopt, std::nullopt, registry);
    ASSERT_TRUE(second);
    EXPECT_EQ((*first)->trees()->engine().memory_capacity(), 32 * MiB);
    EXPECT_EQ((*first)->blobs()->engine().memory_capacity(), 128 * MiB);
    EXPECT_EQ((*second)->blobs()->engine().memory_capacity(), 128 * MiB);
  }
  // Leaving the block destroyed the second bundle, which returned its share and removed its claim.
  EXPECT_EQ((*first)->blobs()->engine().memory_capacity(), 256 * MiB);
  EXPECT_EQ(registry.claims_snapshot().size(), 1u);
}

TEST(CacheBundleTest, SwitchedOffMemoryStillUsesTheDiskPool) {
  TempDir dir;
  CacheRegistry registry(std::make_shared<FakeProbe>());
  CacheSettings settings{{MemorySetting::Disabled{}}, {DiskSetting::Enabled{dir.path(), 500 * MiB}}, 512};
  auto bundle = CacheBundle::create(settings, std::nullopt, std::nullopt, registry);
  ASSERT_TRUE(bundle) << bundle.error().display();
  EXPECT_EQ((*bundle)->trees()->engine().memory_capacity(), 0u);
  EXPECT_EQ((*bundle)->blobs()->engine().memory_capacity(), 0u);
  EXPECT_TRUE((*bundle)->blobs()->engine().has_disk_tier());
  // The disk limit is split like memory: of 500 MiB, 100 go to trees and 400 to blobs.
  EXPECT_EQ((*bundle)->blob_disk_bytes(), 400 * MiB);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "trees"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "blobs"));
  // Explicit: it takes nothing from the budget, so an automatic bundle gets all of it.
  auto other = CacheBundle::create({}, std::nullopt, std::nullopt, registry);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->blobs()->engine().memory_capacity(), 256 * MiB);
}

TEST(CacheBundleTest, FailedBlobsBuildUnregistersWithoutCallback) {
  // A plain file named "blobs" takes the place of the directory the bundle needs, so creation
  // fails after the claim has been made.
  TempDir dir;
  { std::ofstream(dir.path() / "blobs") << "in the way"; }
  CacheRegistry registry(std::make_shared<FakeProbe>());
  std::vector<std::uint64_t> sizes;
  // This claim stands in for another automatic bundle, and its callback records each new size. It
  // holds the full 320 MiB until the failing bundle claims its half.
  auto g = registry.claim_disk(MemoryClaim::automatic(), {DiskRequest::Disabled{}});
  registry.register_bundle(g.registration_id, [&](std::uint64_t s) { sizes.push_back(s); });
  auto failed = CacheBundle::create({{MemorySetting::Auto{}}, {DiskSetting::Enabled{dir.path(), 500 * MiB}}}, std::nullopt,
                                    std::nullopt, registry);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("blobs"), std::string::npos);
  // Only the claim made by hand may remain; one left behind by the failed bundle would keep half
  // the budget from use.
  ASSERT_EQ(registry.claims_snapshot().size(), 1u);
  // Halved at the failed bundle's claim, grown back when it went.
  ASSERT_GE(sizes.size(), 2u);
  // Only the last two sizes are compared, so earlier callbacks do not matter.
  EXPECT_EQ(sizes[sizes.size() - 2], 160 * MiB);
  EXPECT_EQ(sizes.back(), 320 * MiB);
}

}  // namespace
}  // namespace orvixfs_core::orvix_data::cache
