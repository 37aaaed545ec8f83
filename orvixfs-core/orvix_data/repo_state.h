#pragma once
// The per-repository state of the data layer: the repository's service client and its checkout
// behind the checkout-state lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "platform/sync/rw_lock.h"
#include "vcs-proto/ids/change_id.h"
#include "vcs-proto/ids/object_oid.h"

namespace orvixfs_core::orvix_data {

// What a checkout shows. The record (change ID, evolution-log ID, commit) is kept also when no
// change is active: a read-only repository switched to a change keeps the change's record.
struct CheckoutState {
  bool active = false;  // the record's change is the one writes go to
  vcs_proto::ChangeId change_id{};
  std::uint64_t evolog_id = 0;
  vcs_proto::CommitOid commit_oid{};

  [[nodiscard]] std::optional<std::pair<vcs_proto::ChangeId, std::uint64_t>> active_change() const {
    if (!active) return std::nullopt;
    return std::pair{change_id, evolog_id};
  }
  friend bool operator==(const CheckoutState&, const CheckoutState&) = default;
};

// Plain readers, one upgradable reader (the write handle) and one writer.
using CheckoutLock = orvix::platform::RwLock<CheckoutState>;
using CheckoutReadGuard = CheckoutLock::ReadGuard;
using CheckoutWriteGuard = CheckoutLock::WriteGuard;
using CheckoutUpgradableGuard = CheckoutLock::UpgradableReadGuard;

// The two shared parts of an opened repository. The client is never replaced while the state
// exists; the checkout changes in place under its lock. Default-constructed parts are empty
// (below the data layer only the state's identity is used).
class RepoState {
 public:
  RepoState() = default;
  RepoState(std::shared_ptr<orvix_dev::client::VcsClient> client, std::shared_ptr<CheckoutLock> checkout, std::string org = {},
            std::string repo = {})
      : client(std::move(client)), checkout(std::move(checkout)), org(std::move(org)), repo(std::move(repo)) {}
  virtual ~RepoState() = default;

  std::shared_ptr<orvix_dev::client::VcsClient> client;
  std::shared_ptr<CheckoutLock> checkout;
  // The name the state was opened under, for the spans and error texts of reads through it.
  std::string org;
  std::string repo;
};

}  // namespace orvixfs_core::orvix_data
