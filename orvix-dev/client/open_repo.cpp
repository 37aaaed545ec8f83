/*
 * Opens a repository in two steps: a first VcsClient with an empty repository ID sends the
 * request, and a second one is built with the ID from the reply. The revision is checked and
 * converted before the first client exists, so a refused one costs no call. The reply is then
 * checked before the caller gets both it and the scoped client.
 */
#include "orvix-dev/client/open_repo.h"

#include <variant>

#include "orvix-dev/client/vcs/call_support.h"
#include "orvix-dev/client/vcs/reads/reads.h"
#include "vcs-proto/requests/requests.h"

namespace orvix_dev::client::vcs {

std::expected<OpenedRepo, VcsError> open_repo(const SdkClient& sdk, std::string_view org, std::string repo_name,
                                              const std::optional<Rev>& revision, const std::stop_token& stop) {
  using Request = vcs_proto::OpenRepoRequest;
  // Stays empty when no revision was given, and the request then carries none.
  std::optional<std::variant<Request::Bookmark, Request::ChangeIdText>> revision_member;
  if (revision) {
    if (revision->get<Rev::EmptyRoot>() != nullptr) {
      return std::unexpected(status_error(grpc::StatusCode::INVALID_ARGUMENT, kEmptyRootNotOpenable));
    }
    if (const auto* bookmark = revision->get<Rev::Bookmark>()) {
      // The bare name is sent; an empty one names no ref and is the service's to answer.
      if (auto checked = check_bookmark_name(bookmark->name); !checked && !bookmark->name.empty()) {
        return std::unexpected(std::move(checked.error()));
      }
      revision_member = Request::Bookmark{bookmark->name};
    } else if (const auto* change = revision->get<Rev::Change>()) {
      revision_member = Request::ChangeIdText{change->id.to_reverse_hex()};
    }
  }

  auto opening = std::make_unique<VcsClient>(sdk.channel(), sdk.access_token(), std::string(), sdk.retry());
  const std::string org_name(org);
  auto reply = call_unary<vcs_proto::OpenRepoResponse>(
      *opening, rpc::kOpenRepo,
      [&] {
        // Copies its captures and moves nothing out, so running it again for a retry yields the
        // same full request.
        Request request;
        request.org = org_name;
        request.repo = Request::RepoName{repo_name};
        request.revision = revision_member;
        return request;
      },
      stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->repo_id.empty()) return std::unexpected(unexpected_server_state(grpc::StatusCode::INTERNAL, kEmptyRepoId));
  // Compared only when a change was asked for and the reply names one: a reply without a change ID
  // passes, and so does whatever a bookmark resolved to.
  if (const auto* asked = revision ? revision->get<Rev::Change>() : nullptr;
      asked != nullptr && reply->change && reply->change->id && *reply->change->id != asked->id) {
    return std::unexpected(unexpected_server_state(grpc::StatusCode::INTERNAL, kOtherChange));
  }
  // The opening client is scoped to nothing; the one handed out carries the reply's ID.
  auto client = std::make_unique<VcsClient>(sdk.channel(), sdk.access_token(), reply->repo_id, sdk.retry());
  return OpenedRepo{std::move(client), std::move(*reply)};
}

}  // namespace orvix_dev::client::vcs
