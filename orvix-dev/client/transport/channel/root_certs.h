#pragma once
// The operating system's root certificates as PEM text, for the gRPC channel's
// `pem_root_certs` and the REST client. gRPC does not read SSL_CERT_FILE / SSL_CERT_DIR itself.

#include <expected>
#include <string>

namespace orvix_dev::client {

// In this order: the file named by SSL_CERT_FILE; the certificate files in the directories
// named by SSL_CERT_DIR (colon-separated); the first bundle found at the usual system places.
// An empty text means none was found (the transport keeps its own default). Fails with a text
// naming the path when a configured file or directory cannot be read or holds no certificate.
[[nodiscard]] std::expected<std::string, std::string> load_root_certificates();

}  // namespace orvix_dev::client
