#pragma once
// The repository open call: OpenRepo by organisation and repository name, optionally at a
// revision, on a fresh VcsClient that gets the reply's repository ID. Retried on
// DeadlineExceeded, Aborted, Internal and Unavailable.

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "orvix-dev/client/sdk_client.h"
#include "orvix-dev/client/vcs/refs/resolve.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "platform/tasks/this_task.h"
#include "vcs-proto/replies/responses.h"
#include "platform/sync/service_call_free.h"

namespace orvix_dev::client::vcs {

struct OpenedRepo {
  std::unique_ptr<VcsClient> client;  // scoped to the reply's repo_id
  vcs_proto::OpenRepoResponse reply;  // change, conflicts and repo_name as decoded
};

// Errors (all `Grpc`): InvalidArgument "EmptyRoot is a local bootstrap revision" for the empty
// root and InvalidArgument for a bookmark name that could name another ref (an empty name is
// sent as it is), both before anything is sent; the service's final status (NotFound for a
// bookmark it does not know); Internal "OpenRepo returned an empty repo_id (unexpected server
// state)" and, at a change, Internal "server returned another change than the one asked for
// (unexpected server state)" when the reply's change is another, neither retried.
[[nodiscard]] std::expected<OpenedRepo, VcsError> open_repo(
    const SdkClient& sdk, std::string_view org, std::string repo_name, const std::optional<Rev>& revision,
    const std::stop_token& stop = orvix::platform::this_task::stop_token()) ORVIX_EXCLUDES(orvix::platform::service_call_free);

inline constexpr std::string_view kEmptyRootNotOpenable = "EmptyRoot is a local bootstrap revision";
inline constexpr std::string_view kEmptyRepoId = "OpenRepo returned an empty repo_id (unexpected server state)";

}  // namespace orvix_dev::client::vcs
