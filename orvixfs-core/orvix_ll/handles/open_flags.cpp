#include "orvixfs-core/orvix_ll/handles/open_flags.h"

#include <array>
#include <fmt/format.h>
#include <string_view>
#include <utility>

namespace orvixfs_core::orvix_ll {

namespace {

// Table order of the debug form; SYNC comes before DSYNC and consumes its bit.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 14> kFlagTable{{
    {"RDONLY", OpenFlags::RDONLY},
    {"WRONLY", OpenFlags::WRONLY},
    {"RDWR", OpenFlags::RDWR},
    {"APPEND", OpenFlags::APPEND},
    {"TRUNC", OpenFlags::TRUNC},
    {"CREAT", OpenFlags::CREAT},
    {"EXCL", OpenFlags::EXCL},
    {"NONBLOCK", OpenFlags::NONBLOCK},
    {"SYNC", OpenFlags::SYNC},
    {"DSYNC", OpenFlags::DSYNC},
    {"NOFOLLOW", OpenFlags::NOFOLLOW},
    {"CLOEXEC", OpenFlags::CLOEXEC},
    {"DIRECTORY", OpenFlags::DIRECTORY},
    {"NOATIME", OpenFlags::NOATIME},
}};

}  // namespace

std::string OpenFlags::debug_form() const {
  std::string out = "OpenFlags(";
  std::uint32_t remaining = bits_;
  bool first = true;
  for (const auto& [name, value] : kFlagTable) {
    // A flag without bits, or whose bits an earlier name consumed, is not printed.
    if (value == 0 || (remaining & value) != value) {
      continue;
    }
    if (!first) {
      out += " | ";
    }
    out += name;
    first = false;
    remaining &= ~value;
  }
  if (remaining != 0) {
    if (!first) {
      out += " | ";
    }
    out += fmt::format("0x{:x}", remaining);
  }
  out += ")";
  return out;
}

}  // namespace orvixfs_core::orvix_ll
