#pragma once
// The ephemeral heap: local-only files, directories and symbolic links (those whose paths match
// the ignore rules), one tree per repository, with file contents and link targets in a chunk
// heap of their own. Nothing here is published or persisted.
//
// Locks: the root map's reader-writer lock is never held while a node lock is taken. Each node
// has a reader-writer lock over its body; a parent's is taken before a child's (child,
// list_children), never the other way round; a node's before its heap's allocator mutex
// (write_at, set_len). No lock is held across a wait.
//
// Every node that holds heap memory keeps the heap alive (a strong reference), so a node that an
// inode or a detached handle still holds stays readable after the tree or its EphemeralHeap is
// gone.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "orvixfs-core/errors/fault.h"
#include "orvixfs-core/heap/mmap_heap.h"
#include "platform/hash_key.h"
#include "platform/sync/plain_mutex.h"

namespace orvixfs_core::heap {

class EphemeralHeap;
class EphemeralNode;

enum class EphemeralNodeKind : std::uint16_t { File = 0, Symlink = 1, Dir = 2 };

// Kind numbers of the inode attributes (note: another order than EphemeralNodeKind).
inline constexpr std::uint8_t kAttrKindFile = 0;
inline constexpr std::uint8_t kAttrKindDir = 1;
inline constexpr std::uint8_t kAttrKindSymlink = 2;

struct EphemeralAttr {
  std::uint16_t perm = 0;  // the mode; 0o777 for a symbolic link
  std::uint8_t kind = 0;   // kAttrKind*
  std::uint64_t size = 0;  // content length, target length, or number of children
  bool operator==(const EphemeralAttr&) const = default;
};

struct EphemeralEntry {
  std::string name;
  std::shared_ptr<EphemeralNode> node;
  std::uint64_t size = 0;
  std::uint16_t perm = 0;
  std::uint8_t kind = 0;
};

// An I/O error of the heap, or an operation on a node of the wrong kind.
class EphemeralHeapError {
 public:
  struct Heap {
    HeapIoError error;
  };
  struct WrongNodeKind {};
  using Variant = std::variant<Heap, WrongNodeKind>;

  EphemeralHeapError(Variant value) : value_(std::move(value)) {}  // NOLINT: implicit from a variant

  [[nodiscard]] const Variant& value() const { return value_; }
  // Heap: the I/O error's text; WrongNodeKind: "ephemeral heap: wrong node kind for operation".
  [[nodiscard]] std::string display() const;
  // Heap(Os { code: 28, ... }) / WrongNodeKind
  [[nodiscard]] std::string debug_form() const;
  // Heap: a System fault with the I/O error; WrongNodeKind: an Internal fault at `loc`.
  [[nodiscard]] errors::Fault into_fault(std::source_location loc = std::source_location::current()) const;

 private:
  Variant value_;
};

class EphemeralNode {
 public:
  struct Private {};  // construction goes through the factories
  EphemeralNode(Private, EphemeralNodeKind kind, std::uint16_t mode, std::shared_ptr<MmapHeap> heap, HeapBuf body);

  // A directory with `mode` and no children.
  [[nodiscard]] static std::shared_ptr<EphemeralNode> new_dir(std::uint16_t mode);
  // A file holding a copy of `bytes`. Errors: Heap.
  [[nodiscard]] static std::expected<std::shared_ptr<EphemeralNode>, EphemeralHeapError> new_file(
      EphemeralHeap& heap, std::span<const std::uint8_t> bytes, std::uint32_t mode);
  // A symbolic link to `target`. Errors: Heap.
  [[nodiscard]] static std::expected<std::shared_ptr<EphemeralNode>, EphemeralHeapError> new_symlink(
      EphemeralHeap& heap, std::span<const std::uint8_t> target);

  [[nodiscard]] EphemeralNodeKind kind() const { return kind_; }

  // ---- Directories (none / empty / WrongNodeKind on other kinds) ----
  [[nodiscard]] std::optional<EphemeralEntry> child(std::string_view name) const;
  // Inserts `node` under `name` unless a child of that name exists; returns the child that is
  // there afterwards.
  [[nodiscard]] std::expected<std::shared_ptr<EphemeralNode>, EphemeralHeapError> insert_child(
      std::string_view name, std::shared_ptr<EphemeralNode> node);
  // Puts `node` under `name`, dropping any previous child of that name.
  [[nodiscard]] std::expected<void, EphemeralHeapError> replace_child(std::string_view name, std::shared_ptr<EphemeralNode> node);
  // Removes and returns the child `name` if it is `expected` (any child when `expected` is null).
  std::shared_ptr<EphemeralNode> remove_child(std::string_view name, const EphemeralNode* expected = nullptr);
  // Every child in no particular order.
  [[nodiscard]] std::vector<EphemeralEntry> list_children() const;

  // ---- Every kind ----
  [[nodiscard]] EphemeralAttr attr() const;
  // Files and directories; a symbolic link is left as it is.
  void set_mode(std::uint16_t mode);

  // ---- Files and links (none on other kinds) ----
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::uint64_t size) const;
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> read_all() const;
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> read_link() const;
  // Writes `data` at `offset`, zero-filling a gap; returns min(size, u32 max). Errors:
  // WrongNodeKind, Heap (content unchanged).
  [[nodiscard]] std::expected<std::uint32_t, EphemeralHeapError> write_at(std::uint64_t offset,
                                                                          std::span<const std::uint8_t> data);
  // Zero-extends or cuts the content (capacity kept). Errors: WrongNodeKind, Heap.
  [[nodiscard]] std::expected<void, EphemeralHeapError> set_len(std::uint64_t length);

 private:
  mutable orvix::platform::PlainSharedMutex mutex_;
  const EphemeralNodeKind kind_;
  std::uint16_t mode_ ORVIX_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<MmapHeap> heap_;  // files and links; declared before body_, which it outlives
  HeapBuf body_ ORVIX_GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::shared_ptr<EphemeralNode>, orvix::platform::KeyedHash<orvix::platform::BytesHash>>
      children_ ORVIX_GUARDED_BY(mutex_);
};

class EphemeralHeap {
 public:
  // A heap whose chunks live in `dir`, first chunk `first_chunk` bytes. Errors: Heap.
  [[nodiscard]] static std::expected<std::unique_ptr<EphemeralHeap>, EphemeralHeapError> create(
      ScratchDir dir, std::uint64_t first_chunk = kEphemeralChunkSize);
  // The heap of one file system: its own scratch directory under `disk_cache_dir`/"ephemeral",
  // or under the temporary directory without a disk cache. Errors: Heap.
  [[nodiscard]] static std::expected<std::unique_ptr<EphemeralHeap>, EphemeralHeapError> create_for(
      const std::optional<std::filesystem::path>& disk_cache_dir, std::uint64_t first_chunk = kEphemeralChunkSize);

  explicit EphemeralHeap(std::shared_ptr<MmapHeap> heap) : heap_(std::move(heap)) {}

  // The repository's root directory (mode 0o755), created on first use.
  [[nodiscard]] std::shared_ptr<EphemeralNode> repo_root(std::string_view org, std::string_view repo);
  // Forgets the repository's tree; nodes still referenced elsewhere stay alive.
  void remove_repo_root(std::string_view org, std::string_view repo);
  // The node at `path` ("/"-separated, empty components skipped); none when a step is missing.
  [[nodiscard]] std::shared_ptr<EphemeralNode> resolve(std::string_view org, std::string_view repo, std::string_view path);
  // The directory at `path`, made with mode 0o755 where missing. WrongNodeKind when a component
  // exists and is no directory: nothing unreachable is made.
  [[nodiscard]] std::expected<std::shared_ptr<EphemeralNode>, EphemeralHeapError> ensure_dirs(std::string_view org,
                                                                                              std::string_view repo,
                                                                                              std::string_view path);

  [[nodiscard]] const std::shared_ptr<MmapHeap>& heap() const { return heap_; }

 private:
  struct RootKeyHash {
    using feeds_bytes = void;
    void operator()(orvix::platform::HashFeed& feed, const std::pair<std::string, std::string>& key) const noexcept;
  };

  std::shared_ptr<MmapHeap> heap_;
  orvix::platform::PlainSharedMutex roots_mutex_;
  std::unordered_map<std::pair<std::string, std::string>, std::shared_ptr<EphemeralNode>, orvix::platform::KeyedHash<RootKeyHash>>
      roots_ ORVIX_GUARDED_BY(roots_mutex_);
};

}  // namespace orvixfs_core::heap
