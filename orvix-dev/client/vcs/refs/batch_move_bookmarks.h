#pragma once
// BatchMoveBookmarks: moves the named bookmarks onto one commit in one unary call, retried on
// DeadlineExceeded, Internal and Unavailable. No span of its own; the reply is decoded and
// dropped.

#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "platform/tasks/this_task.h"
#include "vcs-proto/ids/object_oid.h"
#include "platform/sync/service_call_free.h"

namespace orvix_dev::client::vcs {

// `names` are short bookmark names (without "refs/heads/"), sent in the order given.
[[nodiscard]] std::expected<void, VcsError> batch_move_bookmarks(
    const VcsClient& client, const std::vector<std::string>& names, const vcs_proto::CommitOid& target, bool allow_backwards,
    const std::stop_token& stop = orvix::platform::this_task::stop_token()) ORVIX_EXCLUDES(orvix::platform::service_call_free);

}  // namespace orvix_dev::client::vcs
