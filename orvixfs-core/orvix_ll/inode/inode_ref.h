#pragma once

#include <cstdint>
#include <memory>

namespace orvixfs_core::orvix_ll {

class OrvixLL;

// A counted reference to an inode: keeps the inode's record in the inode table while it lives.
// It holds the file system only weakly. A reference made while no record existed counts nothing,
// and dropping it then releases nothing; nor does dropping it once the record it counted on was
// removed, even when a new record (another incarnation) stands under the same number.
class InodeRef {
 public:
  // Takes over `ll`; counts a reference when the file system still exists.
  [[nodiscard]] static InodeRef from_weak(std::weak_ptr<OrvixLL> ll, std::uint64_t addr);

  InodeRef(InodeRef&& other) noexcept;
  InodeRef& operator=(InodeRef&& other) noexcept;
  InodeRef(const InodeRef&) = delete;
  InodeRef& operator=(const InodeRef&) = delete;
  ~InodeRef();

  [[nodiscard]] std::uint64_t addr() const { return addr_; }
  // Whether this reference owns one unit of the record's refcount.
  [[nodiscard]] bool counted() const { return counted_; }
  [[nodiscard]] const std::weak_ptr<OrvixLL>& ll() const { return ll_; }

 private:
  friend class OrvixLL;
  InodeRef(std::weak_ptr<OrvixLL> ll, std::uint64_t addr, bool counted, std::uint64_t incarnation = 0);
  void release();

  std::weak_ptr<OrvixLL> ll_;
  std::uint64_t addr_ = 0;
  bool counted_ = false;
  std::uint64_t incarnation_ = 0;  // of the record counted on
};

}  // namespace orvixfs_core::orvix_ll
