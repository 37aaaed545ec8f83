#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vcs_proto {

inline constexpr std::size_t kChangeIdLen = 16;

// Failure of `ChangeId::from_reverse_hex`.
class ChangeIdParseError {
 public:
  struct WrongLength {
    std::size_t expected = kChangeIdLen;
    std::size_t got = 0;
  };
  struct InvalidCharacter {
    std::uint8_t byte = 0;
  };
  using Variant = std::variant<WrongLength, InvalidCharacter>;

  explicit ChangeIdParseError(Variant v) : v_(v) {}
  [[nodiscard]] const Variant& variant() const { return v_; }

  // "expected 16 bytes, got 15" / "invalid character: Z" (the byte taken as a code point).
  [[nodiscard]] std::string display() const;
  // WrongLength { expected: 16, got: 15 } / InvalidCharacter(90)
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

  friend bool operator==(const ChangeIdParseError& a, const ChangeIdParseError& b);

 private:
  Variant v_;
};

// A change ID: exactly 16 bytes. Users see it only as its reverse-hex text.
class ChangeId {
 public:
  using Raw = std::array<std::uint8_t, kChangeIdLen>;

  constexpr ChangeId() = default;  // 16 zero bytes
  constexpr explicit ChangeId(const Raw& bytes) : bytes_(bytes) {}

  // None unless `bytes` holds exactly 16 bytes.
  [[nodiscard]] static std::optional<ChangeId> from_slice(std::span<const std::uint8_t> bytes);

  [[nodiscard]] constexpr const Raw& bytes() const { return bytes_; }

  // 32 letters 'k'..'z': half-byte n becomes 'z' - n, high half first. Also the display form.
  [[nodiscard]] std::string to_reverse_hex() const;
  [[nodiscard]] std::string display() const { return to_reverse_hex(); }
  [[nodiscard]] static std::expected<ChangeId, ChangeIdParseError> from_reverse_hex(std::string_view text);

  // ChangeId([0, 1, ...]), and its multi-line form.
  [[nodiscard]] std::string debug_form() const;
  [[nodiscard]] std::string debug_form_alternate() const;

  friend constexpr auto operator<=>(const ChangeId&, const ChangeId&) = default;

 private:
  Raw bytes_{};
};

}  // namespace vcs_proto

template <>
struct std::hash<vcs_proto::ChangeId> {
  std::size_t operator()(const vcs_proto::ChangeId& id) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
  }
};
