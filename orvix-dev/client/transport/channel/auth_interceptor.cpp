#include "orvix-dev/client/transport/channel/auth_interceptor.h"

#include "orvix-dev/client/transport/channel/header_value.h"

namespace orvix_dev::client {

AuthInterceptor::AuthInterceptor(std::optional<std::string_view> access_token) {
  if (!access_token) return;
  std::string value = "Bearer ";
  value += *access_token;
  // Checked by gRPC's rule: a value it refuses would abort the process at the call.
  if (is_valid_grpc_metadata_value(value)) value_ = std::move(value);
}

void AuthInterceptor::call(grpc::ClientContext& request) const {
  // Each attempt has a context of its own, so there is never an earlier entry to replace.
  request.AddMetadata("authorization", value_);
}

}  // namespace orvix_dev::client
