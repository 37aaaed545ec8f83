/*
 * Looks up one path in a single unary call and returns the decoded reply without checks of its
 * own. One span covers all attempts, and a failure is logged inside it before the same object goes
 * back to the caller.
 */
#include "orvix-dev/client/vcs/reads/resolve_path.h"

#include <string>

#include "orvix-dev/client/vcs/call_support.h"
#include "platform/tracing.h"
#include "vcs-proto/requests/requests.h"

namespace orvix_dev::client::vcs {

namespace tracing = orvix::platform::tracing;

std::expected<vcs_proto::ResolvePathResponse, VcsError> resolve_path(const VcsClient& client, const vcs_proto::ViewSpec& view,
                                                                     std::string_view path, const std::stop_token& stop) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "resolve_path", {"view", view.debug_form()},
                               {"repo_id", client.repo_id()}, {"path", std::string(path)});
  const auto entered = span.enter();
  auto reply = call_unary<vcs_proto::ResolvePathResponse>(
      client, rpc::kResolvePath,
      [&] {
        vcs_proto::ResolvePathRequest request;
        request.repo_id = client.repo_id();
        request.view = view;
        // Copied for each attempt. The caller's view need only stay valid until this function
        // returns, since the request is built during the call.
        request.path = std::string(path);
        request.unnamed_4 = true;
        return request;
      },
      stop);
  if (!reply) log_failure(reply.error());
  return reply;
}

}  // namespace orvix_dev::client::vcs
