// Proxies from the environment: a plain-text connection never uses one (it would carry the
// bearer token in clear), a TLS connection keeps following them. A listening socket stands in
// for the proxy and keeps the request head of every connection it is given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvix-dev/client/rest/repo_client.h"
#include "orvix-dev/client/sdk_client.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "tests/unit/orvix-dev/client_test_support.h"

namespace orvix_dev::client {
namespace {

using testing::call_once;
using testing::client_for;
using testing::EnvVar;

// Accepts connections on a loopback port, reads each one's request head, then closes it.
class CaptureProxy {
 public:
  CaptureProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CaptureProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  CaptureProxy(const CaptureProxy&) = delete;
  CaptureProxy& operator=(const CaptureProxy&) = delete;

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request heads received so far, and forgets them.
  [[nodiscard]] std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(heads_, {});
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd listening{fd_, POLLIN, 0};
      if (::poll(&listening, 1, 20) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string head;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && std::chrono::steady_clock::now() < until) {
        pollfd readable{conn, POLLIN, 0};
        if (::poll(&readable, 1, 20) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // Kept before the close: the client returns on the close and reads the heads at once.
      {
        std::lock_guard lock(mu_);
        heads_.push_back(std::move(head));
      }
      ::close(conn);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;  // guarded by mu_
};

// The proxy variables libcurl and gRPC read: the plain-text ones (http_proxy, all_proxy,
// grpc_proxy) and https_proxy each set to the given proxy or cleared, and no exemptions.
struct ProxyEnv {
  ProxyEnv(std::optional<std::string> plain, std::optional<std::string> tls)
      : http{"http_proxy", plain},
        https{"https_proxy", tls},
        https_upper{"HTTPS_PROXY", std::nullopt},
        all{"all_proxy", plain},
        all_upper{"ALL_PROXY", std::nullopt},
        grpc{"grpc_proxy", plain},
        no{"no_proxy", std::nullopt},
        no_upper{"NO_PROXY", std::nullopt} {}
  EnvVar http, https, https_upper, all, all_upper, grpc, no, no_upper;
};

using Proxy = orvix::testing::FakeServiceSuite;

TEST_F(Proxy, PlainTextConnectionsNeverUseOne) {
  const std::string repo_id = seed("web")["repo_id"];
  CaptureProxy proxy;
  ProxyEnv env(proxy.url(), proxy.url());
  auto sdk = client_for(fake().base_url() + "/v1", fake().token());
  ASSERT_TRUE(sdk.has_value()) << sdk.error().display();
  ASSERT_FALSE(sdk->uses_tls());

  auto repo = sdk->repo_client().get_repo("acme", "web");
  EXPECT_TRUE(repo.has_value()) << repo.error().display();
  auto reply = call_once(*sdk, repo_id);
  EXPECT_TRUE(reply.has_value()) << reply.error().display();
  for (const auto& head : proxy.take()) ADD_FAILURE() << "the proxy was sent:\n" << head;
}

// The tunnel request names the host only; the token travels inside TLS.
TEST_F(Proxy, TlsConnectionsFollowTheEnvironments) {
  CaptureProxy proxy;
  ProxyEnv env(std::nullopt, proxy.url());
  auto sdk = client_for("https://vcs.invalid/v1", "secret-token");
  ASSERT_TRUE(sdk.has_value()) << sdk.error().display();

  EXPECT_FALSE(sdk->repo_client().get_repo("acme", "web").has_value());
  auto rest = proxy.take();
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(rest[0].starts_with("CONNECT vcs.invalid:443 ")) << rest[0];

  EXPECT_FALSE(call_once(*sdk).has_value());
  auto grpc = proxy.take();
  ASSERT_FALSE(grpc.empty());
  EXPECT_TRUE(grpc[0].starts_with("CONNECT vcs.invalid:443 ")) << grpc[0];

  for (const auto* heads : {&rest, &grpc}) {
    for (const auto& head : *heads) EXPECT_EQ(head.find("secret-token"), std::string::npos) << head;
  }
}

}  // namespace
}  // namespace orvix_dev::client
