#pragma once

#include <cstdint>
#include <string_view>

namespace vcs_proto {

// Protobuf wire types; the service's messages use only Varint and LengthDelimited.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", ... as used in decode-failure texts.
[[nodiscard]] std::string_view wire_type_name(WireType type);

}  // namespace vcs_proto
