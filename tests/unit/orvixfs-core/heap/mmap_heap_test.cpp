/*
 * Exercises the storage layer beneath file contents: a heap made of mapped chunk files in a
 * scratch directory, and the buffers carved out of it. The tests follow a request from the rule
 * that sizes a new chunk, through allocation and growth of buffers, to release of the blocks and
 * removal of the directory. Chunk counts and free bytes serve as evidence of what the heap did
 * inside, so the sizes used are chosen to fit, or just fail to fit, a given chunk.
 */
#include "orvixfs-core/heap/mmap_heap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "orvixfs-core/heap/scratch_dir.h"

namespace orvixfs_core::heap {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::shared_ptr<MmapHeap> make_heap(std::uint64_t chunk_size) {
  auto dir = ScratchDir::create_in_temp("orvixfs-heap-test");
  EXPECT_TRUE(dir) << dir.error().message();
  auto heap = MmapHeap::create(std::move(*dir), chunk_size);
  EXPECT_TRUE(heap) << heap.error().display();
  return std::move(*heap);
}

TEST(MmapHeapTest, GrowSizes) {
  struct Case {
    std::uint64_t request;
    std::uint64_t chunk_size;
    std::uint64_t expected;
  };
  // The result is the larger of the chunk size and the request rounded up to a power of two: 80
  // and 100 MiB both become 128 MiB, while a request of 0 gets the plain chunk size. The largest
  // request has no power of two above it and stays at the maximum instead of wrapping round to a
  // tiny chunk.
  const Case cases[] = {
      {1 * MiB, kWalChunkSize, 64 * MiB},  // 2 MiB after rounding, then the chunk size
      {100 * MiB, kWalChunkSize, 128 * MiB},
      {80 * MiB, kWalChunkSize, 128 * MiB},  // a 40 MiB buffer doubling
      {0, 4096, 4096},
      {~std::uint64_t{0}, 4096, ~std::uint64_t{0}},  // saturates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MmapHeap::grow_size(c.request, c.chunk_size), c.expected) << c.request;
  }
}

TEST(MmapHeapTest, FirstChunkIsSparseOfExactSizeAndPrivate) {
  auto heap = make_heap(kWalChunkSize);
  const auto chunks = heap->chunks();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].path.filename(), "chunk_0.bin");
  struct stat st {};
  ASSERT_EQ(::stat(chunks[0].path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kWalChunkSize);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // st_blocks counts units of 512 bytes, whatever the block size of the file system. Fewer bytes
  // allocated than the file's length means that disk space is taken only as pages are written.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, kWalChunkSize);  // sparse
  const auto dir = heap->dir();
  // `chunks` is still in scope here, so the list describes the chunks without keeping their
  // directory alive.
  heap.reset();
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the owner's directory outlived it";
}

TEST(MmapHeapTest, TooSmallForTheAllocator) {
  auto dir = ScratchDir::create_in_temp("orvixfs-heap-test");
  ASSERT_TRUE(dir);
  // Built by hand, since make_heap expects success. The refusal is the heap's own rule, hence the
  // kind Other and not an operating system error.
  auto heap = MmapHeap::create(std::move(*dir), 100);
  ASSERT_FALSE(heap);
  EXPECT_EQ(heap.error().kind, HeapIoError::Kind::Other);
  EXPECT_NE(heap.error().display().find("too small"), std::string::npos);
}

TEST(MmapHeapTest, BuffersFromSliceToVecAndResize) {
  auto heap = make_heap(1 * MiB);
  auto empty = HeapBuf::from_slice(*heap, {}).value();
  EXPECT_EQ(empty.capacity(), 0u);
  // Taken before `content` gets its block, so the comparison at the end shows that resizing down
  // to 0 gave everything back.
  const std::uint64_t free_before = heap->free_bytes();

  HeapContent content(heap, HeapBuf::from_slice(*heap, bytes_of("hello")).value());
  EXPECT_EQ(content.buf.capacity(), 8u);  // at least 8
  struct Case {
    std::uint64_t offset, count;
    const char* expected;
  };
  // Ranges are cut to the content without overflowing: offset 2 plus the largest count would wrap
  // round to 1, yet the read still returns "llo".
  for (const Case& c : {Case{0, 5, "hello"}, Case{1, 3, "ell"}, Case{3, 100, "lo"}, Case{5, 1, ""}, Case{9, 1, ""},
                        Case{2, ~std::uint64_t{0}, "llo"}}) {
    EXPECT_EQ(HeapBuf::to_vec(content, c.offset, c.count), bytes_of(c.expected)) << c.offset << "+" << c.count;
  }
  ASSERT_TRUE(HeapBuf::resize(content, 8));
  EXPECT_EQ(HeapBuf::to_vec(content, 0, 8), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
  // Shrinking cuts the capacity to exactly 2; the minimum of 8 applies when a buffer is made from
  // bytes, not here.
  ASSERT_TRUE(HeapBuf::resize(content, 2));
  EXPECT_EQ(content.buf.capacity(), 2u);
  EXPECT_EQ(HeapBuf::to_vec(content, 0, 8), bytes_of("he"));
  ASSERT_TRUE(HeapBuf::resize(content, 0));
  EXPECT_EQ(content.buf.capacity(), 0u);
  EXPECT_EQ(heap->free_bytes(), free_before);
}

TEST(MmapHeapTest, ReserveDoublesAndKeepsBytes) {
  auto heap = make_heap(1 * MiB);
  auto buf = HeapBuf::from_slice(*heap, bytes_of("abcdefgh")).value();
  // The new capacity is the larger of twice the old one and the size asked for: 9 turns 8 into 16,
  // and then 100 wins over 32.
  ASSERT_TRUE(HeapBuf::reserve(*heap, buf, 9));
  EXPECT_EQ(buf.capacity(), 16u);
  ASSERT_TRUE(HeapBuf::reserve(*heap, buf, 100));
  EXPECT_EQ(buf.capacity(), 100u);
  // Reserving raises the capacity but not the length, so a read of 100 still returns 8 bytes.
  EXPECT_EQ(HeapBuf::to_vec(buf, 0, 100), bytes_of("abcdefgh"));
  // A neighbour forces the next growth to move the block: the bytes go with it.
  auto neighbour = HeapBuf::from_slice(*heap, bytes_of("zz")).value();
  ASSERT_TRUE(HeapBuf::reserve(*heap, buf, 4096));
  EXPECT_EQ(HeapBuf::to_vec(buf, 0, 100), bytes_of("abcdefgh"));
  EXPECT_EQ(HeapBuf::to_vec(neighbour, 0, 100), bytes_of("zz"));
  EXPECT_TRUE(buf.write(8, bytes_of("ij")));
  EXPECT_EQ(HeapBuf::to_vec(buf, 6, 100), bytes_of("ghij"));
  // Offset 4095 plus two bytes would end at 4097, one past the capacity. A write never grows the
  // buffer, and a refused one leaves the length at 10.
  EXPECT_FALSE(buf.write(buf.capacity() - 1, bytes_of("xy"))) << "past the capacity";
  EXPECT_EQ(buf.len(), 10u);
}

TEST(MmapHeapTest, GrowthAddsOneChunkSizedByTheRule) {
  auto heap = make_heap(kWalChunkSize);
  // Larger than the first chunk: one 128 MiB chunk_1.bin.
  std::vector<std::uint8_t> big(100 * MiB, 0x5a);
  auto buf = HeapBuf::from_slice(*heap, big).value();
  auto chunks = heap->chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].path.filename(), "chunk_1.bin");
  EXPECT_EQ(chunks[1].length, 128 * MiB);
  EXPECT_EQ(HeapBuf::to_vec(buf, 100 * MiB - 1, 10), std::vector<std::uint8_t>{0x5a});

  // Doubling a 40 MiB buffer by one byte asks for 80 MiB: another 128 MiB chunk, content moved.
  auto forty = HeapBuf::from_slice(*heap, std::vector<std::uint8_t>(40 * MiB, 7)).value();
  ASSERT_EQ(heap->chunks().size(), 2u);  // fits in chunk_1's rest
  // The old block stays in use until its bytes are copied, so the 80 MiB need a place of their
  // own. The 64 MiB first chunk is too small for them and chunk_1 has only 28 MiB left beside
  // `big`.
  ASSERT_TRUE(HeapBuf::reserve(*heap, forty, 40 * MiB + 1));
  chunks = heap->chunks();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].length, 128 * MiB);
  EXPECT_EQ(forty.capacity(), 80 * MiB);
  EXPECT_EQ(HeapBuf::to_vec(forty, 40 * MiB - 1, 1), std::vector<std::uint8_t>{7});
}

TEST(MmapHeapTest, ConcurrentGrowthAddsOneChunk) {
  // The first chunk is nearly full; eight threads then need 1 MiB each at once. One new 8 MiB
  // chunk holds all of them, so a growth that re-checks under its lock adds exactly one.
  auto heap = make_heap(8 * MiB);
  auto filler = HeapBuf::from_slice(*heap, std::vector<std::uint8_t>(7 * MiB + MiB / 2, 1)).value();
  std::vector<std::thread> threads;
  // Sized up front so that each thread fills its own element without locking. The buffers must
  // also stay alive until the count: a block freed early could be reused by another thread and
  // hide a shortage. Eight blocks of 1 MiB fill the new chunk exactly.
  std::vector<HeapBuf> bufs(8);
  const std::vector<std::uint8_t> source(MiB, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto made = HeapBuf::from_slice(*heap, source);
      ASSERT_TRUE(made) << made.error().display();
      bufs[static_cast<std::size_t>(i)] = std::move(*made);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(heap->chunks().size(), 2u);
}

// Nothing is asserted: the test passes when the destructor of `buf`, run at the end of the body
// after the heap is gone, does not crash.
TEST(MmapHeapTest, BufferOutlivingItsHeapFreesNothing) {
  auto heap = make_heap(1 * MiB);
  auto buf = HeapBuf::from_slice(*heap, bytes_of("x")).value();
  heap.reset();
  // Dropping buf must not touch the unmapped chunk or the gone allocator.
}

}  // namespace
}  // namespace orvixfs_core::heap
