#include "orvixfs-core/orvix_ll/realtime_watcher.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace orvixfs_core::orvix_ll {

vcs_proto::BlobOid git_blob_oid(std::span<const std::uint8_t> bytes) {
    const std::string header = "blob " + std::to_string(bytes.size());
    vcs_proto::OidBytes digest{};
    unsigned int len = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // SHA-1 over memory buffers cannot fail short of allocation failure; a failed context leaves
    // the zero digest, which no content hashes to.
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1) {
        EVP_DigestUpdate(ctx.get(), header.data(), header.size() + 1);  // with the zero byte
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    }
    return vcs_proto::BlobOid(digest);
}

}  // namespace orvixfs_core::orvix_ll
