#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace orvixfs_core::orvix_ll {

class PublicationGate;

// One repository mount of the layout; equal `mount_id` for all inodes of one mount.
struct MountRecord {
  std::string org;
  std::string repo;
  std::shared_ptr<const std::string> repo_id;  // the repository ID text
  std::optional<std::shared_ptr<const std::string>> layout_path;
  std::uint64_t mount_id = 0;
  std::uint64_t ino = 0;    // the mount endpoint's inode (0 until realised)
  bool read_write = false;  // the mount's mode
  // The publication gate of (org, repo), set by the core on first use. Gates live as long as
  // the core, and a record's names never change, so the pointer stays valid and current.
  mutable std::atomic<PublicationGate*> gate{nullptr};
};

// The role of a layout inode.
struct LayoutNode {
  struct Scaffolding {
    std::optional<std::shared_ptr<const std::string>> layout_path;  // none for the layout root
  };
  struct Mount {
    std::shared_ptr<const MountRecord> mount;
  };

  std::variant<Scaffolding, Mount> role;

  static LayoutNode scaffolding(std::optional<std::string> layout_path);
  static LayoutNode mount(std::shared_ptr<const MountRecord> mount);

  [[nodiscard]] const Mount* as_mount() const { return std::get_if<Mount>(&role); }
  [[nodiscard]] const Scaffolding* as_scaffolding() const { return std::get_if<Scaffolding>(&role); }
};

}  // namespace orvixfs_core::orvix_ll
