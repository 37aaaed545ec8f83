#pragma once
// A TCP relay in the test process between a client and a server on 127.0.0.1: it forwards the
// bytes of every connection both ways and counts the HTTP/2 PING frames the client sent and the
// acknowledgements the server sent back. `stall` stops forwarding without closing anything: the
// relay keeps reading both sides and drops what it reads, as a connection whose peer vanished
// without a word does.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

namespace orvix_dev::client::testing {

class TcpRelay {
 public:
  explicit TcpRelay(int upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_.data(), O_CLOEXEC) != 0) throw std::runtime_error("relay: cannot make a pipe");
    thread_ = std::thread([this] { run(); });
  }
  ~TcpRelay() {
    stopping_ = true;
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
    for (auto& link : links_) {
      ::close(link->client);
      ::close(link->server);
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // From now on nothing is forwarded and nothing counted; every socket stays open.
  void stall() {
    std::lock_guard lock(mu_);
    stalled_ = true;
    cv_.notify_all();
  }

  // Waits until the server has acknowledged `n` pings of the client; false when the relay
  // stalled or `stop` was requested first.
  bool wait_for_acked_pings(int n, const std::stop_token& stop) {
    std::stop_callback wake(stop, [this] {
      std::lock_guard inner(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return acked_pings_ >= n || stalled_ || stop.stop_requested(); });
    return acked_pings_ >= n;
  }

  [[nodiscard]] int acked_pings() {
    std::lock_guard lock(mu_);
    return acked_pings_;
  }

 private:
  // One direction's HTTP/2 framing: the client's begins with the 24-byte preface.
  struct Framing {
    std::size_t skip = 0;  // bytes still to pass before the next frame header
    std::vector<std::uint8_t> header;
  };
  struct Link {
    int client = -1;
    int server = -1;
    bool closed = false;
    Framing from_client{24, {}};
    Framing from_server{0, {}};
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  // Walks the frame headers in `data`; calls `ping(flags)` for each PING frame.
  template <class F>
  static void scan(Framing& framing, const std::uint8_t* data, std::size_t size, F&& ping) {
    std::size_t i = 0;
    while (i < size) {
      if (framing.skip > 0) {
        const std::size_t n = std::min(framing.skip, size - i);
        framing.skip -= n;
        i += n;
        continue;
      }
      framing.header.push_back(data[i++]);
      if (framing.header.size() < 9) continue;
      const std::size_t length =
          (std::size_t{framing.header[0]} << 16) | (std::size_t{framing.header[1]} << 8) | framing.header[2];
      if (framing.header[3] == 0x6) ping(framing.header[4]);
      framing.skip = length;
      framing.header.clear();
    }
  }

  void accept_one() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(upstream_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    auto link = std::make_unique<Link>();
    link->client = client;
    link->server = server;
    links_.push_back(std::move(link));
  }

  // Moves what `from` has to `to`; false when `from` closed.
  bool pump(int from, int to, Framing& framing, bool client_side) {
    std::array<std::uint8_t, 16384> buf{};
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n <= 0) return false;
    if (stalled_) return true;  // dropped
    scan(framing, buf.data(), static_cast<std::size_t>(n), [&](std::uint8_t flags) {
      if (client_side || (flags & 0x1) == 0) return;
      std::lock_guard lock(mu_);
      ++acked_pings_;
      cv_.notify_all();
    });
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(to, buf.data() + sent, static_cast<std::size_t>(n) - sent);
      if (w <= 0) return false;
      sent += static_cast<std::size_t>(w);
    }
    return true;
  }

  void run() {
    while (!stopping_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& link : links_) {
        fds.push_back({link->client, POLLIN, 0});
        fds.push_back({link->server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) accept_one();
      for (std::size_t i = 0; i + 2 < fds.size(); i += 2) {
        Link& link = *links_[i / 2];
        bool open = true;
        if (fds[i + 2].revents != 0) open = pump(link.client, link.server, link.from_client, true);
        if (open && fds[i + 3].revents != 0) open = pump(link.server, link.client, link.from_server, false);
        if (!open) {
          // One side closed: so does the other.
          ::close(link.client);
          ::close(link.server);
          link.closed = true;
        }
      }
      std::erase_if(links_, [](const std::unique_ptr<Link>& link) { return link->closed; });
    }
  }

  const int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::array<int, 2> wake_{-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stalled_{false};
  std::vector<std::unique_ptr<Link>> links_;  // the relay thread's
  std::mutex mu_;
  std::condition_variable cv_;
  int acked_pings_ = 0;  // guarded by mu_
  std::thread thread_;
};

}  // namespace orvix_dev::client::testing
