#include "orvixfs-core/heap/scratch_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "orvixfs-core/heap/mmap_heap.h"

namespace orvixfs_core::heap {
namespace {

namespace fs = std::filesystem;

// A parent directory of its own per test, removed afterwards.
struct Parent {
  fs::path path =
      fs::temp_directory_path() / ("orvixfs-scratch-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  Parent() { fs::create_directories(path); }
  ~Parent() { fs::remove_all(path); }
  static inline int counter = 0;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class TmpdirGuard {
 public:
  explicit TmpdirGuard(const char* value) {
    if (const char* old = std::getenv("TMPDIR")) {
      saved_ = old;
    }
    if (value != nullptr) {
      ::setenv("TMPDIR", value, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~TmpdirGuard() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(UniqueTempPathTest, CountsUpUnderTmpAndIsUnpredictable) {
  TmpdirGuard tmpdir(nullptr);
  const auto first = unique_temp_path("orvixfs-wal");
  const auto second = unique_temp_path("orvixfs-wal");
  EXPECT_EQ(first.parent_path(), "/tmp");
  const std::string prefix = "orvixfs-wal-" + std::to_string(::getpid()) + "-";
  const std::string a = first.filename().string();
  const std::string b = second.filename().string();
  ASSERT_TRUE(a.starts_with(prefix));
  ASSERT_TRUE(b.starts_with(prefix));
  const auto counter = [&](const std::string& name) {
    return std::stoull(name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size()));
  };
  EXPECT_EQ(counter(b), counter(a) + 1);
  EXPECT_GE(a.size(), prefix.size() + 2 + 16);  // a random part follows the counter
  EXPECT_NE(a.substr(a.rfind('-')), b.substr(b.rfind('-')));
}

TEST(UniqueTempPathTest, RelativeTmpdirIsIgnored) {
  TmpdirGuard tmpdir("relative/dir");
  EXPECT_EQ(unique_temp_path("x").parent_path(), "/tmp");
}

TEST(ScratchPathTest, PrivateAndNeverThroughAnExistingEntry) {
  const auto base = std::filesystem::temp_directory_path() / unique_temp_path("orvix-scratch-test").filename();
  ASSERT_TRUE(create_private_dir(base));
  TmpdirGuard tmpdir(base.c_str());
  auto made = make_scratch_dir("orvixfs-ephemeral");
  ASSERT_TRUE(made) << made.error().display();
  struct stat st {};
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A planted link (or anything else) at the path is refused, not followed.
  const auto target = base / "target";
  const auto link = base / "link";
  ASSERT_TRUE(create_private_dir(target));
  std::filesystem::create_directory_symlink(target, link);
  auto refused = create_private_dir(link);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("system error: "), std::string::npos);
  EXPECT_FALSE(create_private_dir(target));
  std::filesystem::remove_all(base);
}

TEST(ScratchDirTest, PrivateLockedAndRemovedWithItsOwner) {
  Parent parent;
  const auto nested = parent.path / "cache" / "wal";  // missing ancestors are created
  fs::path made_path;
  {
    auto dir = ScratchDir::create(nested, "orvixfs-wal");
    ASSERT_TRUE(dir) << dir.error().message();
    made_path = dir->path();
    EXPECT_EQ(made_path.parent_path(), nested);
    EXPECT_TRUE(made_path.filename().string().starts_with("orvixfs-wal-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(mode_of(made_path), 0700u);
    const int fd = dir->create_file("chunk_0.bin").value();
    ::close(fd);
    EXPECT_EQ(mode_of(made_path / "chunk_0.bin"), 0600u);
    EXPECT_FALSE(dir->create_file("chunk_0.bin")) << "files are created exclusively";
    // The lock is held: nobody else gets it.
    const int lock = ::open((made_path / ".lock").c_str(), O_RDWR);
    ASSERT_GE(lock, 0);
    EXPECT_NE(::flock(lock, LOCK_EX | LOCK_NB), 0);
    ::close(lock);
  }
  EXPECT_FALSE(fs::exists(made_path));
  EXPECT_TRUE(fs::exists(nested)) << "the parent (a configured cache path) is never removed";
}

TEST(ScratchDirTest, FilesAreNeverCreatedThroughALink) {
  Parent parent;
  auto dir = ScratchDir::create(parent.path, "orvixfs-wal").value();
  const auto target = parent.path / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir.path() / "chunk_0.bin");
  EXPECT_FALSE(dir.create_file("chunk_0.bin"));
  EXPECT_EQ(fs::file_size(target), 4u);
}

TEST(ScratchDirTest, TwoInstancesInOneProcessKeepApart) {
  Parent parent;
  auto first = ScratchDir::create(parent.path, "orvixfs-wal").value();
  ::close(first.create_file("chunk_0.bin").value());
  {
    // The second one's sweep sees the first's directory locked and leaves it alone.
    auto second = ScratchDir::create(parent.path, "orvixfs-wal").value();
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(fs::exists(first.path() / "chunk_0.bin"));
    ::close(second.create_file("chunk_0.bin").value());
  }
  EXPECT_TRUE(fs::exists(first.path() / "chunk_0.bin")) << "dropping one instance removed the other's files";
  EXPECT_EQ(ScratchDir::sweep_leftovers(parent.path, "orvixfs-wal"), 0u);
  EXPECT_TRUE(fs::exists(first.path()));
}

TEST(ScratchDirTest, SweepRemovesOnlyDeadLeftoversOfItsPrefix) {
  Parent parent;
  // A dead process's directory: lock file present, nobody holds it.
  const auto dead = parent.path / "orvixfs-wal-999999-0-abcd";
  fs::create_directories(dead / "sub");
  std::ofstream(dead / ".lock");
  std::ofstream(dead / "chunk_0.bin") << "old";
  std::ofstream(dead / "sub" / "x") << "old";
  // An empty directory of the prefix without a lock (torn down half-way).
  const auto empty = parent.path / "orvixfs-wal-999999-1-abcd";
  fs::create_directories(empty);
  // Without a lock and not empty: not provably ours, kept.
  const auto unknown = parent.path / "orvixfs-wal-999999-2-abcd";
  fs::create_directories(unknown);
  std::ofstream(unknown / "data") << "keep";
  // Other names, and a link with the prefix, are never touched (nor what the link points to).
  const auto other = parent.path / "rocksdb";
  fs::create_directories(other);
  std::ofstream(other / "LOCK");
  const auto linked = parent.path / "elsewhere";
  fs::create_directories(linked);
  std::ofstream(linked / ".lock");
  fs::create_directory_symlink(linked, parent.path / "orvixfs-wal-999999-3-abcd");
  // A file with the prefix is not a directory.
  std::ofstream(parent.path / "orvixfs-wal-file") << "keep";

  auto live = ScratchDir::create(parent.path, "orvixfs-wal").value();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(unknown / "data"));
  EXPECT_TRUE(fs::exists(other / "LOCK"));
  EXPECT_TRUE(fs::exists(linked / ".lock"));
  EXPECT_TRUE(fs::is_symlink(parent.path / "orvixfs-wal-999999-3-abcd"));
  EXPECT_TRUE(fs::exists(parent.path / "orvixfs-wal-file"));
  EXPECT_TRUE(fs::exists(live.path()));
}

// Runs `body` with the file-size limit at `limit` bytes and SIGXFSZ ignored.
template <class F>
void with_file_size_limit(rlim_t limit, F body) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit lowered = old;
  lowered.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  body();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, previous);
}

TEST(MmapHeapDiskTest, FailedChunkIsUnlinkedSoTheNextGrowthWorks) {
  auto heap = MmapHeap::create(ScratchDir::create_in_temp("orvixfs-heap-test").value(), 1024 * 1024).value();
  with_file_size_limit(2 * 1024 * 1024, [&] {
    auto failed = heap->grow(3 * 1024 * 1024);  // a 4 MiB chunk: sizing fails
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_code, EFBIG);
  });
  EXPECT_FALSE(fs::exists(heap->dir() / "chunk_1.bin"));
  ASSERT_TRUE(heap->grow(3 * 1024 * 1024));
  EXPECT_EQ(heap->chunks().size(), 2u);
  EXPECT_EQ(heap->chunks()[1].path.filename(), "chunk_1.bin");
}

TEST(MmapHeapDiskTest, DiskSpaceIsReservedWhenABlockIsAllocated) {
  // A block's disk space is taken when it is allocated, before anything is written into the
  // mapping: a full disk then fails the allocation (ENOSPC) instead of raising SIGBUS on a write.
  constexpr std::uint64_t kChunk = 64 * 1024 * 1024;
  auto heap = MmapHeap::create(ScratchDir::create_in_temp("orvixfs-heap-test").value(), kChunk).value();
  auto allocated_bytes = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(heap->chunks()[0].path.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  const auto before = allocated_bytes();
  HeapBuf buf;
  ASSERT_TRUE(HeapBuf::reserve(*heap, buf, 8 * 1024 * 1024));  // nothing written
  EXPECT_GE(allocated_bytes(), before + 8 * 1024 * 1024);
  EXPECT_LT(allocated_bytes(), kChunk) << "only the block is reserved, not the chunk";
  ASSERT_TRUE(HeapBuf::reserve(*heap, buf, 16 * 1024 * 1024));  // grows in place
  EXPECT_GE(allocated_bytes(), before + 16 * 1024 * 1024);
}

}  // namespace
}  // namespace orvixfs_core::heap
