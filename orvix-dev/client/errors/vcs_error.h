#pragma once
// VcsError: what a gRPC call of orvix.vcs.VCSService returns.
//   Grpc             a status (code, message, details, metadata, optional source), boxed
//   PayloadTooLarge  the violated apply-ops limit: "request exceeds VCS apply-ops limits: {}"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <grpcpp/support/status.h>

#include "orvix-dev/client/errors/general_error.h"

namespace orvix_dev::client {

// The standard description of a status code ("The service is currently unavailable" for 14);
// codes outside 0..16 are described as UNKNOWN.
[[nodiscard]] std::string_view grpc_code_description(grpc::StatusCode code);
// The upper-case name of a code ("UNAVAILABLE").
[[nodiscard]] std::string_view grpc_code_name(grpc::StatusCode code);

// A gRPC status as the client keeps it. Details and metadata are carried, never printed.
struct GrpcStatus {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::string details;  // bytes
  std::multimap<std::string, std::string> metadata;
  std::optional<GeneralError> source;

  // A status made locally: copy of the message, empty details and metadata, no source.
  [[nodiscard]] static GrpcStatus local(grpc::StatusCode code, std::string message);
  // From a status received by the gRPC library; out-of-range codes become UNKNOWN.
  [[nodiscard]] static GrpcStatus from_grpc(const grpc::Status& status);
  [[nodiscard]] grpc::Status to_grpc() const;

  // "code: '{description}'" [", message: \"{escaped}\""] [", source: {source}"]
  [[nodiscard]] std::string display() const;
  // Status { code: Unavailable, message: "…", source: None }
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }
};

class VcsError {
 public:
  struct Grpc {
    explicit Grpc(GrpcStatus s) : status(std::make_unique<GrpcStatus>(std::move(s))) {}
    Grpc(const Grpc& other) : status(std::make_unique<GrpcStatus>(*other.status)) {}
    Grpc& operator=(const Grpc& other) {
      status = std::make_unique<GrpcStatus>(*other.status);
      return *this;
    }
    Grpc(Grpc&&) noexcept = default;
    Grpc& operator=(Grpc&&) noexcept = default;
    std::unique_ptr<GrpcStatus> status;  // never null
  };
  struct PayloadTooLarge {
    std::string limit;
  };
  using Variant = std::variant<Grpc, PayloadTooLarge>;

  VcsError(Grpc v) : value_(std::move(v)) {}
  VcsError(PayloadTooLarge v) : value_(std::move(v)) {}
  [[nodiscard]] static VcsError grpc(GrpcStatus status) { return Grpc(std::move(status)); }
  [[nodiscard]] static VcsError from_grpc(const grpc::Status& status) { return Grpc(GrpcStatus::from_grpc(status)); }
  [[nodiscard]] static VcsError payload_too_large(std::string limit) { return PayloadTooLarge{std::move(limit)}; }

  [[nodiscard]] const Variant& value() const { return value_; }
  // The status of a `Grpc` error, else null.
  [[nodiscard]] const GrpcStatus* status() const;
  [[nodiscard]] const PayloadTooLarge* as_payload_too_large() const;

  [[nodiscard]] std::string display() const;
  // Grpc(Status { … }) / PayloadTooLarge("…")
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

 private:
  Variant value_;
};

// The `VcsError` `Grpc` holding a locally made status with `code` and a copy of `message`.
// Used for replies the client cannot use ("ref does not point to a commit", ...).
[[nodiscard]] VcsError status_error(grpc::StatusCode code, std::string_view message);

}  // namespace orvix_dev::client
