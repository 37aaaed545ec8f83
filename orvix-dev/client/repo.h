#pragma once
// The repository operations of the service client (target orvix_dev::client::repo).
//
// get: looks a repository up by organisation and name over REST, under the REST retry loop:
// 408, 429, 502, 503, 504, connection failures and time-outs are retried within the
// RetryConfig's budget (one WARN event per retry); the error returned is the last attempt's.
// Runs in the DEBUG span "get" (fields org, repo); a failure emits one DEBUG event whose only
// field `error` is the RestError's debug form. A stop request ends the lookup with the error
// of the attempt it interrupted.
//
// open: opens a repository by organisation and name over gRPC OpenRepo, optionally at a
// revision, with OpenRepo's own retry loop (Aborted counts as transient there). Runs in the
// DEBUG span "open" (fields revision, org, repo); a failure emits one DEBUG event whose only
// field `error` is the VcsError's debug form, and returns that error unchanged.

#include <concepts>
#include <expected>
#include <stop_token>
#include <string_view>

#include "orvix-dev/client/rest/repo_client.h"
#include "orvix-dev/client/errors/rest_error.h"
#include "orvix-dev/client/transport/retry/retry_config.h"
#include "orvix-dev/client/errors/revision_selector.h"
#include "orvix-dev/client/sdk_client.h"
#include "orvix-dev/client/open_repo.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "orvix-dev/rest_model/repo200_response_repo.h"

namespace orvix_dev::client::repo {

[[nodiscard]] std::expected<rest_model::Repo200ResponseRepo, RestError> get(const RepoClient& client, const RetryConfig& retry,
                                                                            std::string_view org, std::string_view repo,
                                                                            std::stop_token stop = {});

// The same with the service client's RepoClient and RetryConfig (an SdkClient).
template <class Client>
requires requires(const Client& c) {
  { c.repo_client() } -> std::convertible_to<const RepoClient&>;
  { c.retry() } -> std::convertible_to<const RetryConfig&>;
}
[[nodiscard]] std::expected<rest_model::Repo200ResponseRepo, RestError> get(const Client& sdk, std::string_view org,
                                                                            std::string_view repo, std::stop_token stop = {}) {
  return get(sdk.repo_client(), sdk.retry(), org, repo, std::move(stop));
}

[[nodiscard]] std::expected<vcs::OpenedRepo, VcsError> open(
    const SdkClient& sdk, std::string_view org, std::string_view repo, const std::optional<RevisionSelector>& revision,
    const std::stop_token& stop = orvix::platform::this_task::stop_token());

}  // namespace orvix_dev::client::repo
