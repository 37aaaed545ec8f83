/*
 * Creates changes on top of a commit, another change, a ref or a revision selector, and creates
 * bookmarks. The change functions form a chain: each resolves its own kind of base to a parent
 * commit and ends in `create_from_commit`, the one place that sends CreateChange. Since each link
 * opens its own span and logs its own failure, an error from deep in the chain passes
 * `log_failure` once per link. Bookmark creation stands apart: it treats AlreadyExists as a
 * question, and looks the ref up to see whether the wanted state is already there.
 */
#include "orvix-dev/client/vcs/writes/create.h"

#include <chrono>

#include "orvix-dev/client/vcs/call_support.h"
#include "orvix-dev/client/vcs/reads/reads.h"
#include "orvix-dev/client/vcs/refs/ref_name.h"
#include "platform/debug_form.h"
#include "platform/tracing.h"
#include "vcs-proto/requests/requests.h"

namespace orvix_dev::client::vcs {

namespace tracing = orvix::platform::tracing;
using orvix::platform::debug_form;

// Sends the parent as given, without asking whether it exists; the service decides that.
// `ZERO_COMMIT_OID` takes the same path, as an ordinary parent value.
std::expected<vcs_proto::Change, VcsError> create_from_commit(const VcsClient& client, const vcs_proto::CommitOid& parent,
                                                              const std::optional<std::string>& message,
                                                              const std::stop_token& stop) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "create_from_commit", {"message", debug_form(message)},
                               {"repo_id", client.repo_id()});
  const auto entered = span.enter();
  auto result = [&]() -> std::expected<vcs_proto::Change, VcsError> {
    auto reply = call_unary<vcs_proto::CreateChangeResponse>(
        client, rpc::kCreateChange,
        [&] {
          vcs_proto::CreateChangeRequest request;
          request.repo_id = client.repo_id();
          request.parent_oids = {parent};
          request.message = message;
          return request;
        },
        stop);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A successful call may still lack the change, so this must be tested before the dereference
    // below.
    if (!reply->change) return std::unexpected(unexpected_server_state(grpc::StatusCode::INTERNAL, kEmptyChange));
    return std::move(*reply->change);
  }();
  if (!result) log_failure(result.error());
  return result;
}

// Takes two service calls, GetChange and then CreateChange. The parent is the commit read by the
// first, so if the base change moves on between them, the new change still sits on the older
// commit.
std::expected<vcs_proto::Change, VcsError> create_from_change(const VcsClient& client, const vcs_proto::ChangeId& change_id,
                                                              const std::optional<std::string>& message,
                                                              const std::stop_token& stop) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "create_from_change", {"change_id", change_id.debug_form()},
                               {"message", debug_form(message)}, {"repo_id", client.repo_id()});
  const auto entered = span.enter();
  auto result = [&]() -> std::expected<vcs_proto::Change, VcsError> {
    auto change = get_change(client, change_id, stop);
    if (!change) return std::unexpected(std::move(change.error()));
    // Shares its rule for the current commit with `resolve_rev`, so both agree on which commit a
    // change stands for.
    auto parent = current_commit_of(change->change);
    if (!parent) return std::unexpected(std::move(parent.error()));
    return create_from_commit(client, *parent, message, stop);
  }();
  if (!result) log_failure(result.error());
  return result;
}

// The name must be a full ref name, which `resolve_ref` checks before sending. Unlike a bookmark
// in `resolve_rev`, the ref needs no change ID here, because only its target commit is used as the
// parent.
std::expected<vcs_proto::Change, VcsError> create_from_ref(const VcsClient& client, std::string_view base_ref_name,
                                                           const std::optional<std::string>& message,
                                                           const std::stop_token& stop) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "create_from_ref", {"base_ref_name", std::string(base_ref_name)},
                               {"message", debug_form(message)}, {"repo_id", client.repo_id()});
  const auto entered = span.enter();
  auto result = [&]() -> std::expected<vcs_proto::Change, VcsError> {
    auto ref = resolve_ref(client, base_ref_name, stop);
    if (!ref) return std::unexpected(std::move(ref.error()));
    // The kind is tested before the target: a ref of another kind is FailedPrecondition whether or
    // not it has a target, and only a commit ref without one is Internal.
    if (ref->kind != vcs_proto::kRefKindCommit) {
      return std::unexpected(unexpected_server_state(grpc::StatusCode::FAILED_PRECONDITION, kNotACommitRef));
    }
    if (!ref->target_oid) return std::unexpected(unexpected_server_state(grpc::StatusCode::INTERNAL, kNoTargetOid));
    return create_from_commit(client, vcs_proto::CommitOid(*ref->target_oid), message, stop);
  }();
  if (!result) log_failure(result.error());
  return result;
}

// Does not go through `resolve_rev`, which would reject a bookmark that has no active change; such
// a bookmark is a usable base here.
std::expected<vcs_proto::Change, VcsError> create_from_rev(const VcsClient& client, const Rev& rev,
                                                           const std::optional<std::string>& message,
                                                           const std::stop_token& stop) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "create_from_rev", {"rev", rev.debug()},
                               {"message", debug_form(message)}, {"repo_id", client.repo_id()});
  const auto entered = span.enter();
  auto result = [&]() -> std::expected<vcs_proto::Change, VcsError> {
    if (const auto* bookmark = rev.get<Rev::Bookmark>()) {
      // Checked before the prefix is added, so that the error speaks of a bookmark name and not of
      // a ref name.
      if (auto checked = check_bookmark_name(bookmark->name); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
      return create_from_ref(client, bookmark_ref_name(bookmark->name), message, stop);
    }
    if (const auto* change = rev.get<Rev::Change>()) return create_from_change(client, change->id, message, stop);
    // What remains is the empty root, so the change is created on the all-zero commit with no
    // lookup first.
    return create_from_commit(client, ZERO_COMMIT_OID, message, stop);
  }();
  if (!result) log_failure(result.error());
  return result;
}

namespace {

// The bookmark as the AlreadyExists check confirms it, or none.
std::optional<vcs_proto::BookmarkInfo> confirm_existing_bookmark(const VcsClient& client, std::string_view name,
                                                                 const vcs_proto::CommitOid& target,
                                                                 std::chrono::steady_clock::time_point started,
                                                                 const std::stop_token& stop) {
  // The lookup's own error only means "not confirmed"; the caller returns AlreadyExists.
  auto ref = resolve_ref_with_retry(client, bookmark_ref_name(name), client.retry().with_remaining_budget(started), stop);
  // The order matters: each test guards the next, so `ref` and its target are read only once they
  // are known to be there. A bookmark that exists at another commit fails the last test and counts
  // as not confirmed.
  if (!ref || ref->kind != vcs_proto::kRefKindCommit || !ref->target_oid || *ref->target_oid != target.value()) {
    return std::nullopt;
  }
  // Rebuilt from the ref, since the failed create call returned no bookmark. Name and commit are
  // the requested ones, just shown to match; the sequence number and time come from the ref.
  vcs_proto::BookmarkInfo info;
  info.bookmark_name = std::string(name);
  info.commit_oid = target;
  info.update_seq = ref->update_seq;
  info.updated_at = ref->updated_at;
  return info;
}

}  // namespace

// Succeeds if the bookmark was created now or already points at `target`. An earlier attempt may
// have taken effect with its reply lost, in which case the retry meets its own bookmark. A
// bookmark that someone else put at the same commit is accepted as well. The value is empty when
// the service reports success without bookmark details.
std::expected<std::optional<vcs_proto::BookmarkInfo>, VcsError> create_bookmark(const VcsClient& client, std::string_view name,
                                                                                const vcs_proto::CommitOid& target,
                                                                                const std::stop_token& stop) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "create_bookmark", {"repo_id", client.repo_id()});
  const auto entered = span.enter();
  // Taken before the create call, so that the time it uses counts against the retry budget of the
  // confirming lookup.
  const auto started = std::chrono::steady_clock::now();
  auto result = [&]() -> std::expected<std::optional<vcs_proto::BookmarkInfo>, VcsError> {
    if (auto checked = check_bookmark_name(name); !checked) return std::unexpected(std::move(checked.error()));
    // An owned copy that serves both the request callback and the later lookup.
    const std::string bookmark(name);
    auto reply = call_unary<vcs_proto::CreateBookmarkResponse>(
        client, rpc::kCreateBookmark,
        [&] {
          vcs_proto::CreateBookmarkRequest request;
          request.repo_id = client.repo_id();
          request.bookmark_name = bookmark;
          request.target_commit_oid = target;
          return request;
        },
        stop);
    if (reply) {
      // Only a commit that is present and different is an error; a reply without a bookmark, or
      // with one that names no commit, is passed on as success.
      if (reply->bookmark && reply->bookmark->commit_oid && *reply->bookmark->commit_oid != target) {
        return std::unexpected(unexpected_server_state(grpc::StatusCode::INTERNAL, kOtherBookmarkCommit));
      }
      return std::move(reply->bookmark);
    }
    // The pointer is null for an error that carries no gRPC status, so it is tested before the
    // code is read. It may refer into the error held by `reply`, so that error is moved out only
    // after the last use.
    const GrpcStatus* status = reply.error().status();
    if (status == nullptr || status->code != grpc::StatusCode::ALREADY_EXISTS) {
      return std::unexpected(std::move(reply.error()));
    }
    if (auto existing = confirm_existing_bookmark(client, bookmark, target, started, stop)) {
      return std::optional<vcs_proto::BookmarkInfo>(std::move(*existing));
    }
    // Not confirmed, so the caller gets the original AlreadyExists error; whatever went wrong in
    // the lookup is dropped.
    return std::unexpected(std::move(reply.error()));
  }();
  if (!result) log_failure(result.error());
  return result;
}

}  // namespace orvix_dev::client::vcs
