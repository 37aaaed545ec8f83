#include "orvixfs-core/heap/region_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <vector>

namespace orvixfs_core::heap {
namespace {

constexpr std::uint64_t G = RegionAllocator::kGranule;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

std::uint64_t round_up(std::uint64_t n) { return n == 0 ? G : (n + G - 1) / G * G; }

// The allocator's promises, kept by brute force: live blocks by address within their regions.
struct Model {
  std::map<std::uint64_t, std::uint64_t> regions;  // start -> end
  std::map<std::uint64_t, std::uint64_t> live;     // addr -> rounded length

  // The maximal gaps of every region, as the free space must be after coalescing.
  [[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& [start, end] : regions) {
      std::uint64_t at = start;
      for (auto it = live.lower_bound(start); it != live.end() && it->first < end; ++it) {
        if (it->first > at) {
          out.emplace_back(at, it->first - at);
        }
        at = it->first + it->second;
      }
      if (at < end) {
        out.emplace_back(at, end - at);
      }
    }
    return out;
  }
  [[nodiscard]] std::uint64_t largest_gap() const {
    std::uint64_t best = 0;
    for (const auto& [at, len] : gaps()) {
      best = std::max(best, len);
    }
    return best;
  }
  // Free room directly after the block at `addr`, inside its region.
  [[nodiscard]] std::uint64_t room_after(std::uint64_t addr) const {
    const std::uint64_t end_of_block = addr + live.at(addr);
    auto region = std::prev(regions.upper_bound(addr));
    auto next = live.upper_bound(addr);
    const std::uint64_t limit = (next != live.end() && next->first < region->second) ? next->first : region->second;
    return limit - end_of_block;
  }
  // A new block must lie inside one region and overlap no live block.
  void check_placement(std::uint64_t addr, std::uint64_t length) const {
    auto region = regions.upper_bound(addr);
    ASSERT_NE(region, regions.begin()) << "block below every region";
    --region;
    ASSERT_LE(addr + length, region->second) << "block crosses the end of its region";
    auto next = live.lower_bound(addr);
    if (next != live.end()) {
      ASSERT_GE(next->first, addr + length) << "overlaps the next block";
    }
    if (next != live.begin()) {
      auto prev = std::prev(next);
      ASSERT_LE(prev->first + prev->second, addr) << "overlaps the previous block";
    }
  }
};

void check_free_space(const RegionAllocator& a, const Model& m) {
  const auto gaps = m.gaps();
  std::uint64_t total = 0;
  for (const auto& [at, len] : gaps) {
    total += len;
  }
  ASSERT_EQ(a.free_bytes(), total);
  ASSERT_EQ(a.free_extent_count(), gaps.size()) << "free neighbours were not merged";
  ASSERT_EQ(a.largest_free(), m.largest_gap());
}

// Regions: small and large, adjacent in the address space, above 4 GiB and far above it.
const std::vector<std::pair<std::uint64_t, std::uint64_t>> kRegions = {
    {0x1000, 64 * 1024},
    {0x1000 + 64 * 1024, 64 * 1024},                  // adjacent to the first: never merged with it
    {5 * GiB, 3 * GiB},                               // crosses no 32-bit boundary of its own, but starts above 4 GiB
    {(std::uint64_t{1} << 46) + 16, 6 * GiB + 4096},  // a length above 4 GiB
    {3 * GiB + 512 * 1024 * 1024, 1024 * 1024},       // ends just below 4 GiB
    {4 * GiB - 8192, 16384},                          // straddles 4 GiB
};

TEST(RegionAllocatorTest, RandomisedAgainstModel) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 42u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    RegionAllocator a;
    Model m;
    for (const auto& [start, len] : kRegions) {
      ASSERT_TRUE(a.claim(start, len));
      m.regions.emplace(start, start + len);
    }
    check_free_space(a, m);
    std::map<std::uint64_t, std::uint64_t> sizes;  // addr -> size asked for
    auto pick_size = [&]() -> std::uint64_t {
      switch (rng() % 4) {
        case 0: return rng() % 64;             // tiny, 0 included
        case 1: return rng() % 8192;           // small
        case 2: return rng() % (1024 * 1024);  // medium
        default: return rng() % (5 * GiB);     // huge: above 4 GiB at times
      }
    };
    auto pick_live = [&]() {
      auto it = sizes.begin();
      std::advance(it, static_cast<long>(rng() % sizes.size()));
      return it;
    };
    for (int step = 0; step < 4000; ++step) {
      const auto op = rng() % 10;
      if (op < 4 || sizes.empty()) {
        const std::uint64_t size = pick_size();
        const bool fits = m.largest_gap() >= round_up(size);
        const auto got = a.allocate(size);
        ASSERT_EQ(got.has_value(), fits) << "allocate(" << size << ")";
        if (got) {
          ASSERT_NO_FATAL_FAILURE(m.check_placement(*got, round_up(size)));
          m.live.emplace(*got, round_up(size));
          sizes.emplace(*got, size);
        }
      } else if (op < 7) {
        auto it = pick_live();
        a.free(it->first, it->second);
        m.live.erase(it->first);
        sizes.erase(it);
      } else {
        auto it = pick_live();
        const std::uint64_t addr = it->first;
        const std::uint64_t old_size = it->second;
        const std::uint64_t new_size = (rng() % 2) ? std::max<std::uint64_t>(1, old_size / 2) : old_size * 2 + rng() % 4096 + 1;
        const std::uint64_t old_len = round_up(old_size);
        const std::uint64_t new_len = round_up(new_size);
        const bool in_place = new_len <= old_len || m.room_after(addr) >= new_len - old_len;
        const bool elsewhere = m.largest_gap() >= new_len;
        const auto got = a.resize(addr, old_size, new_size);
        ASSERT_EQ(got.has_value(), in_place || elsewhere) << "resize " << old_size << " -> " << new_size;
        if (!got) {
          continue;
        }
        if (in_place) {
          ASSERT_FALSE(got->moved) << "a block that could grow in place was moved";
          ASSERT_EQ(got->addr, addr);
          m.live[addr] = new_len;
          sizes[addr] = new_size;
        } else {
          ASSERT_TRUE(got->moved);
          ASSERT_NO_FATAL_FAILURE(m.check_placement(got->addr, new_len));
          m.live.emplace(got->addr, new_len);
          sizes.emplace(got->addr, new_size);
          // The caller copies, then frees the old block.
          a.free(addr, old_size);
          m.live.erase(addr);
          sizes.erase(addr);
        }
      }
      ASSERT_NO_FATAL_FAILURE(check_free_space(a, m));
    }
    // Freeing everything coalesces every region back into one extent.
    for (const auto& [addr, size] : sizes) {
      a.free(addr, size);
    }
    EXPECT_EQ(a.free_extent_count(), kRegions.size());
  }
}

TEST(RegionAllocatorTest, ClaimRefusals) {
  RegionAllocator a;
  struct Case {
    const char* what;
    std::uint64_t start;
    std::uint64_t length;
    bool accepted;
  };
  const Case cases[] = {
      {"too small for a region", 0x10000, RegionAllocator::kMinRegion - 1, false},
      {"empty", 0x10000, 0, false},
      {"first region", 0x10000, 0x10000, true},
      {"overlaps its start", 0x8000, 0x9000, false},
      {"overlaps its end", 0x1f000, 0x2000, false},
      {"inside it", 0x11000, 0x1000, false},
      {"adjacent after it", 0x20000, 0x1000, true},
      {"wraps the address space", ~std::uint64_t{0} - 0x800, 0x1000, false},
      {"above 4 GiB", 6 * GiB, 8 * GiB, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a.claim(c.start, c.length), c.accepted) << c.what;
  }
  EXPECT_EQ(a.region_count(), 3u);
}

TEST(RegionAllocatorTest, ReallocInPlaceAndByMove) {
  RegionAllocator a;
  ASSERT_TRUE(a.claim(0x10000, 4096));
  const auto first = a.allocate(100).value();
  const auto second = a.allocate(100).value();
  // Blocked by `second`: the grown block moves and the old one stays until the caller frees it.
  const auto moved = a.resize(first, 100, 300).value();
  EXPECT_TRUE(moved.moved);
  EXPECT_NE(moved.addr, first);
  a.free(first, 100);
  // The moved block has free space after it: it grows in place.
  const auto grown = a.resize(moved.addr, 300, 600).value();
  EXPECT_FALSE(grown.moved);
  EXPECT_EQ(grown.addr, moved.addr);
  // `first`'s old place was freed and merged: a block of both fits there again.
  EXPECT_EQ(a.allocate(112).value(), first);
  // A shrink frees the tail and never moves.
  const auto shrunk = a.resize(second, 200, 10).value();
  EXPECT_FALSE(shrunk.moved);
  EXPECT_EQ(shrunk.addr, second);
  // No room anywhere: nothing changes.
  const std::uint64_t before = a.free_bytes();
  EXPECT_FALSE(a.resize(second, 10, 8192));
  EXPECT_EQ(a.free_bytes(), before);
}

}  // namespace
}  // namespace orvixfs_core::heap
