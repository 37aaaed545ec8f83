/*
 * Collects a streamed blob into one buffer and puts that whole read under the retry loop. Each
 * attempt frames a new request and hands it to read_blob, which owns the stream and the buffer.
 * Plain gRPC statuses pass between the two, and only the one left after the last attempt becomes a
 * VcsError.
 */
#include "orvix-dev/client/vcs/reads/get_blob.h"

#include <algorithm>
#include <utility>

#include "platform/size_hint.h"
#include "platform/tracing.h"
#include "vcs-proto/requests/read_requests.h"
#include "vcs-proto/replies/response_decoder.h"

namespace orvix_dev::client::vcs {

namespace {

using orvix::platform::tracing::Level;
using BlobChunkDecoder = vcs_proto::ResponseDecoder<vcs_proto::BlobChunk>;

constexpr const char* kTarget = "orvix_dev::client::vcs";

std::expected<vcs_proto::Bytes, GrpcStatus> read_blob(const VcsClient& client, RequestFrame request, const CallOptions& options,
                                                      std::uint64_t size_hint) {
  ServerStream<BlobChunkDecoder> stream(client.clone_stub(), rpc::kGetBlob, std::move(request), options.stop);
  vcs_proto::Bytes buffer;
  orvix::platform::reserve_for_hint(buffer, size_hint);
  while (true) {
    // A read has three outcomes: an error, an empty optional at the end, or a chunk. The error
    // test must come first, because the optional exists only without one.
    auto chunk = stream.next();
    if (!chunk) return std::unexpected(std::move(chunk).error());
    if (!chunk->has_value()) return buffer;  // ended with OK
    const vcs_proto::Bytes& data = (*chunk)->data;
    // Room for the chunk with amortised growth: an exact reserve per chunk would copy the
    // whole buffer again for every chunk.
    orvix::platform::grow_for_hint(buffer, data.size(), size_hint);
    // Appended before `eof` is tested, since the marked chunk may carry data too: chunks of 4 and
    // 3 bytes, the second marked, give 7 bytes.
    buffer.insert(buffer.end(), data.begin(), data.end());
    if ((*chunk)->eof) {
      stream.close();  // the rest of the stream is not read
      return buffer;
    }
  }
}

}  // namespace

std::expected<vcs_proto::Bytes, VcsError> get_blob(const VcsClient& client, const vcs_proto::BlobOid& blob, std::uint64_t offset,
                                                   std::uint64_t length, const CallOptions& options, std::uint64_t size_hint) {
  auto span =
      ORVIX_SPAN(Level::Debug, kTarget, "get_blob", {"offset", offset}, {"length", length}, {"repo_id", client.repo_id()});
  auto entered = span.enter();
  // Settings given with the call replace the client's as a whole; the two are not merged.
  const RetryConfig& config = options.retry ? *options.retry : client.retry();
  auto result = retry::retry_transient(
      config, rpc::kGetBlob.transient,
      [&] {
        vcs_proto::GetBlobRequest request;
        request.repo_id = client.repo_id();
        request.blob_oid = blob;
        request.range = vcs_proto::BlobRange{offset, length};
        return read_blob(client, detail::to_frame(request), options, size_hint);
      },
      options.stop);
  if (!result) {
    VcsError error = VcsError::grpc(std::move(result).error());
    // Emitted before the error is moved out, and once per call, not once per attempt.
    ORVIX_DEBUG(kTarget, "", {"error", error.debug()});
    return std::unexpected(std::move(error));
  }
  return std::move(*result);
}

}  // namespace orvix_dev::client::vcs
