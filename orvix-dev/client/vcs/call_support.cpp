/*
 * Reports a failed call as one debug event and makes the errors that the client raises itself.
 */
#include "orvix-dev/client/vcs/call_support.h"

#include "platform/tracing.h"

namespace orvix_dev::client::vcs {

namespace tracing = orvix::platform::tracing;

void log_failure(const VcsError& error, std::source_location location) {
  // Tested first so that a disabled level never pays for building the error's debug text.
  if (!tracing::enabled(tracing::Level::Debug)) return;
  tracing::emit(tracing::Level::Debug, kTarget, "", tracing::Fields{{"error", error.debug()}}, tracing::Parent::current(),
                location);
}

VcsError unexpected_server_state(grpc::StatusCode code, std::string_view message) { return status_error(code, message); }

}  // namespace orvix_dev::client::vcs
