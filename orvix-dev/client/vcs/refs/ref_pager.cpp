/*
 * Makes a pager over the refs selected by a prefix. Building it sends nothing: the stored lambda
 * does the work when it is called with a page token, running attempts under the retry loop and
 * turning the reply into a page.
 */
#include "orvix-dev/client/vcs/refs/ref_pager.h"

#include "orvix-dev/client/transport/call/call.h"
#include "orvix-dev/client/vcs/call_support.h"
#include "platform/tracing.h"
#include "vcs-proto/requests/requests.h"
#include "vcs-proto/replies/response_decoder.h"

namespace orvix_dev::client::vcs {

namespace tracing = orvix::platform::tracing;

RefPager new_paged_request(const VcsClient& client, std::string prefix, std::optional<std::uint32_t> page_size,
                           std::stop_token stop) {
  // The captures are copies or moved-in values, so the pager does not depend on the client object
  // afterwards. An absent page size and an explicit 0 give the same request.
  return RefPager([stub = client.clone_stub(), repo_id = client.repo_id(), prefix = std::move(prefix),
                   size = page_size.value_or(0), retry_config = client.retry(), stop = std::move(stop)](
                      const std::vector<std::uint8_t>& token) -> std::expected<Page<vcs_proto::RefInfo>, VcsError> {
    auto reply = retry::retry_transient(
        retry_config, rpc::kListRefs.transient,
        [&] {
          // Opened inside the attempt, so a page that needs three attempts leaves three spans.
          const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "list_refs", {"repo_id", repo_id}, {"page_size", size},
                                       {"has_page_token", !token.empty()});
          const auto entered = span.enter();
          vcs_proto::ListRefsRequest request;
          request.repo_id = repo_id;
          request.prefix = prefix;
          request.page = vcs_proto::PageRequest{size, token};
          return unary_attempt<vcs_proto::ResponseDecoder<vcs_proto::ListRefsResponse>>(
              stub, rpc::kListRefs, detail::to_frame(std::move(request)), stop);
        },
        stop);
    if (!reply) return std::unexpected(VcsError::grpc(std::move(reply.error())));
    return Page<vcs_proto::RefInfo>{std::move(reply->refs), std::move(reply->next_page_token)};
  });
}

}  // namespace orvix_dev::client::vcs
