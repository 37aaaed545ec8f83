#pragma once
// Branching: new changes of a repository. A change made on a revision, only created or checked
// out; the branch of a repository opened for it (the repository opened when needed, the change
// made and checked out, the bookmark made on it when named).
//
// Every operation runs under the repository's transition; the checkout's write guard is taken
// through the checkout's write handle and handed out with a checked-out change.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvix-dev/client/vcs/refs/resolve.h"
#include "orvixfs-core/orvix_data/checkout/checkouts.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/orvix_data/history/history_reads.h"
#include "orvixfs-core/orvix_data/registry/repo_registry.h"
#include "orvixfs-core/orvix_data/repo_state.h"
#include "orvixfs-core/orvix_data/write_handle.h"
#include "vcs-proto/ids/object_oid.h"
#include "platform/sync/service_call_free.h"

namespace orvixfs_core::orvix_data {

// A change made from a revision: only created, or checked out with the write guard still held.
struct CreatedChange {
  ActiveChange change;
};
struct CheckedOutChange {
  std::shared_ptr<orvix_dev::client::VcsClient> client;
  CheckoutWriteGuard guard;  // released when the outcome is dropped
  CheckoutState checkout;
  vcs_proto::TreeOid root_tree_oid;
};
using NewChangeOutcome = std::variant<CreatedChange, CheckedOutChange>;

class Branching {
 public:
  using Rev = orvix_dev::client::vcs::Rev;
  using VcsClient = orvix_dev::client::VcsClient;

  Branching(RepoRegistry& registry, const HistoryReads& history, Checkouts& checkouts)
      : registry_(registry), history_(history), checkouts_(checkouts) {}

  // A change on `rev` of an opened repository, under its checkout's write guard; checked out
  // (adopted) when `check_out`.
  [[nodiscard]] std::expected<NewChangeOutcome, DataError> create_change_from_rev(
      const CheckoutTransitionGuard& guard, std::string_view org, std::string_view repo, const Rev& rev,
      const std::optional<std::string>& description, bool check_out) ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // Opens the repository when needed, creates a change on `rev`, the bookmark on it when given,
  // and checks the change out. ReadOnly for a read-only repository.
  [[nodiscard]] std::expected<CheckedOutChange, DataError> new_change_from_rev(const CheckoutTransitionGuard& guard,
                                                                               std::string_view org, std::string_view repo,
                                                                               const Rev& rev,
                                                                               const std::optional<std::string>& description,
                                                                               const std::optional<std::string>& bookmark)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // Checks a created change out: its record (GetChange) into the checkout under `guard`, its
  // conflicts into the registry, its operation position into the client.
  [[nodiscard]] std::expected<CheckedOutChange, DataError> adopt_created_change(std::string_view org, std::string_view repo,
                                                                                const ActiveChange& created,
                                                                                std::shared_ptr<VcsClient> client,
                                                                                CheckoutWriteGuard guard)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

 private:
  // A change created on `rev` under the repository's checkout write guard, which the caller
  // keeps until it adopts the change (or drops it).
  struct CreatedUnderGuard {
    ActiveChange change;
    std::shared_ptr<VcsClient> client;
    CheckoutWriteGuard write;
  };
  [[nodiscard]] std::expected<CreatedUnderGuard, DataError> create_under_write_guard(
      std::string_view org, std::string_view repo, const Rev& rev, const std::optional<std::string>& description)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The branch of a repository that has its state: the change made and checked out under the
  // state's write guard, the bookmark (when named) made on it.
  [[nodiscard]] std::expected<CheckedOutChange, DataError> branch_with_state(std::string_view org, std::string_view repo,
                                                                             const Rev& rev,
                                                                             const std::optional<std::string>& description,
                                                                             const std::optional<std::string>& bookmark)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<CheckedOutChange, DataError> branch_without_state(std::string_view org, std::string_view repo,
                                                                                const Rev& rev,
                                                                                const std::optional<std::string>& description,
                                                                                const std::optional<std::string>& bookmark)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

  RepoRegistry& registry_;
  const HistoryReads& history_;
  Checkouts& checkouts_;
};

}  // namespace orvixfs_core::orvix_data
