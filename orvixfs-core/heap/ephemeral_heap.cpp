/*
 * Keeps one in-memory tree of files, directories and links per repository, with file contents and
 * link targets stored in a shared MmapHeap. A path operation starts at repo_root(), which makes
 * the root on demand, and walks down through child(); ensure_dirs() also adds missing directories
 * with insert_child(). Node methods check the immutable kind first, without a lock, and then take
 * the node's lock for mode, body or children. Failures of the heap and operations on the wrong
 * kind travel as EphemeralHeapError, which into_fault() turns into a Fault.
 */
#include "orvixfs-core/heap/ephemeral_heap.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>

#include "orvixfs-core/errors/fault.h"
#include "orvix-dev/client/errors/general_error.h"

namespace orvixfs_core::heap {

namespace {

constexpr const char* kWrongKindText = "ephemeral heap: wrong node kind for operation";

// The "/"-separated components of `path`, empty ones skipped.
std::vector<std::string_view> components(std::string_view path) {
  // "/a//b/" yields "a" and "b"; "" and "/" yield nothing and so stand for the root. The views
  // point into the caller's `path` and must not outlive it.
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty()) {
      out.push_back(part);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A plain cast would swap two kinds: Symlink is 1 and Dir 2 in the enum, while the attribute
// numbers have directories at 1 and links at 2.
std::uint8_t attr_kind(EphemeralNodeKind kind) {
  switch (kind) {
    case EphemeralNodeKind::File: return kAttrKindFile;
    case EphemeralNodeKind::Dir: return kAttrKindDir;
    case EphemeralNodeKind::Symlink: return kAttrKindSymlink;
  }
  return kAttrKindFile;
}

EphemeralHeapError wrong_kind() { return EphemeralHeapError(EphemeralHeapError::WrongNodeKind{}); }
EphemeralHeapError heap_failure(HeapIoError error) { return EphemeralHeapError(EphemeralHeapError::Heap{std::move(error)}); }

}  // namespace

std::string EphemeralHeapError::display() const {
  if (const auto* heap = std::get_if<Heap>(&value_)) {
    return heap->error.display();
  }
  return kWrongKindText;
}

std::string EphemeralHeapError::debug_form() const {
  if (const auto* heap = std::get_if<Heap>(&value_)) {
    return "Heap(" + heap->error.debug_form() + ")";
  }
  return "WrongNodeKind";
}

errors::Fault EphemeralHeapError::into_fault(std::source_location loc) const {
  if (const auto* heap = std::get_if<Heap>(&value_)) {
    // An operating-system error keeps its bare errno, so the fault renders it like any other
    // system error; other I/O errors are wrapped whole to keep their text.
    if (heap->error.kind == HeapIoError::Kind::Os) {
      return errors::Fault::system_errno(heap->error.os_code, loc);
    }
    return errors::Fault::system_error(orvix_dev::client::GeneralError::wrap(heap->error), loc);
  }
  return errors::Fault::internal(kWrongKindText, loc);
}

// EphemeralNode

EphemeralNode::EphemeralNode(Private, EphemeralNodeKind kind, std::uint16_t mode, std::shared_ptr<MmapHeap> heap, HeapBuf body)
    : kind_(kind), mode_(mode), heap_(std::move(heap)), body_(std::move(body)) {}

std::shared_ptr<EphemeralNode> EphemeralNode::new_dir(std::uint16_t mode) {
  // Directories have no heap and an empty body, so code that dereferences heap_ must reject them
  // first, as write_at and set_len do.
  return std::make_shared<EphemeralNode>(Private{}, EphemeralNodeKind::Dir, mode, nullptr, HeapBuf());
}

std::expected<std::shared_ptr<EphemeralNode>, EphemeralHeapError> EphemeralNode::new_file(EphemeralHeap& heap,
                                                                                          std::span<const std::uint8_t> bytes,
                                                                                          std::uint32_t mode) {
  // The body is copied before the node exists, so a failed allocation leaves nothing behind.
  auto body = HeapBuf::from_slice(*heap.heap(), bytes);
  if (!body) {
    return std::unexpected(heap_failure(std::move(body.error())));
  }
  // The node takes its own strong reference to the heap, and the mode is cut to its low 16 bits.
  return std::make_shared<EphemeralNode>(Private{}, EphemeralNodeKind::File, static_cast<std::uint16_t>(mode), heap.heap(),
                                         std::move(*body));
}

std::expected<std::shared_ptr<EphemeralNode>, EphemeralHeapError> EphemeralNode::new_symlink(
    EphemeralHeap& heap, std::span<const std::uint8_t> target) {
  auto body = HeapBuf::from_slice(*heap.heap(), target);
  if (!body) {
    return std::unexpected(heap_failure(std::move(body.error())));
  }
  return std::make_shared<EphemeralNode>(Private{}, EphemeralNodeKind::Symlink, 0777, heap.heap(), std::move(*body));
}

std::optional<EphemeralEntry> EphemeralNode::child(std::string_view name) const {
  if (kind_ != EphemeralNodeKind::Dir) {
    return std::nullopt;
  }
  orvix::platform::PlainReadLock lock(mutex_);
  auto it = children_.find(std::string(name));
  if (it == children_.end()) {
    return std::nullopt;
  }
  // attr() takes the child's lock while this directory's is held. That keeps the
  // parent-before-child order, and it requires that a directory is never placed beneath itself.
  const EphemeralAttr attr = it->second->attr();
  return EphemeralEntry{it->first, it->second, attr.size, attr.perm, attr.kind};
}

std::expected<std::shared_ptr<EphemeralNode>, EphemeralHeapError> EphemeralNode::insert_child(
    std::string_view name, std::shared_ptr<EphemeralNode> node) {
  if (kind_ != EphemeralNodeKind::Dir) {
    return std::unexpected(wrong_kind());
  }
  orvix::platform::PlainWriteLock lock(mutex_);
  // try_emplace leaves an existing child in place, so of two threads inserting the same name both
  // get the node that came first.
  auto [it, inserted] = children_.try_emplace(std::string(name), std::move(node));
  return it->second;
}

std::expected<void, EphemeralHeapError> EphemeralNode::replace_child(std::string_view name, std::shared_ptr<EphemeralNode> node) {
  if (kind_ != EphemeralNodeKind::Dir) {
    return std::unexpected(wrong_kind());
  }
  // Dropping the last reference may destroy a whole subtree; that work is kept outside this
  // directory's lock.
  std::shared_ptr<EphemeralNode> previous;  // dropped after unlocking
  orvix::platform::PlainWriteLock lock(mutex_);
  // A missing name gets an empty slot here, which is filled before the lock is released, so
  // readers don't meet a null child.
  auto& slot = children_[std::string(name)];
  previous = std::exchange(slot, std::move(node));
  lock.unlock();
  return {};
}

std::shared_ptr<EphemeralNode> EphemeralNode::remove_child(std::string_view name, const EphemeralNode* expected) {
  if (kind_ != EphemeralNodeKind::Dir) {
    return nullptr;
  }
  orvix::platform::PlainWriteLock lock(mutex_);
  auto it = children_.find(std::string(name));
  // Comparing by identity protects a newer node: if the name was replaced since the caller looked
  // it up, the replacement stays.
  if (it == children_.end() || (expected != nullptr && it->second.get() != expected)) {
    return nullptr;
  }
  // The reference is moved out before erase destroys the slot; the caller then decides when the
  // node dies.
  auto node = std::move(it->second);
  children_.erase(it);
  return node;
}

std::vector<EphemeralEntry> EphemeralNode::list_children() const {
  std::vector<EphemeralEntry> out;
  if (kind_ != EphemeralNodeKind::Dir) {
    return out;
  }
  orvix::platform::PlainReadLock lock(mutex_);
  out.reserve(children_.size());
  for (const auto& [name, node] : children_) {
    // Each child's lock is taken in turn, so the sizes of different children may stem from
    // slightly different moments.
    const EphemeralAttr attr = node->attr();
    out.push_back(EphemeralEntry{name, node, attr.size, attr.perm, attr.kind});
  }
  return out;
}

EphemeralAttr EphemeralNode::attr() const {
  orvix::platform::PlainReadLock lock(mutex_);
  switch (kind_) {
    case EphemeralNodeKind::File: return {mode_, kAttrKindFile, body_.len()};
    case EphemeralNodeKind::Symlink: return {0777, kAttrKindSymlink, body_.len()};
    // Counts direct children, not the whole subtree.
    case EphemeralNodeKind::Dir: return {mode_, kAttrKindDir, children_.size()};
  }
  return {mode_, attr_kind(kind_), 0};
}

void EphemeralNode::set_mode(std::uint16_t mode) {
  if (kind_ == EphemeralNodeKind::Symlink) {
    return;
  }
  orvix::platform::PlainWriteLock lock(mutex_);
  mode_ = mode;
}

std::optional<std::vector<std::uint8_t>> EphemeralNode::read_at(std::uint64_t offset, std::uint64_t size) const {
  // Links give none here as well; their target is read through read_link.
  if (kind_ != EphemeralNodeKind::File) {
    return std::nullopt;
  }
  orvix::platform::PlainReadLock lock(mutex_);
  return HeapBuf::to_vec(body_, offset, size);
}

std::optional<std::vector<std::uint8_t>> EphemeralNode::read_all() const {
  // Asks for the largest possible size and relies on the read being limited to the content's
  // length.
  return read_at(0, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::vector<std::uint8_t>> EphemeralNode::read_link() const {
  if (kind_ != EphemeralNodeKind::Symlink) {
    return std::nullopt;
  }
  orvix::platform::PlainReadLock lock(mutex_);
  return HeapBuf::to_vec(body_, 0, std::numeric_limits<std::uint64_t>::max());
}

std::expected<std::uint32_t, EphemeralHeapError> EphemeralNode::write_at(std::uint64_t offset,
                                                                         std::span<const std::uint8_t> data) {
  if (kind_ != EphemeralNodeKind::File) {
    return std::unexpected(wrong_kind());
  }
  const std::uint64_t n = data.size();
  // Tests by subtraction because offset + n itself could wrap: with n = 8 and an offset 4 below
  // the maximum, the limit is the maximum minus 8 and the write is refused. This happens before
  // anything is changed.
  if (offset > std::numeric_limits<std::uint64_t>::max() - n) {
    return std::unexpected(heap_failure(HeapIoError{HeapIoError::Kind::InvalidInput, 0, "write offset overflows"}));
  }
  orvix::platform::PlainWriteLock lock(mutex_);
  const std::uint64_t old_len = body_.len();
  const std::uint64_t end = offset + n;
  // Reserves for the final length, not just the written range: 10 bytes at offset 20 of a 100-byte
  // file end at 30, yet 100 must be kept.
  if (auto reserved = HeapBuf::reserve(*heap_, body_, std::max(end, old_len)); !reserved) {
    return std::unexpected(heap_failure(std::move(reserved.error())));
  }
  // Taken after the reserve, so that the span covers the bytes up to `end`.
  auto block = body_.block();
  if (offset > old_len) {
    // With old_len 4 and offset 10, bytes 4 to 9 are cleared. They may hold old content, since
    // set_len cuts the length without wiping the block.
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(old_len), block.begin() + static_cast<std::ptrdiff_t>(offset), 0);
  }
  if (n > 0) {
    std::copy(data.begin(), data.end(), block.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  // The length changes last, when the bytes below it are in place; a failed reserve returns
  // earlier with the old length.
  body_.set_len(std::max(end, old_len));
  // Just the reported count is capped; the data has been written in full.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::expected<void, EphemeralHeapError> EphemeralNode::set_len(std::uint64_t length) {
  if (kind_ != EphemeralNodeKind::File) {
    return std::unexpected(wrong_kind());
  }
  orvix::platform::PlainWriteLock lock(mutex_);
  const std::uint64_t old_len = body_.len();
  if (length > old_len) {
    if (auto reserved = HeapBuf::reserve(*heap_, body_, length); !reserved) {
      return std::unexpected(heap_failure(std::move(reserved.error())));
    }
    auto block = body_.block();
    // Cutting 8 bytes to 3 and then growing to 6 must not bring the old bytes 3 to 5 back, so the
    // regained range is cleared before the length covers it.
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(old_len), block.begin() + static_cast<std::ptrdiff_t>(length), 0);
  }
  body_.set_len(length);
  return {};
}

// EphemeralHeap

void EphemeralHeap::RootKeyHash::operator()(orvix::platform::HashFeed& feed,
                                            const std::pair<std::string, std::string>& key) const noexcept {
  feed.text(key.first);
  feed.bytes(key.second);
}

std::expected<std::unique_ptr<EphemeralHeap>, EphemeralHeapError> EphemeralHeap::create(ScratchDir dir,
                                                                                        std::uint64_t first_chunk) {
  auto heap = MmapHeap::create(std::move(dir), first_chunk);
  if (!heap) {
    return std::unexpected(heap_failure(std::move(heap.error())));
  }
  return std::make_unique<EphemeralHeap>(std::move(*heap));
}

std::expected<std::unique_ptr<EphemeralHeap>, EphemeralHeapError> EphemeralHeap::create_for(
    const std::optional<std::filesystem::path>& disk_cache_dir, std::uint64_t first_chunk) {
  constexpr std::string_view kPrefix = "orvixfs-ephemeral";
  // With a disk cache the scratch directory lies beside the cached data, otherwise in the system's
  // temporary place.
  auto dir = disk_cache_dir ? ScratchDir::create(*disk_cache_dir / "ephemeral", kPrefix) : ScratchDir::create_in_temp(kPrefix);
  if (!dir) {
    return std::unexpected(heap_failure(HeapIoError::os(dir.error())));
  }
  return create(std::move(*dir), first_chunk);
}

std::shared_ptr<EphemeralNode> EphemeralHeap::repo_root(std::string_view org, std::string_view repo) {
  std::pair<std::string, std::string> key{std::string(org), std::string(repo)};
  {
    // The common case needs just the read lock. The block ends before the write lock is requested,
    // as waiting for it while still holding the read lock would deadlock.
    orvix::platform::PlainReadLock lock(roots_mutex_);
    if (auto it = roots_.find(key); it != roots_.end()) {
      return it->second;
    }
  }
  orvix::platform::PlainWriteLock lock(roots_mutex_);
  // Looks again under the write lock, since another thread may have added the root between the two
  // locks. The null placeholder spares making a directory that would be thrown away, and it is
  // replaced before the lock is released.
  auto [it, inserted] = roots_.try_emplace(std::move(key), nullptr);
  if (inserted) {
    it->second = EphemeralNode::new_dir(0755);
  }
  return it->second;
}

void EphemeralHeap::remove_repo_root(std::string_view org, std::string_view repo) {
  // Locals are destroyed in reverse order, so declaring `root` before the lock is what lets the
  // tree die after the unlock. Swapping the two lines would tear it down under the map's lock.
  std::shared_ptr<EphemeralNode> root;  // dropped after unlocking
  orvix::platform::PlainWriteLock lock(roots_mutex_);
  auto it = roots_.find({std::string(org), std::string(repo)});
  if (it != roots_.end()) {
    root = std::move(it->second);
    roots_.erase(it);
  }
}

std::shared_ptr<EphemeralNode> EphemeralHeap::resolve(std::string_view org, std::string_view repo, std::string_view path) {
  // The lookup creates the repository's root if it is missing, even when the result is null. An
  // empty path gives that root.
  auto current = repo_root(org, repo);
  for (const auto part : components(path)) {
    // child() gives none on a file or link too, so a path that leads through one ends in null like
    // a missing name.
    auto entry = current->child(part);
    if (!entry) {
      return nullptr;
    }
    current = std::move(entry->node);
  }
  return current;
}

std::expected<std::shared_ptr<EphemeralNode>, EphemeralHeapError> EphemeralHeap::ensure_dirs(std::string_view org,
                                                                                             std::string_view repo,
                                                                                             std::string_view path) {
  auto current = repo_root(org, repo);
  for (const auto part : components(path)) {
    std::shared_ptr<EphemeralNode> next;
    if (auto entry = current->child(part)) {
      next = std::move(entry->node);
    } else {
      // The node that comes back may be another thread's, and not necessarily a directory, so the
      // kind check below covers both branches.
      auto inserted = current->insert_child(part, EphemeralNode::new_dir(0755));
      if (!inserted) {
        return std::unexpected(inserted.error());
      }
      next = std::move(*inserted);
    }
    // Applies to the last component as well. For "a/b/c" with a file at "b", "a" is found or made,
    // the walk stops at "b", and "c" is not created.
    if (next->kind() != EphemeralNodeKind::Dir) {
      return std::unexpected(wrong_kind());
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace orvixfs_core::heap
