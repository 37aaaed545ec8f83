#include "vcs-proto/wire/wire_type.h"

namespace vcs_proto {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "Unknown";
}

}  // namespace vcs_proto
