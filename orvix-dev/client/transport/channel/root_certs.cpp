/*
 * Picks one source of root certificates and returns its PEM text. The first environment variable
 * with a non-empty value decides, and its error is returned as it is, so a bad setting is not
 * hidden by a later source. The system bundles are tried only after that, and unusable ones are
 * passed over. Text counts as PEM once it contains the BEGIN marker; nothing is parsed.
 */
#include "orvix-dev/client/transport/channel/root_certs.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvix_dev::client {

namespace {

constexpr std::string_view kPemBegin = "-----BEGIN CERTIFICATE-----";

bool read_file(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

void append_pem(std::string& bundle, const std::string& text) {
  bundle += text;
  // Without this newline, the next file's BEGIN line would join the END line of a file that lacks
  // a final one.
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
}

std::expected<std::string, std::string> from_file(const char* path) {
  std::string text;
  if (!read_file(path, text)) return std::unexpected(std::string("cannot read SSL_CERT_FILE ") + path);
  if (text.find(kPemBegin) == std::string::npos) {
    return std::unexpected(std::string("no PEM certificate in SSL_CERT_FILE ") + path);
  }
  return text;
}

std::expected<std::string, std::string> from_dirs(std::string_view dirs) {
  std::string bundle;
  std::size_t pos = 0;
  // For "/a:/b" the first pass takes "/a" and sets pos to 3, the second takes "/b" and sets pos to
  // 6, past the size of 5. Empty parts, as in "/a::/b", are skipped.
  while (pos <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', pos), dirs.size());
    const std::string dir(dirs.substr(pos, end - pos));
    pos = end + 1;
    if (dir.empty()) continue;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec)) {
      if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    if (ec) return std::unexpected("cannot read SSL_CERT_DIR " + dir + ": " + ec.message());
    // Directory iteration order is unspecified; sorting keeps the bundle the same from run to run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::string text;
      // One unusable file is skipped, whereas an unreadable directory fails the whole call.
      if (read_file(file, text) && text.find(kPemBegin) != std::string::npos) append_pem(bundle, text);
    }
  }
  if (bundle.empty()) return std::unexpected("no PEM certificate in SSL_CERT_DIR " + std::string(dirs));
  return bundle;
}

}  // namespace

std::expected<std::string, std::string> load_root_certificates() {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    return from_file(file);
  }
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr && *dirs != '\0') {
    return from_dirs(dirs);
  }
  static constexpr const char* kSystemBundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu
      "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
      "/etc/ssl/ca-bundle.pem",              // openSUSE
      "/etc/ssl/cert.pem",                   // Alpine, macOS
  };
  for (const char* path : kSystemBundles) {
    std::string text;
    if (read_file(path, text) && text.find(kPemBegin) != std::string::npos) return text;
  }
  return std::string();
}

}  // namespace orvix_dev::client
