/*
 * Answers questions about paths by taking a repository's state from the registry and calling the
 * service with that state's client. The stat and the single look-up read the checkout's commit
 * first and pin their request to it, so one reply describes one commit. Results have two layers:
 * the outer expected carries failures, and an empty optional inside it says that there is no
 * usable answer. The class keeps nothing but the registry reference, which must outlive it.
 */
#include "orvixfs-core/orvix_data/reads/path_queries.h"

#include "orvix-dev/client/vcs/reads/reads.h"
#include "orvix-dev/client/vcs/reads/resolve_path.h"
#include "orvix-dev/client/vcs/writes/xattrs.h"
#include "orvixfs-core/orvix_data/data_support.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_data {

namespace vcs = orvix_dev::client::vcs;
namespace tracing = orvix::platform::tracing;
using data_support::in_repo;
using data_support::kTarget;
using data_support::sdk_grpc_code;

std::expected<std::optional<StatAnswer>, DataError> PathQueries::batch_stat(std::string_view org, std::string_view repo,
                                                                            std::vector<std::string> paths) {
  const auto span =
      ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::batch_stat", {"org", std::string(org)}, {"repo", std::string(repo)});
  const auto entered = span.enter();
  auto state = registry_.state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  // Copied out as a value, because it must survive the service call unchanged to be compared with
  // the checkout afterwards.
  const CheckoutState before = *(*state)->checkout->read();
  auto reply = vcs::batch_stat(*(*state)->client, vcs_proto::ViewSpec::for_commit(before.commit_oid), paths);
  // A failed call is reported before the checkout is compared, so an error wins even if the
  // checkout moved meanwhile.
  if (!reply) {
    return std::unexpected(DataError::sdk(std::move(reply.error()), "batch_stat", std::string(org) + "/" + std::string(repo)));
  }
  auto now = (*state)->checkout->read();
  // All three IDs must match: the same commit with a newer evolog_id, for instance, already counts
  // as a move, and the reply is dropped because it may describe the old checkout.
  if (now->change_id != before.change_id || now->evolog_id != before.evolog_id || now->commit_oid != before.commit_oid) {
    return std::optional<StatAnswer>{};
  }
  StatAnswer answer;
  answer.reserve(reply->size());
  for (auto& result : *reply) {
    // One unusable result voids the whole batch, so a caller never takes a partial list for a
    // complete one.
    if (!result.result) return std::optional<StatAnswer>{};
    // A missing path is a real answer: it stays in the list with an empty item, distinct from the
    // empty optional that voids the batch.
    if (std::holds_alternative<vcs_proto::NotFound>(*result.result)) {
      answer.emplace_back(std::move(result.path), std::nullopt);
      continue;
    }
    auto item = vcs_proto::tree_entry_from_proto(std::get<vcs_proto::TreeEntry>(std::move(*result.result)));
    // A submodule is treated like an entry that fails to convert, since the view does not show
    // either.
    if (!item || item->item_class == vcs_proto::TreeItemClass::GitSubmodule) return std::optional<StatAnswer>{};
    answer.emplace_back(std::move(result.path), std::move(*item));
  }
  return std::optional<StatAnswer>{std::move(answer)};
}

std::expected<std::optional<vcs_proto::TreeItem>, DataError> PathQueries::resolve_path(std::string_view org,
                                                                                       std::string_view repo,
                                                                                       std::string_view path) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::resolve_path", {"org", std::string(org)},
                               {"repo", std::string(repo)}, {"path", std::string(path)});
  const auto entered = span.enter();
  auto state = registry_.state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  const vcs_proto::CommitOid commit = (*state)->checkout->read()->commit_oid;
  auto reply = vcs::resolve_path(*(*state)->client, vcs_proto::ViewSpec::for_commit(commit), path);
  if (!reply) {
    // Wrapped first because sdk_grpc_code reads the code from a DataError; only NOT_FOUND turns
    // into an empty answer, and other codes remain errors.
    DataError failed = DataError::sdk(std::move(reply.error()), "resolve_path", std::string(path) + in_repo(org, repo));
    if (sdk_grpc_code(failed) == grpc::StatusCode::NOT_FOUND) return std::optional<vcs_proto::TreeItem>{};
    return std::unexpected(std::move(failed));
  }
  if (!reply->entry) return std::optional<vcs_proto::TreeItem>{};
  auto item = vcs_proto::tree_entry_from_proto(std::move(*reply->entry));
  if (!item || item->item_class == vcs_proto::TreeItemClass::GitSubmodule) return std::optional<vcs_proto::TreeItem>{};
  return std::optional<vcs_proto::TreeItem>{std::move(*item)};
}

std::expected<XattrResult, DataError> PathQueries::get_xattrs(std::string_view org, std::string_view repo,
                                                              std::string_view path) {
  const auto span = ORVIX_SPAN(tracing::Level::Debug, kTarget, "OrvixData::get_xattrs", {"org", std::string(org)},
                               {"repo", std::string(repo)}, {"path", std::string(path)});
  const auto entered = span.enter();
  auto state = registry_.state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  // XattrResult is itself an expected, so a service failure comes back as a successful outer value
  // holding a VcsError. The outer error is used only when the registry has no state, and callers
  // must test both layers.
  return vcs::get_xattrs(*(*state)->client, path);
}

}  // namespace orvixfs_core::orvix_data
