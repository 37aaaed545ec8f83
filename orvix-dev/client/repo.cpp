/*
 * Wraps the REST lookup and the gRPC open in a debug span each and reports a failure as one event
 * inside it. The lookup runs its attempts through the REST retry loop here, while the open passes
 * straight to vcs::open_repo and hands its result back as it came.
 */
#include "orvix-dev/client/repo.h"

#include "orvix-dev/client/transport/retry/retry.h"
#include "platform/debug_form.h"
#include "platform/tracing.h"

namespace orvix_dev::client::repo {

namespace {

constexpr std::string_view kTarget = "orvix_dev::client::repo";

}  // namespace

std::expected<rest_model::Repo200ResponseRepo, RestError> get(const RepoClient& client, const RetryConfig& retry,
                                                              std::string_view org, std::string_view repo, std::stop_token stop) {
  using orvix::platform::tracing::Level;
  auto span = ORVIX_SPAN(Level::Debug, kTarget, "get", {"org", std::string(org)}, {"repo", std::string(repo)});
  auto entered = span.enter();
  auto result = retry::retry_transient_rest(
      retry,
      [&]() -> std::expected<rest_model::Repo200ResponseRepo, RestError> {
        auto attempt = client.get_repo(org, repo, stop);
        if (!attempt) {
          return std::unexpected(RestError::from_general_error(std::move(attempt.error())));
        }
        // Mapping happens inside the attempt so that a status such as 503 reaches the retry loop
        // as an error; mapped afterwards, it would look like a finished lookup.
        return map_rest_status(std::move(*attempt));
      },
      stop);
  // Logged once, after the loop has given up or met a lasting error.
  if (!result) ORVIX_DEBUG(kTarget, "", {"error", result.error().debug()});
  return result;
}

std::expected<vcs::OpenedRepo, VcsError> open(const SdkClient& sdk, std::string_view org, std::string_view repo,
                                              const std::optional<RevisionSelector>& revision, const std::stop_token& stop) {
  using orvix::platform::tracing::Level;
  auto span = ORVIX_SPAN(Level::Debug, kTarget, "open", {"revision", orvix::platform::debug_form(revision)},
                         {"org", std::string(org)}, {"repo", std::string(repo)});
  auto entered = span.enter();
  auto result = vcs::open_repo(sdk, org, std::string(repo), revision, stop);
  if (!result) ORVIX_DEBUG(kTarget, "", {"error", result.error().debug()});
  return result;
}

}  // namespace orvix_dev::client::repo
