/*
 * Gathers the pages of one tree into a single listing. Each turn of the loop sends one request,
 * appends its entries, and then returns or carries the next token into the following turn. The
 * state between turns is that token, the set of tokens already used and a flag that remembers a
 * refused bundle.
 */
#include "orvix-dev/client/vcs/reads/list_tree.h"

#include <iterator>
#include <set>
#include <utility>

#include "orvix-dev/client/transport/call/grpc_pagination.h"
#include "platform/tracing.h"
#include "vcs-proto/requests/read_requests.h"
#include "vcs-proto/replies/response_decoder.h"

namespace orvix_dev::client::vcs {

namespace {

using orvix::platform::tracing::Level;
using ListTreeDecoder = vcs_proto::ResponseDecoder<vcs_proto::ListTreeResponse>;

constexpr const char* kTarget = "orvix_dev::client::vcs";

}  // namespace

std::expected<TreeListing, VcsError> list_tree(const VcsClient& client, const vcs_proto::TreeOid& tree,
                                               std::uint32_t prefetch_depth, const CallOptions& options) {
  TreeListing listing;
  vcs_proto::Bytes page_token;
  std::set<vcs_proto::Bytes> sent_tokens;
  bool bundle_dropped = false;
  while (true) {
    // With a `prefetch_depth` of 2 and three pages, the depths sent are 2, 0, 0. If the first
    // request is refused for its size, they are 2, 0, 0, 0, the second being the first page again.
    const std::uint32_t depth = page_token.empty() && !bundle_dropped ? prefetch_depth : 0;
    auto span = ORVIX_SPAN(Level::Debug, kTarget, "list_tree", {"repo_id", client.repo_id()}, {"page_size", kListTreePageSize},
                           {"has_page_token", !page_token.empty()}, {"prefetch_depth", depth});
    auto entered = span.enter();
    auto reply = unary_call<ListTreeDecoder>(
        client, rpc::kListTree,
        [&] {
          vcs_proto::ListTreeRequest request;
          request.repo_id = client.repo_id();
          request.tree_oid = tree;
          request.page = vcs_proto::PageRequest{kListTreePageSize, page_token};
          request.prefetch_depth = depth;
          return request;
        },
        options);
    if (!reply) {
      const GrpcStatus* status = reply.error().status();
      // The test of `depth` keeps this from looping: the repeated request has depth 0, so a second
      // OUT_OF_RANGE is returned as an error. `status` may be null, so it is tested before its
      // code is read.
      if (page_token.empty() && depth > 0 && status != nullptr && status->code == grpc::StatusCode::OUT_OF_RANGE) {
        // The bundle made the first reply too large: list the directory without it.
        ORVIX_DEBUG(kTarget, "first tree page too large with its bundle; listing without it", {"error", reply.error().debug()});
        bundle_dropped = true;
        continue;
      }
      return std::unexpected(std::move(reply).error());
    }
    listing.entries.insert(listing.entries.end(), std::make_move_iterator(reply->entries.begin()),
                           std::make_move_iterator(reply->entries.end()));
    if (!listing.tree_bundle) listing.tree_bundle = std::move(reply->tree_bundle);
    if (reply->next_page_token.empty()) return listing;
    // Inserted before the lookup, so a reply that names its own page's token is caught at once.
    // Longer cycles are caught too: after tokens A and B, a reply naming A finds it in the set.
    sent_tokens.insert(std::move(page_token));
    if (sent_tokens.contains(reply->next_page_token)) {
      return std::unexpected(status_error(grpc::StatusCode::INTERNAL, kRepeatedPageToken));
    }
    page_token = std::move(reply->next_page_token);
  }
}

}  // namespace orvix_dev::client::vcs
