#pragma once
// An allocator of byte blocks over regions its caller provides (the mapped chunks of a heap).
//
// Addresses are plain 64-bit numbers: the allocator never touches the memory it manages, so its
// bookkeeping lives in ordinary memory, outside the regions, and moving a block's bytes is the
// caller's job (see `resize`). Blocks are rounded up to `kGranule` bytes and never cross a region
// boundary, even when two regions happen to be adjacent in the address space. Placement is best
// fit (smallest free extent that holds the block, lowest address among equals); freed blocks are
// merged with free neighbours of the same region, so the free space of a region is always a set of
// maximal gaps between its live blocks.
//
// Not synchronised: the heap uses it under its own mutex.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace orvixfs_core::heap {

class RegionAllocator {
 public:
  static constexpr std::uint64_t kGranule = 16;
  // The smallest region that `claim` accepts.
  static constexpr std::uint64_t kMinRegion = 4096;

  // Adds [start, start + length) as free space. False when the region is smaller than
  // kMinRegion, wraps around the address space or overlaps a region claimed before.
  [[nodiscard]] bool claim(std::uint64_t start, std::uint64_t length);

  // A block of `size` bytes (at least one granule), or none when no free extent is large enough.
  [[nodiscard]] std::optional<std::uint64_t> allocate(std::uint64_t size);

  struct Resized {
    std::uint64_t addr = 0;
    bool moved = false;
  };
  // Makes the block at `addr` (allocated with `old_size`) hold `new_size` bytes (> 0): in place
  // when it shrinks or when the free space right after it suffices; otherwise a new block is
  // allocated and `moved` is set. A moved block's old block stays allocated: the caller copies
  // the bytes and then frees it with `old_size`. None (and nothing changed) when neither works.
  [[nodiscard]] std::optional<Resized> resize(std::uint64_t addr, std::uint64_t old_size, std::uint64_t new_size);

  // Returns the block at `addr` of `size` bytes to the free space.
  void free(std::uint64_t addr, std::uint64_t size);

  // Introspection (tests, benchmarks).
  [[nodiscard]] std::uint64_t free_bytes() const { return free_bytes_; }
  [[nodiscard]] std::size_t free_extent_count() const { return by_addr_.size(); }
  [[nodiscard]] std::size_t region_count() const { return regions_.size(); }
  // The largest free extent.
  [[nodiscard]] std::uint64_t largest_free() const;
  // Bytes a block of `size` really takes; none when the rounding overflows.
  [[nodiscard]] static std::optional<std::uint64_t> rounded(std::uint64_t size);

 private:
  struct Extent {
    std::uint64_t length = 0;
    std::uint64_t region = 0;  // start of the region it lies in
  };

  // Start of the region holding `addr`, if any.
  [[nodiscard]] std::optional<std::uint64_t> region_of(std::uint64_t addr) const;
  void insert_free(std::uint64_t addr, std::uint64_t length, std::uint64_t region);
  void erase_free(std::map<std::uint64_t, Extent>::iterator it);

  std::map<std::uint64_t, std::uint64_t> regions_;             // start -> end (exclusive)
  std::map<std::uint64_t, Extent> by_addr_;                    // free extents by start
  std::set<std::pair<std::uint64_t, std::uint64_t>> by_size_;  // (length, start)
  std::uint64_t free_bytes_ = 0;
};

}  // namespace orvixfs_core::heap
