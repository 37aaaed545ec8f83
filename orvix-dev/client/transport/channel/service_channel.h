#pragma once
// ServiceChannel: the gRPC channel of one service client with the limits the call frame applies
// to every call on it. Copies share the one channel and its connection.

#include <chrono>
#include <memory>

#include <grpcpp/channel.h>

namespace orvix_dev::client {

// Per-attempt deadline of unary calls, so that a stalled service cannot hang a call. Streams
// get no deadline but an idle limit (call.h).
inline constexpr std::chrono::milliseconds kDefaultUnaryTimeout = std::chrono::seconds(30);

struct ServiceChannel {
  std::shared_ptr<grpc::Channel> grpc;
  std::chrono::milliseconds unary_timeout = kDefaultUnaryTimeout;
};

}  // namespace orvix_dev::client
