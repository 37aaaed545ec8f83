/*
 * Makes a pager around a stored lambda that fetches one page per call. The lambda receives the
 * page token, runs single attempts under the retry loop, and splits the reply into its items and
 * the token of the next page.
 */
#include "orvix-dev/client/vcs/reads/list_changes.h"

#include "orvix-dev/client/transport/call/call.h"
#include "orvix-dev/client/vcs/call_support.h"
#include "platform/tracing.h"
#include "vcs-proto/requests/requests.h"
#include "vcs-proto/replies/response_decoder.h"

namespace orvix_dev::client::vcs {

namespace tracing = orvix::platform::tracing;

ChangePager list_changes(const VcsClient& client, const vcs_proto::CommitOid& from, std::stop_token stop) {
  // Everything is captured by value because the lambda runs after this function has returned, when
  // `client` and `from` may be gone.
  return ChangePager(
      [stub = client.clone_stub(), repo_id = client.repo_id(), from, retry_config = client.retry(),
       stop = std::move(stop)](const std::vector<std::uint8_t>& token) -> std::expected<Page<vcs_proto::Change>, VcsError> {
        auto reply = retry::retry_transient(
            retry_config, rpc::kListChanges.transient,
            [&] {
              const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "list_changes", {"repo_id", repo_id},
                                           {"page_size", 0u}, {"has_page_token", !token.empty()});
              const auto entered = span.enter();
              vcs_proto::ListChangesRequest request;
              request.repo_id = repo_id;
              request.commit_oid = from;
              request.page = vcs_proto::PageRequest{0, token};
              // `stop` goes to the attempt as well as to the retry loop, so that a stop request
              // can reach a running RPC too.
              return unary_attempt<vcs_proto::ResponseDecoder<vcs_proto::ListChangesResponse>>(
                  stub, rpc::kListChanges, detail::to_frame(std::move(request)), stop);
            },
            stop);
        if (!reply) return std::unexpected(VcsError::grpc(std::move(reply.error())));
        return Page<vcs_proto::Change>{std::move(reply->changes), std::move(reply->next_page_token)};
      });
}

}  // namespace orvix_dev::client::vcs
