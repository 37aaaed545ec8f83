#pragma once
// ServiceChannel: the gRPC channel of one service client. Copies share the one channel and its
// connection. No call on it gets a deadline: a dead connection is found by the channel's
// keep-alive pings (TransportOptions), and no timer cuts a stream.

#include <memory>

#include <grpcpp/channel.h>

namespace orvix_dev::client {

struct ServiceChannel {
  std::shared_ptr<grpc::Channel> grpc;
};

}  // namespace orvix_dev::client
