#pragma once

#include <cstdint>
#include <memory>

namespace orvixfs_core::orvix_ll {

class OrvixLL;
class InodeRef;

// What a reference needs of the file system that counts it: one count taken on an inode's
// record, and one given back. OrvixLL is the one implementation.
class InodeCounts {
 public:
  // Counts a reference when the record exists; never fails.
  [[nodiscard]] virtual InodeRef acquire_inode(std::uint64_t addr) = 0;
  // Gives back a count taken on the record of `incarnation`.
  virtual void release_inode(std::uint64_t addr, std::uint64_t incarnation) = 0;

 protected:
  InodeCounts() = default;
  virtual ~InodeCounts() = default;
  InodeCounts(const InodeCounts&) = default;
  InodeCounts& operator=(const InodeCounts&) = default;
};

// A counted reference to an inode: keeps the inode's record in the inode table while it lives.
// It holds the file system only weakly. A reference made while no record existed counts nothing,
// and dropping it then releases nothing; nor does dropping it once the record it counted on was
// removed, even when a new record (another incarnation) stands under the same number.
class InodeRef {
 public:
  // Takes over `ll`; counts a reference when the file system still exists.
  [[nodiscard]] static InodeRef from_weak(std::weak_ptr<InodeCounts> ll, std::uint64_t addr);

  InodeRef(InodeRef&& other) noexcept;
  InodeRef& operator=(InodeRef&& other) noexcept;
  InodeRef(const InodeRef&) = delete;
  InodeRef& operator=(const InodeRef&) = delete;
  ~InodeRef();

  [[nodiscard]] std::uint64_t addr() const { return addr_; }
  // Whether this reference owns one unit of the record's refcount.
  [[nodiscard]] bool counted() const { return counted_; }

 private:
  friend class InodeOps;
  InodeRef(std::weak_ptr<InodeCounts> ll, std::uint64_t addr, bool counted, std::uint64_t incarnation = 0);
  void release();

  std::weak_ptr<InodeCounts> ll_;
  std::uint64_t addr_ = 0;
  bool counted_ = false;
  std::uint64_t incarnation_ = 0;  // of the record counted on
};

}  // namespace orvixfs_core::orvix_ll
