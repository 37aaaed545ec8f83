#pragma once
// Checkouts: what the data layer does to an opened repository's checkout. It hands out the write
// handle, switches the checkout to another revision, reads it and moves it along its change's
// evolution log.
//
// The checkout-state lock is taken after the repository's transition lock: plain reads, one
// upgradable read (the write handle), write (a switch, an advance).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/vcs/refs/resolve.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/orvix_data/history/history_reads.h"
#include "orvixfs-core/orvix_data/registry/repo_registry.h"
#include "orvixfs-core/orvix_data/repo_state.h"
#include "orvixfs-core/orvix_data/write_handle.h"
#include "vcs-proto/ids/change_id.h"
#include "vcs-proto/ids/object_oid.h"
#include "platform/sync/service_call_free.h"

namespace orvixfs_core::orvix_data {

// A checkout switched by edit_change, with the checkout's write lock still held: readers of the
// checkout wait until the caller has brought the local view over and drops the record.
struct SwitchRecord {
  std::shared_ptr<RepoState> state;
  vcs_proto::ChangeId change_id;
  CheckoutState checkout;
  vcs_proto::TreeOid root_tree_oid;
  CheckoutWriteGuard guard;
};

struct CheckoutRecord {
  vcs_proto::ChangeId change_id;
  std::uint64_t evolog_id = 0;
  vcs_proto::CommitOid commit_oid;
  bool operator==(const CheckoutRecord&) const = default;
};

class Checkouts {
 public:
  using Rev = orvix_dev::client::vcs::Rev;
  using VcsClient = orvix_dev::client::VcsClient;

  Checkouts(RepoRegistry& registry, const HistoryReads& history) : registry_(registry), history_(history) {}

  // The write handle of org/repo (waits for the previous one). ReadOnly for a read-only name
  // and, failing closed, for a state whose client's ID is marked read-only.
  [[nodiscard]] std::expected<WriteHandle, DataError> writeable(std::string_view org, std::string_view repo)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // Switches the checkout to `rev`: the service is asked first, then the checkout is written
  // under its write lock, which the record keeps. A failure changes nothing.
  [[nodiscard]] std::expected<SwitchRecord, DataError> edit_change(const CheckoutTransitionGuard& guard, std::string_view org,
                                                                   std::string_view repo, const Rev& rev)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<CheckoutRecord, DataError> refresh_change(std::string_view org, std::string_view repo);
  // refresh_change, with the repository's ID (none while its name has none) from the same
  // look-up of the name.
  [[nodiscard]] std::expected<std::pair<CheckoutRecord, std::optional<std::string>>, DataError> checkout_and_id(
      std::string_view org, std::string_view repo) const;
  // The client and a copy of the checkout, under the read lock; no service call.
  [[nodiscard]] std::expected<std::pair<std::shared_ptr<VcsClient>, CheckoutState>, DataError> snapshot_active_change(
      std::string_view org, std::string_view repo);
  // An evolution-log entry of the checkout's change: a later position is stored, and a new
  // commit with it (true). Another change, or a position not past the stored one, changes
  // nothing (false).
  [[nodiscard]] std::expected<bool, DataError> advance_active_change(std::string_view org, std::string_view repo,
                                                                     const vcs_proto::ChangeId& change, std::uint64_t evolog_id,
                                                                     const vcs_proto::CommitOid& commit);

 private:
  RepoRegistry& registry_;
  const HistoryReads& history_;
};

}  // namespace orvixfs_core::orvix_data
