#pragma once
// The write handle: the one way a mutation reaches a repository's active change. It holds the
// upgradable read guard of the repository's checkout-state lock, so one handle per repository
// exists at a time; plain readers keep going beside it.
//
//   auto handle = data.writeable(org, repo);              // waits for the previous handle
//   auto [h, change] = WriteHandle::ensure_change(std::move(*handle));
//   h.apply(change, base, op);                             // fresh idempotency key per call

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "orvix-dev/client/vcs/refs/resolve.h"
#include "orvix-dev/client/transport/channel/vcs_client.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/orvix_data/repo_state.h"
#include "orvixfs-core/orvix_data/write_base.h"
#include "vcs-proto/replies/history_replies.h"
#include "vcs-proto/requests/mutation_requests.h"
#include "platform/sync/service_call_free.h"

namespace orvixfs_core::orvix_data {

// A service change as the data layer keeps it.
struct ActiveChange {
  vcs_proto::ChangeId change_id{};
  std::uint64_t evolog_id = 0;
  vcs_proto::CommitOid commit_oid{};
  std::optional<vcs_proto::TreeOid> root_tree_oid;
  bool is_conflicted = false;

  // "change has no id"; "missing field in server response" without a commit. The commit is
  // current_commit's oid, else current_commit_oid; the root tree is current_commit's tree.
  [[nodiscard]] static std::expected<ActiveChange, DataError> from_change(const vcs_proto::Change& change);
};

// 32 lower-case hexadecimal digits of 16 bytes.
[[nodiscard]] std::string idempotency_key_from_bytes(std::span<const std::uint8_t, 16> bytes);

// A bookmark glob: `*` any run, `?` one character, everything else (the backslash too) itself;
// anchored at both ends. The engine's error text on failure.
[[nodiscard]] std::expected<std::unique_ptr<re2::RE2>, std::string> bookmark_glob_to_regex(std::string_view pattern);

// A failed ApplyOps, after the call's own retries, that the service may have applied all the
// same: no answer says either way. CANCELLED, UNKNOWN, DEADLINE_EXCEEDED, ABORTED, OUT_OF_RANGE,
// INTERNAL, UNAVAILABLE, DATA_LOSS: a transport failure (UNAVAILABLE), the call's own INTERNAL
// "Missing response message." and an undecodable reply (INTERNAL), a reply above the receive
// limit (OUT_OF_RANGE) come after the request may have reached the service. A stale write
// (ABORTED with the stale-write text) is the caller's to tell apart first. False for the
// refusals (INVALID_ARGUMENT, NOT_FOUND, ALREADY_EXISTS, PERMISSION_DENIED, RESOURCE_EXHAUSTED,
// FAILED_PRECONDITION, UNIMPLEMENTED, UNAUTHENTICATED), for PayloadTooLarge (nothing was sent)
// and for errors that are no service call's.
[[nodiscard]] bool outcome_unknown(const orvix_dev::client::VcsError& error);
[[nodiscard]] bool outcome_unknown(const DataError& error);

class WriteHandle {
 public:
  using Client = orvix_dev::client::VcsClient;

  // Waits for the upgradable read guard of `lock`.
  [[nodiscard]] static WriteHandle prepare(std::shared_ptr<Client> client, std::shared_ptr<CheckoutLock> lock)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

  // The active change, created on the checkout's commit when there is none (write guard held
  // across the creation). On failure the handle is gone and the lock released.
  [[nodiscard]] static std::expected<std::pair<WriteHandle, vcs_proto::ChangeId>, DataError> ensure_change(WriteHandle handle)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

  // Sends one operation to `change` with a fresh idempotency key: one apply_ops call, cut once,
  // whose own retries (DEADLINE_EXCEEDED, INTERNAL, UNAVAILABLE) resend the same messages with
  // the same key; nothing here sends it again. The reply's last_op_id, or the `Sdk` error holding
  // the last attempt's status (outcome_unknown sorts it). The base commit is the base's, else
  // the checkout's; a given base also sends its snapshot operation ID as the position the
  // operation was prepared at.
  [[nodiscard]] std::expected<std::uint64_t, DataError> apply(const vcs_proto::ChangeId& change,
                                                              const std::optional<WriteBase>& base, vcs_proto::ApplyOp op)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  // apply of a removal of `path`, no base.
  [[nodiscard]] std::expected<std::uint64_t, DataError> delete_path(const vcs_proto::ChangeId& change,
                                                                    std::span<const std::uint8_t> path)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

  // Moves the bookmarks matching any of `patterns` (none matches nothing) onto the commit of
  // `target`; with `expected_tips`, only those pointing at one of them. The count of selected
  // bookmarks not already there; no move call when it is 0.
  [[nodiscard]] std::expected<std::size_t, DataError> move_bookmarks(const std::vector<std::string>& patterns,
                                                                     const std::vector<vcs_proto::CommitOid>& expected_tips,
                                                                     const orvix_dev::client::vcs::Rev& target,
                                                                     bool allow_backwards)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

  struct Selection {
    std::vector<std::string> names;
    std::size_t to_move = 0;
  };
  // The listed refs whose short names match one of `patterns`, in listing order.
  [[nodiscard]] static std::expected<Selection, DataError> select_bookmarks(
      const std::vector<vcs_proto::RefInfo>& refs, const std::vector<std::unique_ptr<re2::RE2>>& patterns,
      const std::vector<vcs_proto::CommitOid>& expected_tips, const vcs_proto::CommitOid& destination);

  [[nodiscard]] const std::shared_ptr<Client>& client() const { return client_; }
  [[nodiscard]] bool has_guard() const { return guard_.has_value() || shared_.has_value(); }
  // Keeps only a plain read guard of the checkout: the next write handle of the repository can
  // be taken while this one applies; a checkout switch still waits for it. Not undone.
  void share();
  // The checkout as the handle sees it ("write guard missing" without guard).
  [[nodiscard]] std::expected<CheckoutState, DataError> checkout() const;

  // For the operations that upgrade: take the guard out, put the downgraded one back.
  [[nodiscard]] std::optional<CheckoutUpgradableGuard> take_guard() { return std::exchange(guard_, std::nullopt); }
  void put_guard(CheckoutUpgradableGuard guard) { guard_.emplace(std::move(guard)); }

 private:
  WriteHandle(std::shared_ptr<Client> client, CheckoutUpgradableGuard guard)
      : client_(std::move(client)), guard_(std::move(guard)) {}

  std::shared_ptr<Client> client_;
  std::optional<CheckoutUpgradableGuard> guard_;
  std::optional<CheckoutReadGuard> shared_;
};

}  // namespace orvixfs_core::orvix_data
