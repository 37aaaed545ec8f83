#pragma once

#include <cstdint>

namespace vcs_proto {

// Seconds since the Unix epoch and nanoseconds within the second (same wire form as
// google.protobuf.Timestamp).
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

}  // namespace vcs_proto
