/*
 * Hands out growable byte buffers from shared mappings of scratch files, adding a file when the
 * allocator has no room. A buffer's request goes to with_growth, which asks the allocator and, if
 * that fails, creates, maps and claims another chunk before asking again. reserve_disk then
 * secures file space behind the block's addresses, and only after that are bytes copied in. The
 * heap holds the AllocatorCell by shared_ptr and buffers hold it by weak_ptr, so a buffer can free
 * its own block without keeping the heap alive. A block whose disk space cannot be reserved goes
 * back to the allocator before the error is returned.
 */
#include "orvixfs-core/heap/mmap_heap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "orvixfs-core/errors/fault.h"
#include "platform/debug_form.h"

namespace orvixfs_core::heap {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against max - b because a + b itself would wrap before it could be tested.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string chunk_name(std::size_t index) { return fmt::format("chunk_{}.bin", index); }

// Reserves [offset, offset + length) of `fd` on disk. File systems that cannot reserve space
// (EOPNOTSUPP) are taken as they are.
std::expected<void, HeapIoError> allocate_range(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) {
    return {};
  }
  for (;;) {
    if (::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) {
      return {};
    }
    if (errno == EINTR) {
      continue;
    }
    // Reported as success, so reserve_disk marks the units and does not ask this file system again
    // for them.
    if (errno == EOPNOTSUPP) {
      return {};
    }
    return std::unexpected(HeapIoError::os(errno));
  }
}

}  // namespace

std::string HeapIoError::display() const {
  if (kind == Kind::Os) {
    return errors::OsError{os_code}.display();
  }
  return message;
}

std::string HeapIoError::debug_form() const {
  if (kind == Kind::Os) {
    return errors::OsError{os_code}.debug();
  }
  return orvix::platform::DebugStruct("Custom")
      .field("kind", kind == Kind::InvalidInput ? "InvalidInput" : "Other")
      .field("error", orvix::platform::debug_quoted(message))
      .finish();
}

MmapHeap::MmapHeap(ScratchDir dir, std::uint64_t chunk_size)
    : dir_(std::move(dir)), allocator_(std::make_shared<AllocatorCell>()), chunk_size_(chunk_size) {}

MmapHeap::~MmapHeap() {
  // Buffers still alive find no allocator from here on.
  allocator_.reset();
  // The munmap length repeats the max(length, 1) used by mmap in make_chunk; the two must stay
  // equal.
  for (auto& chunk : chunks_) {
    ::munmap(chunk.start, std::max<std::uint64_t>(chunk.length, 1));
    ::close(chunk.fd);
  }
  // dir_ removes the chunk files and the directory.
}

// For a request of 60,000,000 the sum is 75,004,096, which rounds up to 134,217,728; with a 64 MiB
// chunk_size that larger value wins. A request of 1,000,000 gives 2,097,152, so the result is
// chunk_size, 67,108,864.
std::uint64_t MmapHeap::grow_size(std::uint64_t request, std::uint64_t chunk_size) {
  std::uint64_t size = saturating_add(saturating_add(request, request / 4), 4096);
  // std::bit_ceil is undefined when the next power of two does not fit the type. Sizes above 2^63
  // become the maximum instead, which make_chunk rejects as InvalidInput because it exceeds off_t.
  if (size > (std::uint64_t{1} << 63)) {
    size = std::numeric_limits<std::uint64_t>::max();
  } else {
    size = std::bit_ceil(size);
  }
  return std::max(size, chunk_size);
}

std::expected<MmapHeap::Chunk, HeapIoError> MmapHeap::make_chunk(std::size_t index, std::uint64_t size) {
  // Checked before the file is created, so this failure has nothing to undo. It also keeps the
  // off_t casts in ftruncate and allocate_range from overflowing, as their offsets stay within the
  // chunk.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(
        HeapIoError{HeapIoError::Kind::InvalidInput, 0, fmt::format("chunk size {} does not fit a file length", size)});
  }
  Chunk chunk;
  const std::string name = chunk_name(index);
  chunk.path = dir_.path() / name;
  auto fd = dir_.create_file(name);
  if (!fd) {
    return std::unexpected(HeapIoError::os(fd.error()));
  }
  chunk.fd = *fd;
  // Callers build the HeapIoError as the argument, so errno is read before the cleanup calls here
  // can overwrite it.
  auto fail = [&](HeapIoError error) -> std::expected<Chunk, HeapIoError> {
    if (chunk.start != nullptr) {
      ::munmap(chunk.start, std::max<std::uint64_t>(chunk.length, 1));
    }
    ::close(chunk.fd);
    dir_.remove_file(name);  // so that the next growth can use the name
    return std::unexpected(std::move(error));
  };
  // The length has to be set before the mapping is used: touching a page wholly past the end of
  // the file raises SIGBUS. ftruncate only sets the length and reserves no space, which is why
  // reserve_disk exists.
  while (::ftruncate(chunk.fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) {
      return fail(HeapIoError::os(errno));
    }
  }
  struct stat st {};
  if (::fstat(chunk.fd, &st) != 0) {
    return fail(HeapIoError::os(errno));
  }
  chunk.length = static_cast<std::uint64_t>(st.st_size);
  // mmap refuses a length of 0, hence the minimum of 1. MAP_SHARED makes writes land in the file's
  // own pages, the ones fallocate reserves space for.
  void* map = ::mmap(nullptr, std::max<std::uint64_t>(chunk.length, 1), PROT_READ | PROT_WRITE, MAP_SHARED, chunk.fd, 0);
  if (map == MAP_FAILED) {
    return fail(HeapIoError::os(errno));
  }
  chunk.start = static_cast<std::byte*>(map);
  // One bit per 64 KiB unit, both divisions rounding up: 100,000 bytes take 2 units in 1 word, and
  // 2 GiB takes 32,768 units in 512 words. make_unique zeroes the array, so a new chunk starts
  // with nothing reserved.
  const std::uint64_t units = (chunk.length + kReserveUnit - 1) / kReserveUnit;
  chunk.reserved = std::make_unique<std::atomic<std::uint64_t>[]>(static_cast<std::size_t>((units + 63) / 64));
  return chunk;
}

std::expected<std::shared_ptr<MmapHeap>, HeapIoError> MmapHeap::create(ScratchDir dir, std::uint64_t chunk_size) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<MmapHeap> heap(new MmapHeap(std::move(dir), chunk_size));
  auto chunk = heap->make_chunk(0, chunk_size);
  if (!chunk) {
    return std::unexpected(chunk.error());
  }
  bool claimed = false;
  {
    orvix::platform::PlainLock lock(heap->allocator_->mutex);
    claimed = heap->allocator_->allocator.claim(reinterpret_cast<std::uintptr_t>(chunk->start), chunk_size);
  }
  // The chunk is not in chunks_ yet, so the destructor would not unmap or close it when `heap` is
  // dropped on this return.
  if (!claimed) {
    ::munmap(chunk->start, std::max<std::uint64_t>(chunk->length, 1));
    ::close(chunk->fd);
    return std::unexpected(HeapIoError::other(fmt::format(
        "mmap heap chunk of {} bytes is too small for the allocator (at least {})", chunk_size, RegionAllocator::kMinRegion)));
  }
  orvix::platform::PlainWriteLock lock(heap->chunks_mutex_);
  heap->chunks_.push_back(std::move(*chunk));
  return heap;
}

std::expected<void, HeapIoError> MmapHeap::add_chunk(std::uint64_t size) {
  // The index stays valid after the read lock is released because grow_lock_, held by the caller,
  // keeps other growth from appending. Creating the file happens outside chunks_mutex_, so readers
  // are not held up by it.
  std::size_t index = 0;
  {
    orvix::platform::PlainReadLock lock(chunks_mutex_);
    index = chunks_.size();
  }
  auto chunk = make_chunk(index, size);
  if (!chunk) {
    return std::unexpected(chunk.error());
  }
  bool claimed = false;
  {
    orvix::platform::PlainLock lock(allocator_->mutex);
    claimed = allocator_->allocator.claim(reinterpret_cast<std::uintptr_t>(chunk->start), size);
  }
  if (!claimed) {
    ::munmap(chunk->start, std::max<std::uint64_t>(chunk->length, 1));
    ::close(chunk->fd);
    // The heap lives on after this failure and chunks_.size() has not changed, so the next growth
    // will pick this same name.
    dir_.remove_file(chunk_name(index));
    return std::unexpected(HeapIoError::other(fmt::format("mmap heap: claiming new chunk {} of {} bytes failed", index, size)));
  }
  orvix::platform::PlainWriteLock lock(chunks_mutex_);
  chunks_.push_back(std::move(*chunk));
  return {};
}

// Adds a chunk without first asking the allocator whether `request` would already fit; with_growth
// is the path that checks.
std::expected<void, HeapIoError> MmapHeap::grow(std::uint64_t request) {
  orvix::platform::PlainLock lock(grow_lock_);
  return add_chunk(grow_size(request, chunk_size_));
}

template <class Op>
std::expected<RegionAllocator::Resized, HeapIoError> MmapHeap::with_growth(std::uint64_t request, Op op) {
  // Takes the allocator mutex for one call of `op` and drops it on return, so it is not held while
  // a chunk is created. `op` can run up to three times and must change nothing when it returns
  // nullopt.
  auto attempt = [&]() {
    orvix::platform::PlainLock lock(allocator_->mutex);
    return op(allocator_->allocator);
  };
  if (auto done = attempt()) {
    return *done;
  }
  orvix::platform::PlainLock grow(grow_lock_);
  // Another caller may have added room while this one waited for the lock.
  if (auto done = attempt()) {
    return *done;
  }
  if (auto added = add_chunk(grow_size(request, chunk_size_)); !added) {
    return std::unexpected(added.error());
  }
  if (auto done = attempt()) {
    return *done;
  }
  // Reachable even after a successful growth: the first attempt of another caller needs no
  // grow_lock_ and may take the new room.
  return std::unexpected(HeapIoError::other("mmap heap OOM after grow"));
}

// Finds the chunk holding `addr`, then walks its units and calls fallocate just for those with no
// bit set. It can be const although it sets bits, since constness does not pass through the
// unique_ptr. If a later run fails, earlier runs keep their space and their bits.
std::expected<void, HeapIoError> MmapHeap::reserve_disk(std::uint64_t addr, std::uint64_t length) const {
  // An empty range would make `end - 1` below name the wrong unit, or wrap at offset 0.
  if (length == 0) {
    return {};
  }
  orvix::platform::PlainReadLock lock(chunks_mutex_);
  for (const auto& chunk : chunks_) {
    const auto start = reinterpret_cast<std::uintptr_t>(chunk.start);
    if (addr < start || addr - start >= chunk.length) {
      continue;
    }
    const std::uint64_t offset = addr - start;
    const std::uint64_t end = offset + std::min(length, chunk.length - offset);
    auto is_reserved = [&](std::uint64_t unit) {
      return (chunk.reserved[unit / 64].load(std::memory_order_acquire) >> (unit % 64)) & 1U;
    };
    // Runs of units not reserved yet get one fallocate each; concurrent callers may both
    // reserve a unit, which is harmless.
    std::uint64_t unit = offset / kReserveUnit;
    // `end` is exclusive, so the last byte is end - 1. Offset 60,000 with length 10,000 ends at
    // 70,000 and covers units 0 and 1, so bytes 0 to 131,072 are reserved if the chunk is that
    // long.
    const std::uint64_t last = (end - 1) / kReserveUnit;
    while (unit <= last) {
      if (is_reserved(unit)) {
        ++unit;
        continue;
      }
      std::uint64_t run_end = unit;
      while (run_end + 1 <= last && !is_reserved(run_end + 1)) {
        ++run_end;
      }
      const std::uint64_t from = unit * kReserveUnit;
      // The last unit may be partial. Without the clamp, fallocate in mode 0 would extend the file
      // past its mapped length.
      const std::uint64_t to = std::min((run_end + 1) * kReserveUnit, chunk.length);
      if (auto done = allocate_range(chunk.fd, from, to - from); !done) {
        return done;
      }
      // Bits are set only after fallocate succeeded, and the release here pairs with the acquire
      // in is_reserved: a caller that sees a bit can rely on the space. Unit 70 is bit 6 of word
      // 1.
      for (std::uint64_t u = unit; u <= run_end; ++u) {
        chunk.reserved[u / 64].fetch_or(std::uint64_t{1} << (u % 64), std::memory_order_release);
      }
      unit = run_end + 1;
    }
    return {};
  }
  return std::unexpected(HeapIoError::other("mmap heap: block outside every chunk"));
}

std::vector<MmapHeap::ChunkInfo> MmapHeap::chunks() const {
  orvix::platform::PlainReadLock lock(chunks_mutex_);
  std::vector<ChunkInfo> out;
  for (const auto& chunk : chunks_) {
    out.push_back({chunk.path, chunk.length});
  }
  return out;
}

std::uint64_t MmapHeap::free_bytes() const {
  orvix::platform::PlainLock lock(allocator_->mutex);
  return allocator_->allocator.free_bytes();
}

// HeapBuf

HeapBuf::HeapBuf(HeapBuf&& other) noexcept
    : start_(std::exchange(other.start_, nullptr)),
      alloc_(std::move(other.alloc_)),
      capacity_(std::exchange(other.capacity_, 0)),
      len_(std::exchange(other.len_, 0)) {}

HeapBuf& HeapBuf::operator=(HeapBuf&& other) noexcept {
  // On self-assignment, release() would free the very block that is about to be kept.
  if (this != &other) {
    release();
    start_ = std::exchange(other.start_, nullptr);
    alloc_ = std::move(other.alloc_);
    capacity_ = std::exchange(other.capacity_, 0);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

HeapBuf::~HeapBuf() { release(); }

// Can be called repeatedly, as capacity 0 marks a buffer with no block. The locked `cell` keeps
// the allocator and its mutex alive until the free is done. The allocator is told the size through
// capacity_, so that field must match the block exactly.
void HeapBuf::release() {
  if (capacity_ != 0) {
    if (auto cell = alloc_.lock()) {
      orvix::platform::PlainLock lock(cell->mutex);
      cell->allocator.free(reinterpret_cast<std::uintptr_t>(start_), capacity_);
    }
  }
  start_ = nullptr;
  capacity_ = 0;
  len_ = 0;
}

std::span<const std::uint8_t> HeapBuf::bytes() const {
  if (start_ == nullptr) {
    return {};
  }
  return {start_, static_cast<std::size_t>(len_)};
}

std::span<std::uint8_t> HeapBuf::block() {
  if (start_ == nullptr) {
    return {};
  }
  return {start_, static_cast<std::size_t>(capacity_)};
}

void HeapBuf::set_len(std::uint64_t len) { len_ = std::min(len, capacity_); }

bool HeapBuf::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  // Split in two so that offset + data.size() cannot overflow. With capacity 16, 6 bytes at offset
  // 10 fit and 7 do not.
  if (offset > capacity_ || data.size() > capacity_ - offset) {
    return false;
  }
  if (!data.empty()) {
    std::memcpy(start_ + offset, data.data(), data.size());
  }
  // Writing past the current length leaves the gap as it was: with length 4, 2 bytes at offset 10
  // make the length 12, and bytes 4 to 9 hold whatever the block held. Use resize when the gap
  // must be zero.
  len_ = std::max(len_, offset + data.size());
  return true;
}

std::expected<HeapBuf, HeapIoError> HeapBuf::from_slice(MmapHeap& heap, std::span<const std::uint8_t> data) {
  HeapBuf buf;
  if (data.empty()) {
    return buf;
  }
  // Blocks start at 8 bytes, so 3 bytes of data give capacity 8 and length 3.
  const std::uint64_t size = std::max<std::uint64_t>(data.size(), 8);
  auto block = heap.with_growth(size, [&](RegionAllocator& a) -> std::optional<RegionAllocator::Resized> {
    if (auto addr = a.allocate(size)) {
      return RegionAllocator::Resized{*addr, true};
    }
    return std::nullopt;
  });
  if (!block) {
    return std::unexpected(block.error());
  }
  // All three fields must be set before reserve_disk can fail, because the destructor needs them
  // to return the block.
  buf.alloc_ = heap.allocator_;
  buf.start_ = reinterpret_cast<std::uint8_t*>(block->addr);
  buf.capacity_ = size;
  if (auto reserved = heap.reserve_disk(block->addr, size); !reserved) {
    return std::unexpected(reserved.error());  // buf frees the block
  }
  std::memcpy(buf.start_, data.data(), data.size());
  buf.len_ = data.size();
  return buf;
}

// `heap` must be the one the buffer's block came from, since the old address is passed to that
// heap's allocator. A buffer without a block may use any heap and takes on its allocator.
std::expected<void, HeapIoError> HeapBuf::reserve(MmapHeap& heap, HeapBuf& buf, std::uint64_t needed) {
  if (buf.capacity_ >= needed) {
    return {};
  }
  // Capacity 100 becomes 200 for a need of 150 and 500 for a need of 500; an empty buffer needing
  // 3 gets 8. Doubling saturates instead of wrapping.
  const std::uint64_t target = std::max<std::uint64_t>({buf.capacity_ > std::numeric_limits<std::uint64_t>::max() / 2
                                                            ? std::numeric_limits<std::uint64_t>::max()
                                                            : 2 * buf.capacity_,
                                                        needed, 8});
  if (buf.capacity_ == 0) {
    auto block = heap.with_growth(target, [&](RegionAllocator& a) -> std::optional<RegionAllocator::Resized> {
      if (auto addr = a.allocate(target)) {
        return RegionAllocator::Resized{*addr, true};
      }
      return std::nullopt;
    });
    if (!block) {
      return std::unexpected(block.error());
    }
    HeapBuf grown;
    grown.alloc_ = heap.allocator_;
    grown.start_ = reinterpret_cast<std::uint8_t*>(block->addr);
    grown.capacity_ = target;
    if (auto reserved = heap.reserve_disk(block->addr, target); !reserved) {
      return std::unexpected(reserved.error());
    }
    buf = std::move(grown);
    return {};
  }
  const auto old_addr = reinterpret_cast<std::uintptr_t>(buf.start_);
  const std::uint64_t old_capacity = buf.capacity_;
  auto resized = heap.with_growth(target, [&](RegionAllocator& a) { return a.resize(old_addr, old_capacity, target); });
  if (!resized) {
    return std::unexpected(resized.error());
  }
  auto& cell = *heap.allocator_;
  if (!resized->moved) {
    // Grown in place: the old part already has its disk space, so only the added tail is reserved.
    // On failure the block shrinks back to old_capacity, which the buffer still records.
    if (auto reserved = heap.reserve_disk(old_addr + old_capacity, target - old_capacity); !reserved) {
      orvix::platform::PlainLock lock(cell.mutex);
      (void)cell.allocator.resize(old_addr, target, old_capacity);  // shrinking never fails
      return std::unexpected(reserved.error());
    }
    buf.capacity_ = target;
    return {};
  }
  // The old block is still allocated and untouched here, so freeing the new one leaves the buffer
  // as it was.
  if (auto reserved = heap.reserve_disk(resized->addr, target); !reserved) {
    orvix::platform::PlainLock lock(cell.mutex);
    cell.allocator.free(resized->addr, target);
    return std::unexpected(reserved.error());
  }
  // Copies len_ bytes, not the capacity: bytes written through block() beyond the length are lost
  // on a move. The old block is freed only afterwards, or another thread could be given it and
  // overwrite the source.
  std::memcpy(reinterpret_cast<std::uint8_t*>(resized->addr), buf.start_, static_cast<std::size_t>(buf.len_));
  {
    orvix::platform::PlainLock lock(cell.mutex);
    cell.allocator.free(old_addr, old_capacity);
  }
  buf.start_ = reinterpret_cast<std::uint8_t*>(resized->addr);
  buf.capacity_ = target;
  return {};
}

std::expected<void, HeapIoError> HeapBuf::resize(MmapHeap& heap, HeapBuf& buf, std::uint64_t new_len) {
  const std::uint64_t old_len = buf.len_;
  if (new_len > old_len) {
    if (auto reserved = reserve(heap, buf, new_len); !reserved) {
      return reserved;
    }
    // Needed because a block may hold bytes from an earlier use or from a longer length.
    std::memset(buf.start_ + old_len, 0, static_cast<std::size_t>(new_len - old_len));
  }
  buf.len_ = new_len;
  // Capacity 100 and length 80 resized to 40 leave both at 40, so a later extension has to go
  // through reserve again. An unchanged length keeps spare capacity.
  if (new_len < old_len && buf.capacity_ > new_len) {
    if (new_len == 0) {
      buf.release();
      return {};
    }
    if (auto cell = buf.alloc_.lock()) {
      orvix::platform::PlainLock lock(cell->mutex);
      (void)cell->allocator.resize(reinterpret_cast<std::uintptr_t>(buf.start_), buf.capacity_, new_len);
    }
    buf.capacity_ = new_len;
  }
  return {};
}

std::expected<void, HeapIoError> HeapBuf::resize(HeapContent& content, std::uint64_t new_len) {
  return resize(*content.heap, content.buf, new_len);
}

std::vector<std::uint8_t> HeapBuf::to_vec(const HeapBuf& buf, std::uint64_t offset, std::uint64_t count) {
  const std::uint64_t first = std::min(offset, buf.len_);
  // The saturating sum lets a huge `count` mean "to the end". With length 10, offset 8 and count 5
  // yield bytes 8 and 9, and offset 20 yields an empty vector.
  const std::uint64_t end = std::min(saturating_add(first, count), buf.len_);
  if (first >= end) {
    return {};
  }
  return std::vector<std::uint8_t>(buf.start_ + first, buf.start_ + end);
}

std::vector<std::uint8_t> HeapBuf::to_vec(const HeapContent& content, std::uint64_t offset, std::uint64_t count) {
  return to_vec(content.buf, offset, count);
}

}  // namespace orvixfs_core::heap
