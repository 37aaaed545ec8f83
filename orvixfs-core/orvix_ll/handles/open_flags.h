#pragma once

#include <cstdint>
#include <string>

namespace orvixfs_core::orvix_ll {

// The open-flag set: Linux x86-64 values in an unsigned 32-bit word.
class OpenFlags {
 public:
  static constexpr std::uint32_t RDONLY = 0;
  static constexpr std::uint32_t WRONLY = 0x1;
  static constexpr std::uint32_t RDWR = 0x2;
  static constexpr std::uint32_t CREAT = 0x40;
  static constexpr std::uint32_t EXCL = 0x80;
  static constexpr std::uint32_t TRUNC = 0x200;
  static constexpr std::uint32_t APPEND = 0x400;
  static constexpr std::uint32_t NONBLOCK = 0x800;
  static constexpr std::uint32_t DSYNC = 0x1000;
  static constexpr std::uint32_t DIRECTORY = 0x10000;
  static constexpr std::uint32_t NOFOLLOW = 0x20000;
  static constexpr std::uint32_t NOATIME = 0x40000;
  static constexpr std::uint32_t CLOEXEC = 0x80000;
  static constexpr std::uint32_t SYNC = 0x101000;

  constexpr OpenFlags() = default;
  constexpr explicit OpenFlags(std::uint32_t bits) : bits_(bits) {}

  [[nodiscard]] constexpr std::uint32_t bits() const { return bits_; }
  // True when every bit of `flag` is set (RDONLY is contained in every set).
  [[nodiscard]] constexpr bool contains(std::uint32_t flag) const { return (bits_ & flag) == flag; }
  [[nodiscard]] constexpr bool intersects(std::uint32_t flag) const { return (bits_ & flag) != 0; }

  constexpr OpenFlags operator|(OpenFlags other) const { return OpenFlags(bits_ | other.bits_); }
  constexpr OpenFlags operator&(OpenFlags other) const { return OpenFlags(bits_ & other.bits_); }
  constexpr bool operator==(const OpenFlags&) const = default;

  // "OpenFlags(WRONLY | TRUNC | CREAT)": the contained flags in table order, then any bits no
  // printed flag consumed as " | 0x..." (without the separator when no name precedes).
  [[nodiscard]] std::string debug_form() const;

 private:
  std::uint32_t bits_ = 0;
};

}  // namespace orvixfs_core::orvix_ll
