/*
 * Sends one request that moves a list of bookmarks to one commit and keeps only whether it
 * succeeded. Nothing is logged here, so reporting a failure is left to the caller.
 */
#include "orvix-dev/client/vcs/refs/batch_move_bookmarks.h"

#include "orvix-dev/client/vcs/call_support.h"
#include "vcs-proto/requests/requests.h"
#include "vcs-proto/replies/responses.h"

namespace orvix_dev::client::vcs {

std::expected<void, VcsError> batch_move_bookmarks(const VcsClient& client, const std::vector<std::string>& names,
                                                   const vcs_proto::CommitOid& target, bool allow_backwards,
                                                   const std::stop_token& stop) {
  auto reply = call_unary<vcs_proto::BatchMoveBookmarksResponse>(
      client, rpc::kBatchMoveBookmarks,
      [&] {
        vcs_proto::BatchMoveBookmarksRequest request;
        request.repo_id = client.repo_id();
        // An empty list or a repeated name is sent as it is, and every attempt sends the whole
        // list again.
        request.bookmark_names = names;
        request.target_commit_oid = target;
        request.allow_backwards = allow_backwards;
        return request;
      },
      stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace orvix_dev::client::vcs
