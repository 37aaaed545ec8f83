#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace vcs_proto {

// Key of a repository inside the running system; never sent to the service.
class RepoId {
 public:
  constexpr RepoId() = default;
  constexpr explicit RepoId(std::uint64_t value) : value_(value) {}
  [[nodiscard]] constexpr std::uint64_t value() const { return value_; }
  // RepoId(7)
  [[nodiscard]] std::string debug_form() const { return "RepoId(" + std::to_string(value_) + ")"; }
  // RepoId(\n    7,\n)
  [[nodiscard]] std::string debug_form_alternate() const;
  friend constexpr auto operator<=>(const RepoId&, const RepoId&) = default;

 private:
  std::uint64_t value_ = 0;
};

}  // namespace vcs_proto

template <>
struct std::hash<vcs_proto::RepoId> {
  std::size_t operator()(const vcs_proto::RepoId& id) const noexcept { return std::hash<std::uint64_t>{}(id.value()); }
};
