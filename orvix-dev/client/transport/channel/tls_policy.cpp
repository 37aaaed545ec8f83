/*
 * Publishes one immutable policy through an atomic pointer, so reading it takes no lock. The
 * release store pairs with the acquire load: a reader that sees the pointer also sees the finished
 * strings. Installation has to come before apply_grpc_cipher_suites, which does nothing without a
 * policy.
 */
#include "orvix-dev/client/transport/channel/tls_policy.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace orvix_dev::client {
namespace {
std::once_flag g_once;
std::atomic<const TlsPolicy*> g_policy{nullptr};
}  // namespace

TlsPolicy default_tls_policy() {
  return TlsPolicy{
      .tls12_ciphers =
          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
          "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305",
      .tls13_ciphers = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256",
      .groups = "X25519:P-256:P-384",
  };
}

bool install_tls_policy(TlsPolicy policy) {
  bool installed = false;
  // Kept for the life of the process: readers hold plain pointers to it.
  std::call_once(g_once, [&] {
    g_policy.store(new TlsPolicy(std::move(policy)), std::memory_order_release);
    // Runs only in the call that wins the once flag; for later callers the result stays false.
    installed = true;
  });
  return installed;
}

const TlsPolicy* installed_tls_policy() { return g_policy.load(std::memory_order_acquire); }

void apply_grpc_cipher_suites() {
  const TlsPolicy* policy = installed_tls_policy();
  if (policy == nullptr || policy->tls12_ciphers.empty()) return;
  ::setenv("GRPC_SSL_CIPHER_SUITES", policy->tls12_ciphers.c_str(), /*overwrite=*/0);
}

}  // namespace orvix_dev::client
