#pragma once
// The process-wide TLS policy of the service client: cipher suites and key-exchange groups in
// preference order, installed once (the binding does it at module load; first one wins).
//
// Where it applies:
// - REST (libcurl over OpenSSL): TLS 1.2 cipher list, TLS 1.3 suites and groups, per request.
// - gRPC: only the TLS 1.2 cipher list, through gRPC's `GRPC_SSL_CIPHER_SUITES` setting, which
//   must be in the environment before gRPC's first TLS channel (`apply_grpc_cipher_suites`).
//   gRPC 1.51 offers no setting for TLS 1.3 suites or for groups; those stay at its defaults.

#include <optional>
#include <string>

namespace orvix_dev::client {

struct TlsPolicy {
  std::string tls12_ciphers;  // OpenSSL cipher-list syntax, ':'-separated
  std::string tls13_ciphers;  // OpenSSL ciphersuites syntax
  std::string groups;         // OpenSSL groups list ("X25519:P-256:P-384")
};

// Three TLS 1.3 suites, six ECDHE TLS 1.2 suites, groups X25519, P-256, P-384.
[[nodiscard]] TlsPolicy default_tls_policy();

// Installs `policy` as the process default unless one is installed (then it is dropped).
// True when this call installed it. Thread-safe.
bool install_tls_policy(TlsPolicy policy);

// The installed policy, if any.
[[nodiscard]] const TlsPolicy* installed_tls_policy();

// Sets GRPC_SSL_CIPHER_SUITES from the installed policy unless the environment already sets it.
void apply_grpc_cipher_suites();

}  // namespace orvix_dev::client
