#pragma once
// GetBlob: the content of one blob of the client's repository, streamed in chunks.

#include <cstdint>
#include <expected>

#include "orvix-dev/client/transport/call/call.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "vcs-proto/ids/object_oid.h"
#include "vcs-proto/wire/wire_writer.h"
#include "platform/sync/service_call_free.h"

namespace orvix_dev::client::vcs {

// The bytes of the range (offset 0 and length 0: the whole blob), the `data` of the chunks up
// to and including the first one marked `eof`; nothing after it is read. A stream that ends
// with OK before such a chunk is a result too: the bytes it carried, none for a stream without
// chunks. The length is not compared with the range: callers that read without the blob's hash
// check what they got against the blob's size. Each attempt reads the stream from its start
// into a new buffer, and a transient failure anywhere in it (codes 4, 13, 14) fetches the blob
// again. No timer cuts a slow stream: it is read as long as the connection lives. Fails with
// the last status as VcsError Grpc; never returns part of a failed stream. `size_hint` (0:
// unknown) is the length the caller expects, a hint only: the buffer grows towards it
// (platform/size_hint.h), so a result of that length has no spare capacity, and a hint far
// above the blob reserves no more than a few MiB.
[[nodiscard]] std::expected<vcs_proto::Bytes, VcsError> get_blob(const VcsClient& client, const vcs_proto::BlobOid& blob,
                                                                 std::uint64_t offset, std::uint64_t length,
                                                                 const CallOptions& options = {}, std::uint64_t size_hint = 0)
    ORVIX_EXCLUDES(orvix::platform::service_call_free);

}  // namespace orvix_dev::client::vcs
