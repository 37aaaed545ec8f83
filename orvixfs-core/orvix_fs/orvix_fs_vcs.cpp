// Repository operations: the core's, with its errors as the path layer's.
#include <utility>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"

namespace orvixfs_core::orvix_fs {
namespace {

// Turns a core result into a path layer result: an error is wrapped in FsError and a value is
// moved out unchanged. It takes an rvalue because it empties the result, so the calls below pass
// the core's answer to it directly.
template <class T>
std::expected<T, FsError> lifted(std::expected<T, orvix_ll::LlError>&& result) {
  if (!result) {
    return std::unexpected(FsError(std::move(result.error())));
  }
  // A void result has no value to move, so the branch must be chosen at compile time; the other
  // return would not compile for void.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

// The pair comes back in the order the core gives it.
std::expected<std::pair<OrvixFs::ChangeId, OrvixFs::ChangeId>, FsError> OrvixFs::checkpoint(
    std::string_view org, std::string_view repo, const std::optional<std::string>& message) {
  return lifted(ll_->vcs_ops().checkpoint(org, repo, message));
}

std::expected<OrvixFs::ChangeId, FsError> OrvixFs::new_change(std::string_view org, std::string_view repo,
                                                              const orvix_ll::Revision& rev,
                                                              const std::optional<std::string>& message) {
  return lifted(ll_->vcs_ops().new_change_from_rev(org, repo, rev, message));
}

std::expected<OrvixFs::ChangeId, FsError> OrvixFs::edit_change(std::string_view org, std::string_view repo,
                                                               const orvix_ll::Revision& rev) {
  return lifted(ll_->vcs_ops().edit_change(org, repo, rev));
}

std::expected<std::pair<OrvixFs::ChangeId, vcs_proto::CommitOid>, FsError> OrvixFs::current_change(std::string_view org,
                                                                                                   std::string_view repo) {
  return lifted(ll_->vcs_ops().current_change(org, repo));
}

std::expected<std::vector<orvix_ll::ChangeListEntry>, FsError> OrvixFs::list_changes(std::string_view org, std::string_view repo,
                                                                                     std::uint64_t limit) {
  return lifted(ll_->vcs_ops().list_changes(org, repo, limit));
}

std::expected<std::vector<std::string>, FsError> OrvixFs::list_bookmarks(std::string_view org, std::string_view repo) {
  return lifted(ll_->vcs_ops().list_bookmarks(org, repo));
}

std::expected<void, FsError> OrvixFs::create_bookmark(std::string_view org, std::string_view repo, std::string_view bookmark) {
  // The bookmark is placed on the repository's current revision, which takes two core calls. If
  // the revision cannot be read, the function returns before the second call and no bookmark is
  // made.
  auto rev = ll_->vcs_ops().current_rev(org, repo);
  if (!rev) {
    return std::unexpected(FsError(std::move(rev.error())));
  }
  // `rev` was only read here, so it is passed on as the target while `lifted` handles the outcome
  // of the creation alone.
  return lifted(ll_->vcs_ops().create_bookmark(org, repo, bookmark, *rev));
}

// Unlike create_bookmark, the caller names the revision. Whether a move counts as backwards is
// decided by the core; the flag is only passed through.
std::expected<void, FsError> OrvixFs::move_bookmark(std::string_view org, std::string_view repo, std::string_view bookmark,
                                                    const orvix_ll::Revision& rev, bool allow_backwards) {
  return lifted(ll_->vcs_ops().move_bookmark(org, repo, bookmark, rev, allow_backwards));
}

// There is no error to convert here, so the core's receiver is returned as it is, without
// `lifted`.
orvix::platform::broadcast::Receiver<orvix_ll::Invalidation> OrvixFs::watch_changes() const {
  return ll_->realtime_ops().watch_changes();
}

}  // namespace orvixfs_core::orvix_fs
