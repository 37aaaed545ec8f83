#pragma once
// VcsStub: the service stub of a VcsClient: the shared channel and the client's
// AuthInterceptor. It holds no per-call state; the call frame takes a fresh copy for every
// attempt (`VcsClient::clone_stub`).

#include <memory>
#include <utility>

#include <grpcpp/client_context.h>

#include "orvix-dev/client/transport/channel/auth_interceptor.h"
#include "orvix-dev/client/transport/channel/service_channel.h"

namespace orvix_dev::client {

class VcsStub {
 public:
  VcsStub(ServiceChannel channel, std::shared_ptr<const AuthInterceptor> auth)
      : channel_(std::move(channel)), auth_(std::move(auth)) {}

  [[nodiscard]] const ServiceChannel& channel() const { return channel_; }

  // Passes an attempt's fresh context through the AuthInterceptor.
  void authorize(grpc::ClientContext& context) const { auth_->call(context); }

 private:
  ServiceChannel channel_;
  std::shared_ptr<const AuthInterceptor> auth_;  // never null
};

}  // namespace orvix_dev::client
