// Starts the fake version-control service (tests/fake-service/cli.js) for C++ tests and drives
// it through its loopback control port. The control methods are listed in
// tests/fake-service/README.md.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace orvix::testing {

struct FakeServiceOptions {
  bool tls = false;
  std::string token = "test-token";
};

class FakeService {
 public:
  // Spawns `node <repo>/tests/fake-service/cli.js` (repo root from env ORVIX_SOURCE_DIR, which
  // CTest sets), waits for its port line. Throws std::runtime_error when the service does not
  // come up.
  static std::unique_ptr<FakeService> start(FakeServiceOptions options = {});
  ~FakeService();  // stops the process

  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string base_url() const;       // "http://127.0.0.1:PORT" or "https://..." with tls
  std::string cert_pem_path() const;  // self-signed certificate (tls only)
  const std::string& token() const;
  // Calls one control method over the loopback control port; throws std::runtime_error on
  // failure (transport error or an error answer), with the service's message.
  nlohmann::json control(const std::string& method, const nlohmann::json& body = {});

 private:
  FakeService() = default;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // the service exits when this closes
  std::string base_url_;
  std::string cert_pem_path_;
  std::string token_;
  int control_port_ = 0;
};

}  // namespace orvix::testing
