#pragma once
// HistoryReads: the data layer's reads of a repository's history from the service: a change with
// its root tree and conflicts, a commit's tree, the checkout's root tree, the change list and the
// bookmarks. They change no local state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/vcs/refs/resolve.h"
#include "orvixfs-core/orvix_data/cache/read_through.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/orvix_data/registry/repo_registry.h"
#include "orvixfs-core/orvix_data/write_handle.h"
#include "vcs-proto/ids/change_id.h"
#include "vcs-proto/ids/object_oid.h"
#include "vcs-proto/replies/history_replies.h"
#include "platform/sync/service_call_free.h"

namespace orvixfs_core::orvix_data {

// `EMPTY_TREE_OID`: Git's empty tree, the root of a checkout at the empty root, whose commit is
// `ZERO_COMMIT_OID`.
using cache::EMPTY_TREE_OID;
using orvix_dev::client::vcs::ZERO_COMMIT_OID;

struct ChangeRead {
  ActiveChange change;
  vcs_proto::TreeOid root_tree_oid;
  std::uint64_t compacted_through_op_id = 0;
  std::vector<vcs_proto::ConflictInfo> conflicts;
};

class HistoryReads {
 public:
  using VcsClient = orvix_dev::client::VcsClient;

  explicit HistoryReads(const RepoRegistry& registry) : registry_(registry) {}

  // GetChange, and GetCommit for its tree when the change names none.
  [[nodiscard]] std::expected<ChangeRead, DataError> get_change(const VcsClient& client, std::string_view org,
                                                                std::string_view repo, const vcs_proto::ChangeId& id) const
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The commit's root tree; the zero commit's is the empty tree, answered without a call.
  [[nodiscard]] std::expected<vcs_proto::TreeOid, DataError> get_commit(const VcsClient& client, std::string_view org,
                                                                        std::string_view repo,
                                                                        const vcs_proto::CommitOid& commit) const
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The root tree of the repository's checked-out commit.
  [[nodiscard]] std::expected<vcs_proto::TreeOid, DataError> resolve_root_tree(std::string_view org, std::string_view repo) const
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // (reverse-hex change ID, commit hex) of at most `take` changes from `from`, in the service's
  // order.
  [[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, DataError> list_changes(
      std::string_view org, std::string_view repo, const vcs_proto::CommitOid& from, std::size_t take) const
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The bookmark names, without "refs/heads/".
  [[nodiscard]] std::expected<std::vector<std::string>, DataError> list_bookmarks(std::string_view org,
                                                                                  std::string_view repo) const
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

 private:
  const RepoRegistry& registry_;
};

}  // namespace orvixfs_core::orvix_data
