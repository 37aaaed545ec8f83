#pragma once
// A file-backed heap of byte buffers: sparse chunk files in a private scratch directory, mapped
// shared and read-write, with a RegionAllocator over the mappings.
//
//   MmapHeap   the chunks and the allocator. Chunks are "chunk_0.bin", "chunk_1.bin", ... in
//              creation order, never removed, shrunk or unmapped while the heap lives. The heap
//              owns its ScratchDir, so dropping it unmaps the chunks and removes the directory.
//   HeapBuf    a growable buffer in a heap, one owner, not synchronised. It reaches the allocator
//              through a weak reference: a buffer that outlives its heap frees nothing.
//   HeapContent  a HeapBuf with a shared reference to its heap, for content that leaves the
//              heap's owner (a detached file's private copy).
//
// The memory behind a HeapBuf is valid only while its heap lives; a HeapBuf without its heap must
// live inside an object that owns the heap.
//
// Disk space of every block is reserved (fallocate) when the block is allocated or grown, so a
// write into a chunk never meets a full disk as SIGBUS: the allocation fails with ENOSPC instead.
//
// Locks: `grow_lock_` (chunk creation), then the allocator mutex (one allocator call at a time),
// then `chunks_mutex_` (the chunk list, held only to copy a record or append one). Bytes are copied
// outside all of them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "orvixfs-core/heap/region_allocator.h"
#include "orvixfs-core/heap/scratch_dir.h"
#include "platform/sync/plain_mutex.h"

namespace orvixfs_core::heap {

// An I/O error of the heap: the operating system's (with its errno), an invalid chunk size, or
// one of the heap's own ("mmap heap OOM after grow", the claim failures).
struct HeapIoError {
  enum class Kind : std::uint8_t { Os, InvalidInput, Other };
  Kind kind = Kind::Os;
  int os_code = 0;      // for Os
  std::string message;  // for InvalidInput and Other

  [[nodiscard]] static HeapIoError os(int code) { return HeapIoError{Kind::Os, code, {}}; }
  [[nodiscard]] static HeapIoError os(std::error_code code) { return os(code.value()); }
  [[nodiscard]] static HeapIoError other(std::string message) { return HeapIoError{Kind::Other, 0, std::move(message)}; }

  // Os: "{strerror} (os error {code})"; otherwise the message.
  [[nodiscard]] std::string display() const;
  // Os { code: 28, message: "…" } / Custom { kind: InvalidInput, error: "…" }
  [[nodiscard]] std::string debug_form() const;
};

inline constexpr std::uint64_t kWalChunkSize = 67'108'864;           // 64 MiB
inline constexpr std::uint64_t kEphemeralChunkSize = 2'147'483'648;  // 2 GiB

class MmapHeap {
 public:
  struct ChunkInfo {
    std::filesystem::path path;
    std::uint64_t length = 0;
  };

  // A heap in `dir` with a first chunk of `chunk_size` bytes. Errors: the operating system's
  // for creating, sizing, reserving or mapping the chunk; InvalidInput for a chunk size above
  // the largest file length; Other when the chunk cannot hold the allocator's smallest region.
  [[nodiscard]] static std::expected<std::shared_ptr<MmapHeap>, HeapIoError> create(ScratchDir dir, std::uint64_t chunk_size);
  ~MmapHeap();
  MmapHeap(const MmapHeap&) = delete;
  MmapHeap& operator=(const MmapHeap&) = delete;

  // Adds one chunk big enough for a block of `request` bytes (see `grow_size`). A chunk that
  // cannot be set up is unmapped, closed and unlinked; the chunk count does not change.
  [[nodiscard]] std::expected<void, HeapIoError> grow(std::uint64_t request);

  // request + request/4 + 4096 (saturating), rounded up to a power of two, at least `chunk_size`.
  [[nodiscard]] static std::uint64_t grow_size(std::uint64_t request, std::uint64_t chunk_size);

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  [[nodiscard]] std::uint64_t chunk_size() const { return chunk_size_; }
  [[nodiscard]] std::vector<ChunkInfo> chunks() const;
  // Free bytes known to the allocator.
  [[nodiscard]] std::uint64_t free_bytes() const;

 private:
  friend class HeapBuf;

  struct AllocatorCell {
    orvix::platform::PlainMutex mutex;
    RegionAllocator allocator ORVIX_GUARDED_BY(mutex);
  };
  // Disk space is reserved in units of this many bytes; a set bit of `reserved` marks a unit
  // reserved already (space is never given back, so bits are never cleared).
  static constexpr std::uint64_t kReserveUnit = 64 * 1024;
  struct Chunk {
    std::filesystem::path path;
    std::byte* start = nullptr;
    std::uint64_t length = 0;
    int fd = -1;
    std::unique_ptr<std::atomic<std::uint64_t>[]> reserved;
  };

  MmapHeap(ScratchDir dir, std::uint64_t chunk_size);

  // Creates, sizes and maps chunk `index` of `size` bytes; on failure nothing is left behind.
  [[nodiscard]] std::expected<Chunk, HeapIoError> make_chunk(std::size_t index, std::uint64_t size);
  // Claims a made chunk and appends it.
  [[nodiscard]] std::expected<void, HeapIoError> add_chunk(std::uint64_t size) ORVIX_REQUIRES(grow_lock_);
  // Runs `op` on the allocator; when it fails, grows by `request` under grow_lock_ (after trying
  // `op` once more there, so that concurrent waiters add one chunk, not one each) and retries.
  template <class Op>
  [[nodiscard]] std::expected<RegionAllocator::Resized, HeapIoError> with_growth(std::uint64_t request, Op op)
      ORVIX_EXCLUDES(grow_lock_);
  // Reserves the disk space of [addr, addr + length): ENOSPC and the like as errors.
  [[nodiscard]] std::expected<void, HeapIoError> reserve_disk(std::uint64_t addr, std::uint64_t length) const;

  ScratchDir dir_;
  std::shared_ptr<AllocatorCell> allocator_;
  orvix::platform::PlainMutex grow_lock_ ORVIX_ACQUIRED_BEFORE(chunks_mutex_);
  mutable orvix::platform::PlainSharedMutex chunks_mutex_;
  std::vector<Chunk> chunks_ ORVIX_GUARDED_BY(chunks_mutex_);  // appended under grow_lock_ too
  std::uint64_t chunk_size_;
};

class HeapContent;

class HeapBuf {
 public:
  HeapBuf() = default;  // capacity 0, no block
  HeapBuf(HeapBuf&& other) noexcept;
  HeapBuf& operator=(HeapBuf&& other) noexcept;
  HeapBuf(const HeapBuf&) = delete;
  HeapBuf& operator=(const HeapBuf&) = delete;
  // Frees the block when the allocator still exists.
  ~HeapBuf();

  // A copy of `data`; empty data allocates nothing.
  [[nodiscard]] static std::expected<HeapBuf, HeapIoError> from_slice(MmapHeap& heap, std::span<const std::uint8_t> data);
  // Makes the capacity at least `needed` (doubling, at least 8); len and bytes unchanged, also
  // on failure.
  [[nodiscard]] static std::expected<void, HeapIoError> reserve(MmapHeap& heap, HeapBuf& buf, std::uint64_t needed);
  // Sets the length, zero-filling new bytes; a shorter length shrinks the block to fit (0 frees it).
  [[nodiscard]] static std::expected<void, HeapIoError> resize(MmapHeap& heap, HeapBuf& buf, std::uint64_t new_len);
  [[nodiscard]] static std::expected<void, HeapIoError> resize(HeapContent& content, std::uint64_t new_len);
  // A copy of at most `count` bytes from `offset` (both clamped to the length).
  [[nodiscard]] static std::vector<std::uint8_t> to_vec(const HeapBuf& buf, std::uint64_t offset, std::uint64_t count);
  [[nodiscard]] static std::vector<std::uint8_t> to_vec(const HeapContent& content, std::uint64_t offset, std::uint64_t count);

  [[nodiscard]] std::uint64_t len() const { return len_; }
  [[nodiscard]] std::uint64_t capacity() const { return capacity_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const;
  // The whole block (capacity bytes) for writing; set the length afterwards.
  [[nodiscard]] std::span<std::uint8_t> block();
  // Sets the length within the capacity (clamped); the bytes are whatever the block holds.
  void set_len(std::uint64_t len);
  // Writes `data` at `offset`, extending the length; false (nothing written) when it does not
  // fit the capacity: reserve first.
  [[nodiscard]] bool write(std::uint64_t offset, std::span<const std::uint8_t> data);

 private:
  void release();

  std::uint8_t* start_ = nullptr;  // null while capacity is 0
  std::weak_ptr<MmapHeap::AllocatorCell> alloc_;
  std::uint64_t capacity_ = 0;
  std::uint64_t len_ = 0;
};

class HeapContent {
 public:
  HeapContent(std::shared_ptr<MmapHeap> heap, HeapBuf buf) : heap(std::move(heap)), buf(std::move(buf)) {}
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return buf.bytes(); }

  std::shared_ptr<MmapHeap> heap;
  HeapBuf buf;  // declared after heap: freed while the heap still lives
};

}  // namespace orvixfs_core::heap
