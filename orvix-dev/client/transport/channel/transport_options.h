#pragma once
// TransportOptions: the connection settings shared by the gRPC channel and the REST client.
// An absent duration leaves the transport's own default.

#include <chrono>
#include <optional>

namespace orvix_dev::client {

struct TransportOptions {
  // Limit on establishing the connection (both clients).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Limit on each whole REST request; not applied to the gRPC channel.
  std::optional<std::chrono::milliseconds> request_timeout;
  // HTTP/2 keep-alive ping interval.
  std::optional<std::chrono::milliseconds> keep_alive_interval;
  // How long a ping may wait for its acknowledgement before the connection counts as dead.
  std::optional<std::chrono::milliseconds> keep_alive_timeout;
  // Ping also while no call is open.
  bool keep_alive_while_idle = false;

  friend bool operator==(const TransportOptions&, const TransportOptions&) = default;
};

}  // namespace orvix_dev::client
