#pragma once
// AuthInterceptor: puts the bearer authorization on every outgoing request of a VcsClient.

#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/client_context.h>

namespace orvix_dev::client {

class AuthInterceptor {
 public:
  // "Bearer " and the token; empty when there is no token or when that text is not a valid
  // gRPC metadata value (a byte outside 0x20 to 0x7E).
  explicit AuthInterceptor(std::optional<std::string_view> access_token);

  // Sets the metadata entry "authorization" of a fresh request context to the stored value.
  // Never fails.
  void call(grpc::ClientContext& request) const;

  [[nodiscard]] const std::string& value() const { return value_; }

 private:
  std::string value_;
};

}  // namespace orvix_dev::client
