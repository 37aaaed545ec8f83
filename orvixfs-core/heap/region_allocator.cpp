/*
 * Hands out and takes back blocks of numeric address space in 16-byte granules. Free space is
 * indexed twice, by address for merging and by (length, start) for best fit; insert_free and
 * erase_free change both indexes and the byte total together, so the other methods go through
 * them. Live blocks are not recorded: free and resize work from the size the caller passes, which
 * must round to the block's current length. Each extent carries its region's start, which keeps
 * merging and in-place growth inside one region.
 */
#include "orvixfs-core/heap/region_allocator.h"

#include <limits>

namespace orvixfs_core::heap {

std::optional<std::uint64_t> RegionAllocator::rounded(std::uint64_t size) {
  if (size == 0) {
    return kGranule;
  }
  // Tested before the addition below, which would wrap for sizes above 2^64 - 16.
  if (size > std::numeric_limits<std::uint64_t>::max() - (kGranule - 1)) {
    return std::nullopt;
  }
  // Works because kGranule is a power of two: 17 + 15 = 32, and clearing the low four bits leaves
  // 32.
  return (size + kGranule - 1) & ~(kGranule - 1);
}

bool RegionAllocator::claim(std::uint64_t start, std::uint64_t length) {
  // Rounds down, so a tail shorter than a granule is never handed out: 5000 bytes give 4992
  // usable.
  const std::uint64_t usable = length & ~(kGranule - 1);
  if (usable < kMinRegion || start > std::numeric_limits<std::uint64_t>::max() - usable) {
    return false;
  }
  const std::uint64_t end = start + usable;
  // Overlap with the region starting at or after `start`, or with the one before it.
  auto next = regions_.lower_bound(start);
  if (next != regions_.end() && next->first < end) {
    return false;
  }
  // Ends are exclusive, so a region that ends exactly at `start` is no overlap.
  if (next != regions_.begin() && std::prev(next)->second > start) {
    return false;
  }
  regions_.emplace(start, end);
  insert_free(start, usable, start);
  return true;
}

std::optional<std::uint64_t> RegionAllocator::region_of(std::uint64_t addr) const {
  // The region after `addr` is found first; the one before it is the only one that can hold
  // `addr`.
  auto it = regions_.upper_bound(addr);
  if (it == regions_.begin()) {
    return std::nullopt;
  }
  --it;
  if (addr >= it->second) {
    return std::nullopt;
  }
  return it->first;
}

void RegionAllocator::insert_free(std::uint64_t addr, std::uint64_t length, std::uint64_t region) {
  by_addr_.emplace(addr, Extent{length, region});
  by_size_.emplace(length, addr);
  free_bytes_ += length;
}

void RegionAllocator::erase_free(std::map<std::uint64_t, Extent>::iterator it) {
  // The size key is built from the extent, so this must come before by_addr_ drops it.
  by_size_.erase({it->second.length, it->first});
  free_bytes_ -= it->second.length;
  by_addr_.erase(it);
}

std::optional<std::uint64_t> RegionAllocator::allocate(std::uint64_t size) {
  const auto need = rounded(size);
  if (!need) {
    return std::nullopt;
  }
  // No extent starts below 0, so {need, 0} sorts ahead of every extent of that length.
  auto fit = by_size_.lower_bound({*need, 0});
  if (fit == by_size_.end()) {
    return std::nullopt;
  }
  const std::uint64_t addr = fit->second;
  auto extent = by_addr_.find(addr);
  // Copied because erase_free invalidates the iterator; the tail still needs the length and
  // region.
  const Extent taken = extent->second;
  erase_free(extent);
  if (taken.length > *need) {
    insert_free(addr + *need, taken.length - *need, taken.region);
  }
  return addr;
}

void RegionAllocator::free(std::uint64_t addr, std::uint64_t size) {
  const auto length = rounded(size);
  const auto region = region_of(addr);
  if (!length || !region) {
    return;
  }
  std::uint64_t start = addr;
  std::uint64_t total = *length;
  auto next = by_addr_.lower_bound(addr);
  if (next != by_addr_.end() && next->first == addr + total && next->second.region == *region) {
    total += next->second.length;
    // Steps past the merged extent before erasing it, so `next` stays valid for finding the left
    // neighbour.
    next = std::next(next);
    erase_free(std::prev(next));
  }
  if (next != by_addr_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.length == start && prev->second.region == *region) {
      start = prev->first;
      total += prev->second.length;
      erase_free(prev);
    }
  }
  // Freeing 32 bytes at 0x1020 between free [0x1000, 0x1020) and [0x1040, 0x1080) inserts one
  // extent of 128 bytes at 0x1000.
  insert_free(start, total, *region);
}

std::optional<RegionAllocator::Resized> RegionAllocator::resize(std::uint64_t addr, std::uint64_t old_size,
                                                                std::uint64_t new_size) {
  const auto old_len = rounded(old_size);
  const auto new_len = rounded(new_size);
  const auto region = region_of(addr);
  if (!old_len || !new_len || !region) {
    return std::nullopt;
  }
  if (*new_len == *old_len) {
    return Resized{addr, false};
  }
  if (*new_len < *old_len) {
    // Shrinking 100 bytes to 40 compares 112 with 48 and frees the 64 bytes at addr + 48.
    free(addr + *new_len, *old_len - *new_len);
    return Resized{addr, false};
  }
  const std::uint64_t extra = *new_len - *old_len;
  auto next = by_addr_.find(addr + *old_len);
  if (next != by_addr_.end() && next->second.region == *region && next->second.length >= extra) {
    const Extent after = next->second;
    erase_free(next);
    if (after.length > extra) {
      insert_free(addr + *new_len, after.length - extra, after.region);
    }
    return Resized{addr, false};
  }
  // The old block is still absent from the free indexes, so the new one cannot overlap it.
  const auto fresh = allocate(new_size);
  if (!fresh) {
    return std::nullopt;
  }
  return Resized{*fresh, true};
}

std::uint64_t RegionAllocator::largest_free() const { return by_size_.empty() ? 0 : by_size_.rbegin()->first; }

}  // namespace orvixfs_core::heap
