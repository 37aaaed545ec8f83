/*
 * Runs two unary calls that act on an existing change, one setting its description and one taking
 * a snapshot. Both follow the same path: open a span, build the request in a callback, make the
 * call, compare the change named in the reply with the one asked for, and pass any failure to
 * `log_failure`. The comparison sits inside the logged part, so a mismatch is reported in the same
 * way as a failed call. The functions share no state beyond the client, which they only read.
 */
#include "orvix-dev/client/vcs/writes/change_metadata.h"

#include "orvix-dev/client/vcs/call_support.h"
#include "orvix-dev/client/vcs/reads/reads.h"
#include "platform/debug_form.h"
#include "platform/tracing.h"
#include "vcs-proto/requests/requests.h"

namespace orvix_dev::client::vcs {

namespace tracing = orvix::platform::tracing;
using orvix::platform::debug_form;

namespace {

// A reply that names another change than the one asked for breaks the service contract.
template <class Reply>
std::expected<Reply, VcsError> check_same_change(std::expected<Reply, VcsError> reply, const vcs_proto::ChangeId& asked) {
  // An error from the call passes through unchanged, and a reply without a change ID is accepted,
  // because only an ID that is present and different proves a mix-up.
  if (reply && reply->change_id && *reply->change_id != asked) {
    return std::unexpected(unexpected_server_state(grpc::StatusCode::INTERNAL, kOtherChange));
  }
  return reply;
}

}  // namespace

std::expected<vcs_proto::UpdateChangeMetadataResponse, VcsError> update_change_metadata(const VcsClient& client,
                                                                                        const vcs_proto::ChangeId& change_id,
                                                                                        const std::optional<std::string>& message,
                                                                                        const std::stop_token& stop) {
  // `debug_form` takes the optional itself, so an absent message needs no case of its own in the
  // span fields.
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "update_change_metadata", {"change_id", change_id.debug_form()},
                               {"message", debug_form(message)}, {"repo_id", client.repo_id()});
  const auto entered = span.enter();
  // The check wraps the finished call, so a mismatch is final and does not start another attempt.
  auto reply = check_same_change(call_unary<vcs_proto::UpdateChangeMetadataResponse>(
                                     client, rpc::kUpdateChangeMetadata,
                                     [&] {
                                       vcs_proto::UpdateChangeMetadataRequest request;
                                       request.repo_id = client.repo_id();
                                       request.change_id = change_id;
                                       // The optional is copied as it is, which keeps "no message"
                                       // distinct from an empty one.
                                       request.message = message;
                                       return request;
                                     },
                                     stop),
                                 change_id);
  if (!reply) log_failure(reply.error());
  return reply;
}

std::expected<vcs_proto::SnapshotChangeResponse, VcsError> snapshot(const VcsClient& client, const vcs_proto::ChangeId& change_id,
                                                                    const std::optional<std::string>& message,
                                                                    const std::stop_token& stop) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "snapshot", {"change_id", change_id.debug_form()},
                               {"message", debug_form(message)}, {"repo_id", client.repo_id()});
  const auto entered = span.enter();
  auto reply = check_same_change(call_unary<vcs_proto::SnapshotChangeResponse>(
                                     client, rpc::kSnapshotChange,
                                     [&] {
                                       vcs_proto::SnapshotChangeRequest request;
                                       request.repo_id = client.repo_id();
                                       request.change_id = change_id;
                                       // Must be read inside the callback. If the first attempt
                                       // sends 10 and a concurrent `apply_ops` then raises the
                                       // mark to 12, the retry sends 12; a value captured before
                                       // the call would still be 10.
                                       request.expected_last_op_id = client.last_seen_op_id();
                                       request.message = message;
                                       return request;
                                     },
                                     stop),
                                 change_id);
  // By now the error is either the call's own or the mismatch found by `check_same_change`; both
  // are logged once, inside the span.
  if (!reply) log_failure(reply.error());
  return reply;
}

}  // namespace orvix_dev::client::vcs
