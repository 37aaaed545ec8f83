#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/debug_form.h"

namespace vcs_proto {

enum class ObjectKind : std::uint8_t { Commit = 0, Tree = 1, Blob = 2, Tag = 3 };

// "Commit", "Tree", "Blob", "Tag".
[[nodiscard]] std::string_view object_kind_name(ObjectKind kind);

inline constexpr std::size_t kOidLen = 20;

// The 20 bytes of an object ID whose kind is not fixed by where it appears (a tree entry's target,
// a ref's target, the sides of a conflict).
using OidBytes = std::array<std::uint8_t, kOidLen>;

// 40 lower-case hexadecimal digits, high half-byte first.
[[nodiscard]] std::string oid_hex(const OidBytes& bytes);

// An object ID of one kind. The kind is a constant of the type and never travels on the wire.
template <ObjectKind K>
class ObjectOid {
 public:
  static constexpr ObjectKind kind = K;

  constexpr ObjectOid() = default;  // 20 zero bytes
  constexpr explicit ObjectOid(const OidBytes& value) : value_(value) {}

  // None unless `bytes` holds exactly 20 bytes.
  [[nodiscard]] static std::optional<ObjectOid> from_slice(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kOidLen) return std::nullopt;
    OidBytes value{};
    std::copy(bytes.begin(), bytes.end(), value.begin());
    return ObjectOid(value);
  }

  [[nodiscard]] constexpr const OidBytes& value() const { return value_; }
  [[nodiscard]] std::string to_hex() const { return oid_hex(value_); }

  // ObjectOid { kind: Commit, value: [0, 1, ...] }
  [[nodiscard]] std::string debug_form() const;
  // The same with each field and list element on a line of its own.
  [[nodiscard]] std::string debug_form_alternate() const;

  friend constexpr auto operator<=>(const ObjectOid&, const ObjectOid&) = default;

 private:
  OidBytes value_{};
};

using CommitOid = ObjectOid<ObjectKind::Commit>;
using TreeOid = ObjectOid<ObjectKind::Tree>;
using BlobOid = ObjectOid<ObjectKind::Blob>;
using TagOid = ObjectOid<ObjectKind::Tag>;

// The Git blob object ID of `bytes`: SHA-1 of "blob ", the byte count in decimal, one zero byte,
// then the bytes.
[[nodiscard]] BlobOid git_blob_oid(std::span<const std::uint8_t> bytes);

[[nodiscard]] std::string object_oid_debug(ObjectKind kind, const OidBytes& value);

template <ObjectKind K>
std::string ObjectOid<K>::debug_form() const {
  return object_oid_debug(K, value_);
}

template <ObjectKind K>
std::string ObjectOid<K>::debug_form_alternate() const {
  return orvix::platform::debug_alternate(debug_form());
}

}  // namespace vcs_proto

template <vcs_proto::ObjectKind K>
struct std::hash<vcs_proto::ObjectOid<K>> {
  std::size_t operator()(const vcs_proto::ObjectOid<K>& oid) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(oid.value().data()), oid.value().size()));
  }
};
