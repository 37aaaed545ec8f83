/*
 * Gives object kinds their names and spells ID bytes as hexadecimal text.
 */
#include "vcs-proto/object_oid.h"

namespace vcs_proto {

std::string_view object_kind_name(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Commit: return "Commit";
    case ObjectKind::Tree: return "Tree";
    case ObjectKind::Blob: return "Blob";
    case ObjectKind::Tag: return "Tag";
  }
  // Reached for a value that matches no case, such as one cast from 9.
  return "Unknown";
}

std::string oid_hex(const OidBytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    // 0xA7 gives 'a' here, then '7'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace vcs_proto
