/*
 * Carries changes from the data layer to the service while holding the repository's checkout lock.
 * A handle starts with the upgradable guard; ensure_change lends it out for an upgrade, records a
 * newly created change in the checkout, and puts the downgraded guard back. apply needs a guard of
 * either kind and reads its default base commit through it, and delete_path goes through apply.
 * Bookmark moves use only the client: they resolve the target, compile the globs, list the branch
 * refs, select among them and send one batch. Failures come back as DataError values, and
 * outcome_unknown sorts those that leave the service's state in doubt.
 */
#include "orvixfs-core/orvix_data/write_handle.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "orvix-dev/client/vcs/writes/apply_ops.h"
#include "orvix-dev/client/vcs/refs/batch_move_bookmarks.h"
#include "orvix-dev/client/vcs/writes/create.h"
#include "orvix-dev/client/vcs/refs/ref_pager.h"

namespace orvixfs_core::orvix_data {

namespace vcs = orvix_dev::client::vcs;

namespace {

// Used both to list refs and to shorten their names, so globs are matched against "main", not
// "refs/heads/main".
constexpr std::string_view kHeadsPrefix = "refs/heads/";

// 16 bytes from the kernel's random source, or its error text.
std::expected<std::array<std::uint8_t, 16>, std::string> random_16() {
  std::array<std::uint8_t, 16> out{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop continues at the first unfilled
  // byte; a call interrupted by a signal is simply repeated.
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

// A null status means the error carries no service status, so nothing is in doubt. The listed
// codes count as definite refusals; a code added to neither group falls into the default and is
// treated as unknown, the cautious answer.
bool outcome_unknown(const orvix_dev::client::GrpcStatus* status) {
  if (status == nullptr) return false;
  switch (status->code) {
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::UNAUTHENTICATED: return false;
    // OK never fails a call; every other code says nothing of what the service did.
    default: return status->code != grpc::StatusCode::OK;
  }
}

}  // namespace

bool outcome_unknown(const orvix_dev::client::VcsError& error) { return outcome_unknown(error.status()); }

bool outcome_unknown(const DataError& error) { return outcome_unknown(error.vcs_status()); }

std::expected<ActiveChange, DataError> ActiveChange::from_change(const vcs_proto::Change& change) {
  if (!change.id) return std::unexpected(DataError::internal("change has no id"));
  ActiveChange out;
  out.change_id = *change.id;
  // The embedded commit wins over the bare ID. An embedded commit without an oid still falls
  // through to current_commit_oid.
  if (change.current_commit && change.current_commit->oid) {
    out.commit_oid = *change.current_commit->oid;
  } else if (change.current_commit_oid) {
    out.commit_oid = *change.current_commit_oid;
  } else {
    return std::unexpected(DataError::internal("missing field in server response"));
  }
  // Stays empty when the reply names the commit by ID alone, so callers have to handle a change
  // without a root tree.
  if (change.current_commit) out.root_tree_oid = change.current_commit->tree_oid;
  out.evolog_id = change.evolog_id;
  out.is_conflicted = change.is_conflicted;
  return out;
}

std::string idempotency_key_from_bytes(std::span<const std::uint8_t, 16> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  key.reserve(32);
  for (const std::uint8_t b : bytes) {
    // High half first: byte 0xa7 gives "a7" and 0x05 gives "05", so 16 bytes fill exactly the 32
    // reserved characters.
    key.push_back(kDigits[b >> 4]);
    key.push_back(kDigits[b & 0xf]);
  }
  return key;
}

std::expected<std::unique_ptr<re2::RE2>, std::string> bookmark_glob_to_regex(std::string_view pattern) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$#&-~";
  std::string escaped;
  escaped.reserve(pattern.size() * 2);
  // Escaping everything first means that afterwards a wildcard can be recognised as a backslash
  // pair, while a literal dot is already protected. "v1.?" becomes "v1\.\?" here and "v1\.." after
  // the replacements.
  for (const char c : pattern) {
    if (kSpecial.find(c) != std::string_view::npos) escaped.push_back('\\');
    escaped.push_back(c);
  }
  // Left to right without overlap: backslash-star to ".*", then backslash-question to ".".
  auto replace_all = [](const std::string& in, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
      if (in.compare(i, from.size(), from) == 0) {
        out.append(to);
        i += from.size();
      } else {
        out.push_back(in[i++]);
      }
    }
    return out;
  };
  escaped = replace_all(replace_all(escaped, "\\*", ".*"), "\\?", ".");
  // A backslash of the pattern stays literal and never protects a following wildcard.
  re2::RE2::Options options;
  // The error text is returned to the caller, so RE2 need not log it as well.
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>("\\A" + escaped + "\\z", options);
  if (!re->ok()) return std::unexpected(re->error());
  return re;
}

WriteHandle WriteHandle::prepare(std::shared_ptr<Client> client, std::shared_ptr<CheckoutLock> lock) {
  auto guard = CheckoutLock::upgradable_read_owned(std::move(lock));
  // Without a stop token the wait cannot be cancelled.
  return WriteHandle(std::move(client), std::move(*guard));
}

std::expected<CheckoutState, DataError> WriteHandle::checkout() const {
  // After share() the upgradable guard is gone and only shared_ can answer. Either way the caller
  // gets a copy, which does not follow later changes of the checkout.
  if (shared_) return **shared_;
  if (!guard_) return std::unexpected(DataError::internal("write guard missing"));
  return **guard_;
}

void WriteHandle::share() {
  // guard_ is emptied before the downgrade, so a second call does nothing. From then on take_guard
  // yields nothing and ensure_change fails with "guard missing".
  if (guard_) shared_.emplace(std::move(*std::exchange(guard_, std::nullopt)).downgrade());
}

std::expected<std::pair<WriteHandle, vcs_proto::ChangeId>, DataError> WriteHandle::ensure_change(WriteHandle handle) {
  auto guard = handle.take_guard();
  if (!guard) return std::unexpected(DataError::internal("guard missing"));
  if (auto active = (*guard)->active_change()) {
    // The guard was taken out for a possible upgrade; without putting it back the returned handle
    // could neither apply nor read the checkout.
    handle.put_guard(std::move(*guard));
    return std::pair{std::move(handle), active->first};
  }
  // Upgrading instead of releasing and locking again keeps the check above valid: no other writer
  // can activate a change in between. From here an early return destroys both the write guard and
  // the handle, leaving the checkout record as it was.
  CheckoutWriteGuard write = std::move(*guard).upgrade();
  const vcs_proto::CommitOid base = write->commit_oid;
  auto created = vcs::create_from_commit(*handle.client_, base, std::nullopt);
  if (!created) {
    return std::unexpected(DataError::sdk(std::move(created.error()), "create_from_commit", base.to_hex()));
  }
  auto change = ActiveChange::from_change(*created);
  if (!change) return std::unexpected(std::move(change.error()));
  // Runs only once the reply has proved usable. If it reports position 7, the last seen and
  // snapshot positions become 7, and the applied position restarts at 0.
  handle.client_->set_last_seen_op_id(created->compacted_through_op_id);
  handle.client_->set_snapshot_op_id(created->compacted_through_op_id);
  handle.client_->set_last_applied_op_id(0);
  // The four fields change under one write guard, so a reader sees either the old record or the
  // new one, never a mixture.
  write->active = true;
  write->change_id = change->change_id;
  write->evolog_id = change->evolog_id;
  write->commit_oid = change->commit_oid;
  // Downgrading to the upgradable guard lets plain readers in again while still keeping out the
  // next write handle.
  handle.put_guard(std::move(write).downgrade_to_upgradable());
  return std::pair{std::move(handle), change->change_id};
}

std::expected<std::uint64_t, DataError> WriteHandle::apply(const vcs_proto::ChangeId& change,
                                                           const std::optional<WriteBase>& base, vcs_proto::ApplyOp op) {
  if (!guard_ && !shared_) return std::unexpected(DataError::internal("write guard missing"));
  // The check above guarantees that one of the two guards can be dereferenced here. An explicit
  // base takes precedence over the checkout's commit.
  const vcs_proto::CommitOid base_commit = base ? base->commit_id : shared_ ? (*shared_)->commit_oid : (*guard_)->commit_oid;
  // Drawn anew for each call, so two calls with equal operations are still distinct requests. If
  // no random bytes can be had, the call fails before anything is sent.
  auto bytes = random_16();
  if (!bytes) return std::unexpected(DataError::internal("apply idempotency key: " + bytes.error()));
  std::vector<vcs_proto::ApplyOp> ops;
  ops.push_back(std::move(op));
  auto reply = vcs::apply_ops(*client_, std::move(ops), change, idempotency_key_from_bytes(*bytes), true, base_commit);
  if (!reply) return std::unexpected(DataError::sdk(std::move(reply.error()), "apply_ops", change.to_reverse_hex()));
  return reply->last_op_id;
}

std::expected<std::uint64_t, DataError> WriteHandle::delete_path(const vcs_proto::ChangeId& change,
                                                                 std::span<const std::uint8_t> path) {
  vcs_proto::RemoveOp remove;
  remove.path.assign(path.begin(), path.end());
  remove.unnamed_2 = false;
  vcs_proto::ApplyOp op;
  op.kind = std::move(remove);
  // With no base given, apply falls back to the commit the checkout shows at this moment.
  return apply(change, std::nullopt, std::move(op));
}

std::expected<WriteHandle::Selection, DataError> WriteHandle::select_bookmarks(
    const std::vector<vcs_proto::RefInfo>& refs, const std::vector<std::unique_ptr<re2::RE2>>& patterns,
    const std::vector<vcs_proto::CommitOid>& expected_tips, const vcs_proto::CommitOid& destination) {
  Selection out;
  for (const auto& ref : refs) {
    std::string_view name = ref.ref_name;
    if (name.size() >= kHeadsPrefix.size() && name.starts_with(kHeadsPrefix)) name.remove_prefix(kHeadsPrefix.size());
    // An empty pattern list selects nothing: it must never stand for every bookmark.
    bool matched = false;
    for (const auto& re : patterns) {
      if (re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *re)) {
        matched = true;
        break;
      }
    }
    // Tested before the target, so a ref without a target fails the selection only if a pattern
    // matches it.
    if (!matched) continue;
    if (!ref.target_oid) return std::unexpected(DataError::internal("bookmark '" + std::string(name) + "' has no target"));
    const vcs_proto::CommitOid target(*ref.target_oid);
    // An empty list of expected tips means no restriction, unlike an empty pattern list. Otherwise
    // a bookmark that points elsewhere is passed over silently, not reported as an error.
    if (!expected_tips.empty() && std::find(expected_tips.begin(), expected_tips.end(), target) == expected_tips.end()) {
      continue;
    }
    // Bookmarks already at the destination are kept in names but not counted: three matches with
    // one already there give three names and a count of 2.
    if (target != destination) ++out.to_move;
    out.names.emplace_back(name);
  }
  return out;
}

std::expected<std::size_t, DataError> WriteHandle::move_bookmarks(const std::vector<std::string>& patterns,
                                                                  const std::vector<vcs_proto::CommitOid>& expected_tips,
                                                                  const vcs::Rev& target, bool allow_backwards) {
  // Resolved before the patterns are looked at, so a bad target is an error even when the pattern
  // list is empty.
  auto resolved = vcs::resolve_rev(*client_, target);
  if (!resolved) return std::unexpected(DataError::sdk(std::move(resolved.error()), "resolve_rev", target.debug()));
  std::vector<std::unique_ptr<re2::RE2>> compiled;
  compiled.reserve(patterns.size());
  // Every pattern has to compile before refs are listed; one invalid glob fails the whole call
  // with nothing moved.
  for (const auto& pattern : patterns) {
    auto re = bookmark_glob_to_regex(pattern);
    if (!re) return std::unexpected(DataError::internal("invalid bookmark pattern: " + re.error()));
    compiled.push_back(std::move(*re));
  }
  if (compiled.empty()) return std::size_t{0};
  auto refs = vcs::new_paged_request(*client_, std::string(kHeadsPrefix)).collect();
  if (!refs) return std::unexpected(DataError::sdk(std::move(refs.error()), "list_refs", std::string(kHeadsPrefix)));
  auto selection = select_bookmarks(*refs, compiled, expected_tips, resolved->commit_oid);
  if (!selection) return std::unexpected(std::move(selection.error()));
  if (selection->to_move == 0) return std::size_t{0};
  // Sends all selected names, including those already at the destination, in a single call.
  auto moved = vcs::batch_move_bookmarks(*client_, selection->names, resolved->commit_oid, allow_backwards);
  if (!moved) {
    return std::unexpected(
        DataError::sdk(std::move(moved.error()), "batch_move_bookmarks", std::to_string(selection->to_move) + " bookmarks"));
  }
  // The count comes from the listing taken before the move, not from the reply to it.
  return selection->to_move;
}

}  // namespace orvixfs_core::orvix_data
