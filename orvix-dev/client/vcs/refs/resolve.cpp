/*
 * Turns bookmark names, change IDs and full ref names into checked results, refusing a bad name
 * locally before any call and then testing each optional field of the reply before it is read.
 * `resolve_rev` picks the path by the kind of selector; its bookmark path runs through
 * `resolve_ref`, which in turn uses `resolve_ref_with_retry` for the call. The two functions that
 * open a span run their body in a lambda, so that each early return still reaches the single
 * `log_failure` at the end. A failed bookmark lookup therefore passes `log_failure` in both spans.
 */
#include "orvix-dev/client/vcs/refs/resolve.h"

#include <string>

#include "orvix-dev/client/vcs/call_support.h"
#include "orvix-dev/client/vcs/reads/reads.h"
#include "orvix-dev/client/vcs/refs/ref_name.h"
#include "platform/debug_form.h"
#include "platform/tracing.h"
#include "vcs-proto/requests/requests.h"

namespace orvix_dev::client::vcs {

namespace tracing = orvix::platform::tracing;

namespace {

// Both public checks share this and differ only in the leading words. The rule itself is
// `check_ref_name`, so a bookmark is judged by the ref rules without its prefix.
std::expected<void, VcsError> check_name(std::string_view what, std::string_view name) {
  auto checked = check_ref_name(name);
  if (checked) return {};
  std::string message(what);
  message += ' ';
  message += orvix::platform::debug_quoted(name);
  message += ": ";
  message += checked.error();
  return std::unexpected(status_error(grpc::StatusCode::INVALID_ARGUMENT, message));
}

std::expected<ResolvedRev, VcsError> resolve_bookmark(const VcsClient& client, const std::string& name,
                                                      const std::stop_token& stop) {
  // `resolve_ref` checks the prefixed name again, but checking the bare name first makes the error
  // quote what the caller passed and call it a bookmark name.
  if (auto checked = check_bookmark_name(name); !checked) return std::unexpected(std::move(checked.error()));
  auto ref = resolve_ref(client, bookmark_ref_name(name), stop);
  if (!ref) return std::unexpected(std::move(ref.error()));
  // This test comes before the kind, so a ref that has no change ID and is also no commit ref
  // yields Internal, not FailedPrecondition.
  if (!ref->change_id) {
    return std::unexpected(unexpected_server_state(grpc::StatusCode::INTERNAL,
                                                   "bookmark '" + name + "' has no active change (unexpected server state)"));
  }
  if (ref->kind != vcs_proto::kRefKindCommit) {
    return std::unexpected(unexpected_server_state(grpc::StatusCode::FAILED_PRECONDITION, kNotACommitRef));
  }
  if (!ref->target_oid) return std::unexpected(unexpected_server_state(grpc::StatusCode::INTERNAL, kNoTargetOid));
  return ResolvedRev{*ref->change_id, vcs_proto::CommitOid(*ref->target_oid)};
}

// The ID in the result is the one asked for; the reply supplies only the commit.
std::expected<ResolvedRev, VcsError> resolve_change(const VcsClient& client, const vcs_proto::ChangeId& id,
                                                    const std::stop_token& stop) {
  auto change = get_change(client, id, stop);
  if (!change) return std::unexpected(std::move(change.error()));
  auto commit = current_commit_of(change->change);
  if (!commit) return std::unexpected(std::move(commit.error()));
  return ResolvedRev{id, *commit};
}

}  // namespace

std::expected<void, VcsError> check_bookmark_name(std::string_view name) { return check_name("invalid bookmark name", name); }

std::expected<void, VcsError> check_full_ref_name(std::string_view ref_name) { return check_name("invalid ref name", ref_name); }

// A `current_commit` that is present but has no OID does not fail here: it falls through to the
// separate `current_commit_oid` field.
std::expected<vcs_proto::CommitOid, VcsError> current_commit_of(const vcs_proto::Change& change) {
  if (change.current_commit && change.current_commit->oid) return *change.current_commit->oid;
  if (change.current_commit_oid) return *change.current_commit_oid;
  return std::unexpected(unexpected_server_state(grpc::StatusCode::INTERNAL, kNoCurrentCommit));
}

std::expected<ResolvedRev, VcsError> resolve_rev(const VcsClient& client, const Rev& rev, const std::stop_token& stop) {
  const auto span =
      ORVIX_SPAN(tracing::Level::Debug, kTarget, "resolve_rev", {"rev", rev.debug()}, {"repo_id", client.repo_id()});
  const auto entered = span.enter();
  auto result = [&]() -> std::expected<ResolvedRev, VcsError> {
    if (const auto* bookmark = rev.get<Rev::Bookmark>()) return resolve_bookmark(client, bookmark->name, stop);
    if (const auto* change = rev.get<Rev::Change>()) return resolve_change(client, change->id, stop);
    // Neither a bookmark nor a change leaves the empty root, which needs no lookup and cannot
    // fail.
    return ResolvedRev{vcs_proto::ChangeId{}, ZERO_COMMIT_OID};
  }();
  if (!result) log_failure(result.error());
  return result;
}

std::expected<vcs_proto::RefInfo, VcsError> resolve_ref(const VcsClient& client, std::string_view ref_name,
                                                        const std::stop_token& stop) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "resolve_ref", {"repo_id", client.repo_id()});
  const auto entered = span.enter();
  auto result = [&]() -> std::expected<vcs_proto::RefInfo, VcsError> {
    if (auto checked = check_full_ref_name(ref_name); !checked) return std::unexpected(std::move(checked.error()));
    return resolve_ref_with_retry(client, ref_name, client.retry(), stop);
  }();
  if (!result) log_failure(result.error());
  return result;
}

// The name is not checked here, so callers must do that first. The retry settings are a parameter
// so that a follow-up lookup can run on what is left of an earlier call's budget.
std::expected<vcs_proto::RefInfo, VcsError> resolve_ref_with_retry(const VcsClient& client, std::string_view ref_name,
                                                                   const RetryConfig& retry_config, const std::stop_token& stop) {
  auto reply = call_unary<vcs_proto::ResolveRefResponse>(
      client, rpc::kResolveRef,
      [&] {
        vcs_proto::ResolveRefRequest request;
        request.repo_id = client.repo_id();
        // The request owns a copy, while the lambda holds only a view; the caller's characters
        // must stay alive until the call returns.
        request.ref_name = std::string(ref_name);
        return request;
      },
      stop, retry_config);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->ref) return std::unexpected(unexpected_server_state(grpc::StatusCode::INTERNAL, kEmptyRef));
  return std::move(*reply->ref);
}

}  // namespace orvix_dev::client::vcs
