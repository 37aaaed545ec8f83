#include "vcs-proto/ids/object_oid.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace vcs_proto {

std::string_view object_kind_name(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Commit: return "Commit";
    case ObjectKind::Tree: return "Tree";
    case ObjectKind::Blob: return "Blob";
    case ObjectKind::Tag: return "Tag";
  }
  return "Unknown";
}

std::string oid_hex(const OidBytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

BlobOid git_blob_oid(std::span<const std::uint8_t> bytes) {
  const std::string header = "blob " + std::to_string(bytes.size());
  OidBytes digest{};
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // SHA-1 over memory buffers cannot fail short of allocation failure; a failed context leaves
  // the zero digest, which no content hashes to.
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1) {
    EVP_DigestUpdate(ctx.get(), header.data(), header.size() + 1);  // with the zero byte
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  }
  return BlobOid(digest);
}

}  // namespace vcs_proto
