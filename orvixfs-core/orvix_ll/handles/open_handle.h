#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orvixfs-core/orvix_ll/inode/inode_attr.h"
#include "orvixfs-core/orvix_ll/inode/inode_backing.h"
#include "orvixfs-core/orvix_ll/inode/inode_ref.h"
#include "orvixfs-core/orvix_ll/inode/inode_shared.h"
#include "platform/sync/plain_mutex.h"

namespace orvixfs_core::orvix_ll {

// Counts one open handle in its inode's open_count. Releasing the last token of a detached inode
// releases the snapshot body.
class OpenHandleToken {
 public:
  explicit OpenHandleToken(std::shared_ptr<InodeShared> shared);
  ~OpenHandleToken();
  OpenHandleToken(const OpenHandleToken&) = delete;
  OpenHandleToken& operator=(const OpenHandleToken&) = delete;

 private:
  std::shared_ptr<InodeShared> shared_;
};

// A blob that the blob cache cannot keep, held by an open handle once it was downloaded, so that
// the ranges read through that handle come from the one download. Released with the handle.
struct HandleBlob {
  orvix::platform::PlainMutex mutex;
  std::optional<vcs_proto::BlobOid> oid ORVIX_GUARDED_BY(mutex);
  std::shared_ptr<const std::vector<std::uint8_t>> bytes ORVIX_GUARDED_BY(mutex);
};

// An open file handle. Copies share the token and the counted reference; the handle is closed
// when every copy is dropped.
struct OpenHandle {
  InodeAttr attr;        // at the moment of opening
  InodeBacking backing;  // at the moment of opening
  std::shared_ptr<const InodeRef> inode;
  std::shared_ptr<InodeShared> shared;
  std::shared_ptr<OpenHandleToken> token;
  std::uint64_t fh = 0;
  std::shared_ptr<HandleBlob> kept_blob = std::make_shared<HandleBlob>();
};

}  // namespace orvixfs_core::orvix_ll
