/*
 * Renders a staged-content key as text and hashes it over the same three fields that its equality
 * compares, so equal keys hash equally.
 */
#include "orvixfs-core/orvix_ll/inode/file_wal_key.h"

#include <functional>

#include "platform/debug_form.h"

namespace orvixfs_core::orvix_ll {

std::string FileWalKey::debug_form() const {
  return orvix::platform::DebugStruct("FileWalKey")
      .value("addr", addr)
      .value("incarnation", incarnation)
      .field("repo_id", repo_id.debug_form())
      .finish();
}

std::size_t FileWalKeyHash::operator()(const FileWalKey& key) const noexcept {
  std::size_t h = std::hash<std::uint64_t>{}(key.addr);
  // Mixing in the running h makes the order of the fields count.
  h ^= std::hash<std::uint64_t>{}(key.incarnation) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::uint64_t>{}(key.repo_id.value()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace orvixfs_core::orvix_ll
