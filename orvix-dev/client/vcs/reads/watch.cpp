/*
 * Builds the requests for two watch streams and hands each, framed, to a WatchStream that opens it
 * on construction.
 */
#include "orvix-dev/client/vcs/reads/watch.h"

#include <utility>

#include "orvix-dev/client/transport/call/rpc.h"
#include "vcs-proto/requests/read_requests.h"

namespace orvix_dev::client::vcs {

WatchStream<vcs_proto::EvoLogEvent> watch_evolog(const VcsClient& client, const vcs_proto::ChangeId& change_id,
                                                 std::uint64_t resume, std::stop_token stop) {
  vcs_proto::WatchEvoLogRequest request;
  request.repo_id = client.repo_id();
  request.change_id = change_id;
  // A caller that has handled position 41 passes 41, not 42.
  request.unnamed_3 = resume;
  return WatchStream<vcs_proto::EvoLogEvent>(client, rpc::kWatchEvoLog, detail::to_frame(request), std::move(stop));
}

WatchStream<vcs_proto::OpEvent> watch_change_ops(const VcsClient& client, const vcs_proto::ChangeId& change_id,
                                                 std::uint64_t resume, std::stop_token stop) {
  vcs_proto::WatchChangeOpsRequest request;
  request.repo_id = client.repo_id();
  request.change_id = change_id;
  request.unnamed_3 = resume;
  // The item type selects the decoder and must match the RPC constant; the compiler does not check
  // that pairing.
  return WatchStream<vcs_proto::OpEvent>(client, rpc::kWatchChangeOps, detail::to_frame(request), std::move(stop));
}

}  // namespace orvix_dev::client::vcs
