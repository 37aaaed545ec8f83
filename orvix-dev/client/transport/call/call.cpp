/*
 * Builds the local statuses decode_frame returns before any decoding, for an absent or oversized
 * reply.
 */
#include "orvix-dev/client/transport/call/call.h"

namespace orvix_dev::client::vcs {

GrpcStatus message_too_large(std::size_t size) {
  return GrpcStatus::local(grpc::StatusCode::OUT_OF_RANGE,
                           "Error, decoded message length too large: found " + std::to_string(size) +
                               " bytes, the limit is: " + std::to_string(kMaxReceiveMessageBytes) + " bytes");
}

// A failed call returns its own status earlier, so this means OK without a message.
GrpcStatus missing_response_message() { return GrpcStatus::local(grpc::StatusCode::INTERNAL, "Missing response message."); }

}  // namespace orvix_dev::client::vcs
