#pragma once
// One whole-file write or append of a file, from its staging to the end of its publication:
// StagingOps::write_staged (staged_write.cpp) is its only owner.
//
// The outcome follows what the service's answer says of the bytes (publish_outcome, ll_error.h):
//   took them            the call succeeds
//   did not apply them   the call fails and its change is taken back: the file reads and stats as
//                        before; a file the call created and never published goes locally
//                        (nothing is sent for it)
//   says nothing         the call fails with KeptStaged: the bytes stay staged, and the
//                        background publisher keeps sending them while the file system lives
// A stale refusal is published again on the refreshed change (at most kWriteAttempts
// times in all); attempts spent while the file is still in the tree say nothing either way. A
// stale refusal after the file left the tree is returned as it is: nothing of its bytes is kept.
#include <cstdint>

#include "orvixfs-core/orvix_ll/inode/ll_error.h"

namespace orvixfs_core::orvix_ll {

// The attempts of one write: its stale republications, and its runs while admission is refused.
inline constexpr int kWriteAttempts = 4;

// Runs `step` again while it fails with Stale and the inode `ino` is still live: a publication of
// another file of the repository refuses admission before anything is staged or created, which is
// no reason to fail. `Core` is OrvixLL (a parameter so that this header needs only its name).
template <class Core, class Step>
auto retry_while_inode_stale(const Core& ll, std::uint64_t ino, Step&& step) -> decltype(step()) {
  for (int attempt = 1;; ++attempt) {
    auto result = step();
    if (result || result.error().template get<LlError::Stale>() == nullptr || attempt >= kWriteAttempts) {
      return result;
    }
    auto record = ll.inode_ops().inode_snapshot(ino);
    if (!record || record->detached) {
      return result;
    }
  }
}

enum class StagedWriteKind : std::uint8_t {
  Replace,  // the content becomes the data, in one staged step
  Append,   // the data goes at the end of the content as it stands under the repository lock
};

}  // namespace orvixfs_core::orvix_ll
