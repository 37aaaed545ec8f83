#pragma once
// ListTree: one tree of the client's repository by its object ID, every page of it.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "orvix-dev/client/transport/call/call.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "vcs-proto/ids/object_oid.h"
#include "vcs-proto/replies/tree_replies.h"
#include "platform/sync/service_call_free.h"

namespace orvix_dev::client::vcs {

inline constexpr std::uint32_t kListTreePageSize = 500;

struct TreeListing {
  // Every entry of every page, in page order and, within a page, as received.
  std::vector<vcs_proto::TreeEntry> entries;
  // The first bundle received on any page; later ones are dropped.
  std::optional<vcs_proto::TreeBundle> tree_bundle;
};

// Pages of 500 entries until the service sends an empty next-page token; `prefetch_depth` is
// sent on the first page only (how many levels of subtrees the service may bundle). Each page
// retries on its own budget (codes 4, 13, 14). A first page refused with OUT_OF_RANGE while
// asking for a bundle (its reply would pass the 4 MiB limit) is asked once more without it.
// A next-page token handed out a second time (the listing would never end) fails with Internal
// "server returned a page token it returned before (unexpected server state)".
// Fails with the status of the failing page as VcsError Grpc; nothing partial is returned.
[[nodiscard]] std::expected<TreeListing, VcsError> list_tree(const VcsClient& client, const vcs_proto::TreeOid& tree,
                                                             std::uint32_t prefetch_depth, const CallOptions& options = {})
    ORVIX_EXCLUDES(orvix::platform::service_call_free);

}  // namespace orvix_dev::client::vcs
