/*
 * Serves blobs to the data layer, whole, cut to a range, or prefetched, from a blob cache backed
 * by the service. With a cache, whole and ranged reads meet in read_blob_cached, whose callback
 * runs fetch_whole_blob when the content has to be downloaded; read_blob_part only looks into the
 * cache and otherwise fetches its range alone. Without a cache the chain runs from range to shared
 * to whole through layer_ and ends at read_blob, which downloads by itself and does not call the
 * layer. Failures travel as DataError values, and those of a GetBlob call name the blob's hex ID.
 */
#include "orvixfs-core/orvix_data/reads/blob_reads.h"

#include "orvix-dev/client/vcs/reads/get_blob.h"
#include "orvixfs-core/orvix_data/data_support.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_data {

namespace vcs = orvix_dev::client::vcs;
namespace tracing = orvix::platform::tracing;
using data_support::in_repo;
using data_support::kTarget;
using orvix_dev::client::VcsClient;

// registry and layer are kept as references, so both must outlive this object. A null cache leaves
// blobs_ null, and the public methods test for that to choose their cacheless path.
BlobReads::BlobReads(const RepoRegistry& registry, std::shared_ptr<cache::BlobCache> blobs, DataReads& layer)
    : registry_(registry), blobs_(blobs ? std::make_shared<cache::BlobReadThrough>(std::move(blobs)) : nullptr), layer_(layer) {}

// Needs only a client and an ID, no repository state, so the error resource is the bare hex ID
// without the repository that the other reads append.
std::expected<std::vector<std::uint8_t>, DataError> fetch_detached_blob(const VcsClient& client, const vcs_proto::BlobOid& blob,
                                                                        std::uint64_t offset, std::uint64_t length) {
  auto bytes = vcs::get_blob(client, blob, offset, length);
  if (!bytes) return std::unexpected(DataError::sdk(std::move(bytes.error()), "get_blob", blob.to_hex()));
  return std::move(*bytes);
}

std::expected<PrefetchedBlob, DataError> BlobReads::prefetch_blob(std::string_view org, std::string_view repo,
                                                                  const vcs_proto::BlobOid& blob) {
  // A prefetch has no result but the filled cache, so without one it is an error rather than a
  // download whose bytes would be dropped.
  if (!blobs_) return std::unexpected(DataError::internal("data layer has no blob cache"));
  // A hit returns before the registry is asked, so a cached blob is reported even when org/repo
  // has no state.
  if (auto hit = blobs_->cached(blob)) return PrefetchedBlob{false, (*hit)->size()};
  auto state = registry_.state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  // Set only inside the callback: it stays false when get_or_fetch answers without running this
  // caller's download, so the result tells who really fetched.
  bool fetched = false;
  auto content = blobs_->get_or_fetch(
      blob, std::nullopt, blob.to_hex() + in_repo(org, repo), [&]() -> std::expected<cache::FetchedBlob, DataError> {
        fetched = true;
        // Offset 0 with length 0 asks for the whole blob, which is what the cache has to hold for
        // its hash check.
        auto bytes = vcs::get_blob(*(*state)->client, blob, 0, 0);
        if (!bytes) {
          return std::unexpected(DataError::sdk(std::move(bytes.error()), "get_blob", blob.to_hex() + in_repo(org, repo)));
        }
        return cache::FetchedBlob{std::move(*bytes)};
      });
  if (!content) return std::unexpected(std::move(content.error()));
  return PrefetchedBlob{fetched, (*content)->size()};
}

namespace {

// The span of a read of a blob through a repository's state (offset and length 0: the whole).
tracing::Span read_blob_span(const RepoState* state, const vcs_proto::BlobOid& blob, std::uint64_t offset = 0,
                             std::uint64_t length = 0) {
  return ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::read_blob", {"org", state ? state->org : std::string()},
                    {"repo", state ? state->repo : std::string()}, {"offset", offset}, {"length", length},
                    {"oid_hex", blob.to_hex()});
}

}  // namespace

std::expected<std::vector<std::uint8_t>, DataError> BlobReads::read_blob(const std::shared_ptr<RepoState>& state,
                                                                         const vcs_proto::BlobOid& blob,
                                                                         std::uint64_t size_hint) {
  // state may still be null here, as it is checked further down; read_blob_span takes the raw
  // pointer and records empty org and repo names in that case.
  const auto span = read_blob_span(state.get(), blob);
  const auto entered = span.enter();
  if (!blobs_) {
    // A data layer without caches (tests): the whole read.
    if (state == nullptr || state->client == nullptr) return std::unexpected(DataError::internal("repo state not initialized"));
    // No cache will verify these bytes, so the check against the ID is switched on here.
    return fetch_whole_blob(*state, blob, /*check=*/true, size_hint);
  }
  auto content = read_blob_cached(state, blob, size_hint);
  if (!content) return std::unexpected(std::move(content.error()));
  // The cache deals in shared values while this method promises the caller a vector of its own,
  // hence the conversion at the end.
  return cache::take_blob(std::move(*content));
}

std::expected<cache::BlobValue, DataError> BlobReads::read_blob_shared(const std::shared_ptr<RepoState>& state,
                                                                       const vcs_proto::BlobOid& blob, std::uint64_t size_hint) {
  if (!blobs_) {
    // A data layer without caches (tests): the whole read, in its own span.
    auto whole = layer_.read_blob(state, blob, size_hint);
    if (!whole) return std::unexpected(std::move(whole.error()));
    return std::make_shared<cache::Bytes>(std::move(*whole));
  }
  // Opened after the cacheless branch on purpose: the layer's read_blob has a span of its own, and
  // opening this one earlier would record a single read twice.
  const auto span = read_blob_span(state.get(), blob);
  const auto entered = span.enter();
  return read_blob_cached(state, blob, size_hint);
}

std::expected<cache::BlobValue, DataError> BlobReads::read_blob_cached(const std::shared_ptr<RepoState>& state,
                                                                       const vcs_proto::BlobOid& blob, std::uint64_t size_hint) {
  // Both the error resource and the callback dereference state, so this must come first. It also
  // means that a blob already cached is refused without a client, unlike in read_blob_part.
  if (state == nullptr || state->client == nullptr) return std::unexpected(DataError::internal("repo state not initialized"));
  return blobs_->get_or_fetch(blob, std::nullopt, blob.to_hex() + in_repo(state->org, state->repo),
                              [&]() -> std::expected<cache::FetchedBlob, DataError> {
                                auto bytes = fetch_whole_blob(*state, blob, /*check=*/false, size_hint);
                                if (!bytes) return std::unexpected(std::move(bytes.error()));
                                return cache::FetchedBlob{std::move(*bytes)};
                              });
}

// The whole blob from the service. With `check` its content must hash to the ID (the blob cache
// checks what it is given itself): a stream that ended early never passes for the blob.
std::expected<std::vector<std::uint8_t>, DataError> BlobReads::fetch_whole_blob(const RepoState& state,
                                                                                const vcs_proto::BlobOid& blob, bool check,
                                                                                std::uint64_t size_hint) {
  // Built up front because two different failures below report the same resource.
  const std::string resource = blob.to_hex() + in_repo(state.org, state.repo);
  auto bytes = vcs::get_blob(*state.client, blob, 0, 0, {}, size_hint);
  if (!bytes) return std::unexpected(DataError::sdk(std::move(bytes.error()), "get_blob", resource));
  if (check) {
    // The check takes a FetchedBlob by content, so the bytes are copied into it and the original
    // stays intact to be returned. A mismatch becomes a DATA_LOSS status, so callers meet it in
    // the same form as a failed call.
    if (auto problem = cache::blob_fetch_problem(blob, cache::FetchedBlob{*bytes}, std::nullopt)) {
      return std::unexpected(
          DataError::sdk(orvix_dev::client::status_error(grpc::StatusCode::DATA_LOSS, *problem), "get_blob", resource));
    }
  }
  return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, DataError> BlobReads::read_blob_range(const std::shared_ptr<RepoState>& state,
                                                                               const vcs_proto::BlobOid& blob,
                                                                               std::uint64_t offset, std::uint64_t length) {
  if (!blobs_) {
    // A data layer without caches (tests): the whole read in its own span.
    auto whole = layer_.read_blob_shared(state, blob, 0);
    // Asking the layer for the shared value means only the requested range is copied out of it.
    if (!whole) return std::unexpected(std::move(whole.error()));
    return cache::blob_range(**whole, offset, length);
  }
  const auto span = read_blob_span(state.get(), blob, offset, length);
  const auto entered = span.enter();
  // The size hint is 0, unknown, because the caller gives the length of a range and not the size
  // of the blob.
  auto whole = read_blob_cached(state, blob, 0);
  if (!whole) return std::unexpected(std::move(whole.error()));
  // For a blob of 10 bytes, offset 4 and length 3 give bytes 4 to 6, while offset 4 and length 0
  // give the last 6 bytes.
  return cache::blob_range(**whole, offset, length);
}

std::expected<std::vector<std::uint8_t>, DataError> BlobReads::read_blob_part(const std::shared_ptr<RepoState>& state,
                                                                              const vcs_proto::BlobOid& blob,
                                                                              std::uint64_t offset, std::uint64_t length) {
  const auto span = ORVIX_SPAN(tracing::Level::Info, kTarget, "OrvixData::read_blob_range_bounded", {"offset", offset},
                               {"length", length}, {"oid_hex", blob.to_hex()});
  const auto entered = span.enter();
  if (!blobs_) return read_blob_range(state, blob, offset, length);
  // Looked up before the state is checked, so a cached blob can be cut even when state is null.
  // The look-up starts no download.
  if (auto cached = blobs_->cached(blob)) return cache::blob_range(**cached, offset, length);
  if (state == nullptr || state->client == nullptr) return std::unexpected(DataError::internal("repo state not initialized"));
  // The ID is a hash of the whole blob, so a part cannot be compared with it; these bytes go back
  // unverified and stay out of the cache.
  return fetch_detached_blob(*state->client, blob, offset, length);
}

bool BlobReads::blob_cache_keeps(std::uint64_t size) const {
  // With no cache there is no limit to exceed, so every size passes.
  if (!blobs_) return true;
  // The division gives the share of one shard, and a blob of exactly that size still fits. With a
  // capacity of 1600 and 16 shards, for instance, 100 bytes pass and 101 do not.
  return size <= blobs_->cache()->engine().memory_capacity() / cache::kMemoryShards;
}

}  // namespace orvixfs_core::orvix_data
