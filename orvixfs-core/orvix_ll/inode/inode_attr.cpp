/*
 * Names inode kinds, reads the wall clock and renders attributes as debug text.
 */
#include "orvixfs-core/orvix_ll/inode/inode_attr.h"

#include <chrono>

#include "platform/debug_form.h"

namespace orvixfs_core::orvix_ll {

std::string_view inode_kind_name(InodeKind kind) {
  switch (kind) {
    case InodeKind::File: return "File";
    case InodeKind::Directory: return "Directory";
    case InodeKind::Symlink: return "Symlink";
  }
  // Reached when kind holds none of the values above.
  return "File";
}

Timestamp Timestamp::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Rounding down keeps nanos within 0 to 999,999,999 even before the epoch: -0.25 s becomes secs
  // -1 and nanos 750,000,000, so comparing secs first stays in time order.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return Timestamp{secs.count(), static_cast<std::uint32_t>(nanos.count())};
}

std::string InodeAttr::debug_form() const {
  using orvix::platform::DebugStruct;
  auto time = [](const Timestamp& t) { return DebugStruct("Timestamp").value("secs", t.secs).value("nanos", t.nanos).finish(); };
  // The mode is printed in decimal: 0644 appears as 420.
  return DebugStruct("InodeAttr")
      .value("parent", parent)
      .field("created", time(created))
      .field("modified", time(modified))
      .value("addr", addr)
      .value("size", size)
      .value("uid", uid)
      .value("gid", gid)
      .field("mode", std::to_string(mode))
      .field("kind", inode_kind_name(kind))
      .finish();
}

}  // namespace orvixfs_core::orvix_ll
