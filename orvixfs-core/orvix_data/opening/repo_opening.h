#pragma once
// RepoOpening: how the data layer opens a repository for a mount. It resolves a layout's
// repository to its ID, opens a repository at a revision (its state created once per ID, under
// the transition), makes the state of an empty-root checkout without asking OpenRepo, and opens a
// repository on a branch made for it.
//
// The requested name and the reply's name are both aliases of the ID, so a read-only mark on
// the ID holds whatever name the service answers with.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orvix-dev/client/vcs/refs/resolve.h"
#include "orvixfs-core/orvix_data/checkout/branching.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/orvix_data/history/history_reads.h"
#include "orvixfs-core/orvix_data/registry/repo_registry.h"
#include "vcs-proto/ids/object_oid.h"
#include "platform/sync/service_call_free.h"

namespace orvixfs_core::orvix_data {

struct OpenedRepo {
  std::string repo_id;
  vcs_proto::TreeOid root_tree_oid;
  bool already_open = false;
};

struct BranchSpec {
  orvix_dev::client::vcs::Rev parent;
  std::optional<std::string> bookmark;
  std::optional<std::string> describe;
};

struct LayoutRepository {
  std::string requested_name;
  std::string repo_id;
  std::string org;
  std::optional<std::string> reply_name;
};

class RepoOpening {
 public:
  using Rev = orvix_dev::client::vcs::Rev;

  RepoOpening(RepoRegistry& registry, const HistoryReads& history, Branching& branching)
      : registry_(registry), history_(history), branching_(branching) {}

  // The repository's ID by OpenRepo, with its names registered; no state is made.
  [[nodiscard]] std::expected<LayoutRepository, DataError> resolve_layout_repository(std::string_view org, std::string_view repo,
                                                                                     const std::optional<Rev>& rev)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The repository's state at `rev` (OpenRepo), or the one it has. Without a revision a
  // NOT_FOUND is RepoNotFound.
  [[nodiscard]] std::expected<OpenedRepo, DataError> open_repo(const CheckoutTransitionGuard& guard, std::string_view org,
                                                               std::string_view repo, const std::optional<Rev>& rev)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // The state of a checkout at `rev` made from the repository record (no OpenRepo; commit all
  // zero for the empty root), or the one it has.
  [[nodiscard]] std::expected<vcs_proto::TreeOid, DataError> ensure_repo_state(const CheckoutTransitionGuard& guard,
                                                                               std::string_view org, std::string_view repo,
                                                                               const Rev& rev)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // Opens the spec's bookmark when it exists, else branches the repository from the spec's
  // parent (with the bookmark made on the new change).
  [[nodiscard]] std::expected<OpenedRepo, DataError> open_repo_branched(const CheckoutTransitionGuard& guard,
                                                                        std::string_view org, std::string_view repo,
                                                                        const BranchSpec& spec)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

 private:
  [[nodiscard]] std::expected<OpenedRepo, DataError> opened_already(std::string_view org, std::string_view repo,
                                                                    std::string_view missing_alias_text);
  [[nodiscard]] std::expected<OpenedRepo, DataError> open_with_service(std::string_view org, std::string_view repo,
                                                                       const std::optional<Rev>& rev, std::string_view op);

  RepoRegistry& registry_;
  const HistoryReads& history_;
  Branching& branching_;
};

}  // namespace orvixfs_core::orvix_data
