#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvixfs-core/orvix_ll/inode/inode_attr.h"
#include "orvixfs-core/orvix_ll/inode/inode_backing.h"
#include "orvixfs-core/orvix_ll/inode/ll_error.h"
#include "platform/sync/rw_lock.h"
#include "vcs-proto/ids/object_oid.h"

namespace orvixfs_core {
namespace heap {
class EphemeralNode;
}
namespace orvix_data {
class RepoState;
}
}  // namespace orvixfs_core

namespace orvixfs_core::orvix_ll {

class WalBuffer;

// The shared, mutable body of a detached file. The setattr of a detached descriptor truncates a
// PrivateCopy in place under `lock`; the other variants are read-only.
class DetachedBody {
 public:
  // A private heap buffer holding a copy of the content.
  struct PrivateCopy {
    std::unique_ptr<WalBuffer> buffer;
  };
  // The ephemeral node of a local-only file.
  struct SharedNode {
    std::shared_ptr<heap::EphemeralNode> node;
  };
  // A repository blob read later through the data layer.
  struct DeferredBlob {
    std::shared_ptr<orvix_data::RepoState> state;
    vcs_proto::BlobOid oid;
  };
  using Content = std::variant<PrivateCopy, SharedNode, DeferredBlob>;

  explicit DetachedBody(Content content);
  ~DetachedBody();

  // Readers share it; the in-place truncation takes it exclusively.
  orvix::platform::RwLock<Content> content;
  // Set when the inode left the tree (detach mark 1); clear after a reset.
  std::atomic<bool> left_tree{false};
};

// Immutable content copied during a reset.
struct FrozenContent {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

// The display text of the error that stopped freezing.
struct FreezeFailure {
  std::shared_ptr<const std::string> text;
};

// A range of frozen content, sharing its buffer.
struct FrozenView {
  std::shared_ptr<const std::vector<std::uint8_t>> buffer;
  std::size_t offset = 0;
  std::size_t length = 0;

  [[nodiscard]] std::span<const std::uint8_t> bytes() const;
};

// The content of a detached inode frozen for its open handles; stored once in the inode's
// InodeShared and guarded there by a mutex.
struct DetachedSnapshot {
  using Released = std::monostate;
  using Body = std::variant<Released, FrozenContent, std::shared_ptr<DetachedBody>, FreezeFailure>;

  InodeAttr attr;
  InodeBacking backing;
  Body body;

  // The shared DetachedBody, none for frozen content or a released body; an Internal fault
  // carrying the failure text when freezing failed.
  [[nodiscard]] std::expected<std::optional<std::shared_ptr<DetachedBody>>, LlError> shared_handle(
      std::source_location loc = std::source_location::current()) const;

  // A view of [offset, offset + length) clamped to the frozen content, without copying; none
  // when the body holds no frozen content; an Internal fault carrying the failure text.
  [[nodiscard]] std::expected<std::optional<FrozenView>, LlError> read_range(
      std::uint64_t offset, std::uint64_t length, std::source_location loc = std::source_location::current()) const;
};

}  // namespace orvixfs_core::orvix_ll
