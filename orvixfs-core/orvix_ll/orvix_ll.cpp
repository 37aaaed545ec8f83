/*
 * Moves the options into the shared parts first, then builds the root directory from them and puts
 * it in the inode table before the core is handed out.
 */
#include "orvixfs-core/orvix_ll/orvix_ll.h"

#include <chrono>
#include <utility>

#include "orvixfs-core/orvix_ll/inode/inode_record.h"

namespace orvixfs_core::orvix_ll {

OrvixLL::OrvixLL(CoreOptions options) {
  parts_.data = std::move(options.data);
  parts_.overlay = std::move(options.overlay);
  parts_.uid = options.uid;
  parts_.gid = options.gid;
  parts_.ephemeral = std::move(options.ephemeral);
  parts_.prefetcher = std::move(options.prefetcher);
  parts_.started_at = std::chrono::steady_clock::now();
}

// The body runs before any member is destroyed, so the staging family and the parts it refers to
// are still whole here.
OrvixLL::~OrvixLL() { staging_ops_.report_unpublished_on_drop(); }

std::expected<std::shared_ptr<OrvixLL>, LlError> OrvixLL::new_core(CoreOptions options) {
  // The constructor is private, out of reach of std::make_shared, hence the plain new.
  std::shared_ptr<OrvixLL> ll(new OrvixLL(std::move(options)));
  const Timestamp now = Timestamp::now();
  InodeAttr attr;
  attr.addr = ll->parts_.inodes.allocate_addr();  // the root is inode 1
  attr.created = now;
  attr.modified = now;
  attr.uid = ll->parts_.uid;
  attr.gid = ll->parts_.gid;
  attr.mode = MODE_DIRECTORY;
  attr.kind = InodeKind::Directory;
  auto root = InodeRecord::make("", attr, backing::Synthetic{}, std::nullopt, false, vcs_proto::RepoId(0));
  // Nothing makes the root again: it must outlive its last reference.
  root.pinned = true;
  // A core without its root is never returned: the caller gets an internal error instead.
  if (!ll->inode_ops_.insert_inode(std::move(root))) {
    return std::unexpected(LlError::internal("failed to insert root inode into itable"));
  }
  return ll;
}

}  // namespace orvixfs_core::orvix_ll
