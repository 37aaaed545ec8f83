/*
 * Charges payload lengths to a stream's byte budget and turns decode failures into a status.
 */
#include "vcs-proto/replies/response_decoder.h"

namespace vcs_proto {

std::expected<void, DecodeStatus> StreamDecodeBudget::charge(std::uint64_t payload_len) {
  // Comparing with the room left keeps the sum from wrapping. The total grows even on failure: at
  // 10 of 100, a payload of 95 makes it 105, and later charges fail too.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - decoded_total_;
  decoded_total_ = payload_len > room ? std::numeric_limits<std::uint64_t>::max() : decoded_total_ + payload_len;
  if (decoded_total_ > limit_) {
    return std::unexpected(
        DecodeStatus{kStatusInvalidArgument, "request stream must decode to <= " + std::to_string(limit_) + " bytes"});
  }
  return {};
}

DecodeStatus decode_failure_status(const DecodeFailure& failure) { return DecodeStatus{kStatusInternal, failure.display()}; }

}  // namespace vcs_proto
