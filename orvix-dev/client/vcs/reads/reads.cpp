/*
 * Three unary reads of one shape: enter a debug span, let call_unary run the attempts, log a
 * failure once and return it. The change and commit reads also check the decoded reply, in a
 * lambda called on the spot, so that failed calls and unusable replies leave through the same
 * logging step. The span stays entered until the function returns, so the log event falls inside
 * it.
 */
#include "orvix-dev/client/vcs/reads/reads.h"

#include "orvix-dev/client/vcs/call_support.h"
#include "platform/tracing.h"
#include "vcs-proto/requests/requests.h"

namespace orvix_dev::client::vcs {

namespace tracing = orvix::platform::tracing;

std::expected<std::vector<vcs_proto::BatchStatResult>, VcsError> batch_stat(const VcsClient& client,
                                                                            const vcs_proto::ViewSpec& view,
                                                                            const std::vector<std::string>& paths,
                                                                            const std::stop_token& stop) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "batch_stat", {"view", view.debug_form()},
                               {"repo_id", client.repo_id()}, {"path_count", paths.size()});
  const auto entered = span.enter();
  auto reply = call_unary<vcs_proto::BatchStatResponse>(
      client, rpc::kBatchStat,
      [&] {
        // Built from copies, so a repeated attempt sends the full list of paths again.
        vcs_proto::BatchStatRequest request;
        request.repo_id = client.repo_id();
        request.view = view;
        request.paths = paths;
        return request;
      },
      stop);
  if (!reply) {
    // Logging must precede the move below, or the event would show a moved-from error. The default
    // location argument is evaluated here, so the event points at this function.
    log_failure(reply.error());
    return std::unexpected(std::move(reply.error()));
  }
  return std::move(reply->results);
}

std::expected<ChangeWithConflicts, VcsError> get_change(const VcsClient& client, const vcs_proto::ChangeId& change_id,
                                                        const std::stop_token& stop) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "get_change", {"change_id", change_id.debug_form()},
                               {"repo_id", client.repo_id()});
  const auto entered = span.enter();
  // The lambda gives the several early returns below one exit, where a single log_failure call
  // covers them.
  auto result = [&]() -> std::expected<ChangeWithConflicts, VcsError> {
    auto reply = call_unary<vcs_proto::GetChangeResponse>(
        client, rpc::kGetChange,
        [&] {
          vcs_proto::GetChangeRequest request;
          request.repo_id = client.repo_id();
          request.change_id = change_id;
          request.unnamed_3 = false;
          return request;
        },
        stop);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The ID check and the final return both dereference `change`, so a reply without one has to
    // be turned away first.
    if (!reply->change) return std::unexpected(unexpected_server_state(grpc::StatusCode::INTERNAL, kEmptyChange));
    // The ID is compared only when the reply carries one. A change without an ID is accepted as
    // the answer, while one with a different ID is refused.
    if (reply->change->id && *reply->change->id != change_id) {
      return std::unexpected(unexpected_server_state(grpc::StatusCode::INTERNAL, kOtherChange));
    }
    // Both parts can be moved out because `reply` is local to the lambda and ends with it.
    return ChangeWithConflicts{std::move(*reply->change), std::move(reply->conflicts)};
  }();
  if (!result) log_failure(result.error());
  return result;
}

std::expected<vcs_proto::Commit, VcsError> get_commit(const VcsClient& client, const vcs_proto::CommitOid& commit_oid,
                                                      const std::stop_token& stop) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "get_commit", {"repo_id", client.repo_id()});
  const auto entered = span.enter();
  // Same arrangement as in get_change: every failure, from the call or from the checks, ends up in
  // `result` and is logged once.
  auto result = [&]() -> std::expected<vcs_proto::Commit, VcsError> {
    auto reply = call_unary<vcs_proto::GetCommitResponse>(
        client, rpc::kGetCommit,
        [&] {
          vcs_proto::GetCommitRequest request;
          request.repo_id = client.repo_id();
          request.commit_oid = commit_oid;
          return request;
        },
        stop);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->commit) return std::unexpected(unexpected_server_state(grpc::StatusCode::INTERNAL, kEmptyCommit));
    // As with changes, a missing OID passes and only a differing one fails. The presence test also
    // guards the dereference after it.
    if (reply->commit->oid && *reply->commit->oid != commit_oid) {
      return std::unexpected(unexpected_server_state(grpc::StatusCode::INTERNAL, kOtherCommit));
    }
    return std::move(*reply->commit);
  }();
  if (!result) log_failure(result.error());
  return result;
}

}  // namespace orvix_dev::client::vcs
