#pragma once

// All reply messages of orvix.vcs.VCSService and their decoding.

#include <cstdint>
#include <span>

#include "vcs-proto/replies/apply_replies.h"
#include "vcs-proto/replies/history_replies.h"
#include "vcs-proto/replies/repo_replies.h"
#include "vcs-proto/replies/tree_replies.h"
#include "vcs-proto/wire/wire_reader.h"

namespace vcs_proto {

// Decodes one whole payload (no gRPC frame header) into a reply message: every field starts at
// its default and the payload is merged at depth 100. Unknown fields are skipped. Defined for the
// 22 reply messages and the records they embed.
template <class Msg>
[[nodiscard]] DecodeResult<Msg> decode_message(std::span<const std::uint8_t> payload);

// clang-format off
#define VCS_PROTO_REPLY_TYPES(X) \
  X(ListTreeResponse) \
  X(BlobChunk) \
  X(BatchStatResponse) \
  X(ResolvePathResponse) \
  X(GetChangeResponse) \
  X(GetCommitResponse) \
  X(CreateChangeResponse) \
  X(ListChangesResponse) \
  X(ListRefsResponse) \
  X(ResolveRefResponse) \
  X(CreateBookmarkResponse) \
  X(BatchMoveBookmarksResponse) \
  X(GetApplyOpsPolicyResponse) \
  X(ApplyOpsResponse) \
  X(SnapshotChangeResponse) \
  X(UpdateChangeMetadataResponse) \
  X(GetXattrsResponse) \
  X(SetXattrsResponse) \
  X(ClearXattrsResponse) \
  X(OpenRepoResponse) \
  X(EvoLogEvent) \
  X(OpEvent)
// clang-format on

// clang-format off
#define VCS_PROTO_RECORD_TYPES(X) \
  X(Timestamp) \
  X(TreeEntry) \
  X(BundledTree) \
  X(TreeBundle) \
  X(NotFound) \
  X(BatchStatResult) \
  X(CommitAuthor) \
  X(Commit) \
  X(Change) \
  X(ConflictInfo) \
  X(RefInfo) \
  X(BookmarkInfo) \
  X(SnapshotPathTreeState) \
  X(FsInvalidation)
// clang-format on

#define VCS_PROTO_EXTERN_DECODE(T) extern template DecodeResult<T> decode_message<T>(std::span<const std::uint8_t>);
VCS_PROTO_REPLY_TYPES(VCS_PROTO_EXTERN_DECODE)
VCS_PROTO_RECORD_TYPES(VCS_PROTO_EXTERN_DECODE)
#undef VCS_PROTO_EXTERN_DECODE

}  // namespace vcs_proto
