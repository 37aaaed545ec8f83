#pragma once
// What the data layer's families share inside the layer: the tracing target of their spans and
// events and the pieces of their error texts. Not for callers of the data layer.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvix-dev/client/vcs/refs/resolve.h"
#include "orvixfs-core/orvix_data/data_error.h"

namespace orvixfs_core::orvix_data::data_support {

inline constexpr std::string_view kTarget = "orvixfs_core::orvix_data";

// " in org/repo", the tail of a resource that names its repository.
inline std::string in_repo(std::string_view org, std::string_view repo) {
  return " in " + std::string(org) + "/" + std::string(repo);
}

// Some(<rev>) or None.
inline std::string rev_debug(const std::optional<orvix_dev::client::vcs::Rev>& rev) {
  return rev ? "Some(" + rev->debug() + ")" : std::string("None");
}

inline bool is_empty_root(const orvix_dev::client::vcs::Rev& rev) {
  return std::holds_alternative<orvix_dev::client::vcs::Rev::EmptyRoot>(rev.value());
}

// The gRPC code an Sdk error carries, when it carries one.
inline std::optional<grpc::StatusCode> sdk_grpc_code(const DataError& error) {
  const auto* status = error.vcs_status();
  if (status == nullptr) return std::nullopt;
  return status->code;
}

}  // namespace orvixfs_core::orvix_data::data_support
