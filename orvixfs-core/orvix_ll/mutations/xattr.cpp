// Path metadata: the service's extended attributes of an inode's repository path. Nothing is
// cached; every call checks that the inode still stands where it was resolved, and is admitted at
// the publication gate for its path (a publication step, or an acknowledgement of the path since
// admission, refuses it). No lock of the gate is held across the service call: a read checks the
// inode's place again afterwards, a write goes out under an apply hold of its path, which a
// removal or rename of the path and a publication step wait for.
#include <cerrno>

#include "orvix-dev/client/vcs/writes/xattrs.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"

namespace orvixfs_core::orvix_ll {

namespace {

constexpr int kENODATA = 61;

// The inode's shared state while its entry and the state are attached.
std::expected<std::shared_ptr<InodeShared>, LlError> lookup_entry(const OrvixLL& ll, std::uint64_t ino) {
  auto record = ll.inode_ops().inode_snapshot(ino);
  if (!record || record->detached || record->shared == nullptr ||
      record->shared->detach_mark.load(std::memory_order_acquire) != DETACH_MARK_LIVE) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  return record->shared;
}

// The same inode (same state record), still attached. A re-created inode counts as gone.
std::expected<void, LlError> check_inode(const OrvixLL& ll, std::uint64_t ino, const std::shared_ptr<InodeShared>& shared) {
  auto record = ll.inode_ops().inode_snapshot(ino);
  if (!record || record->detached || record->shared != shared ||
      shared->detach_mark.load(std::memory_order_acquire) != DETACH_MARK_LIVE) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  return {};
}

LlError service_failure(const orvix_dev::client::VcsError& error) {
  return LlError(LlError::Posix{vcs_error_errno(error).value_or(kENODATA)});
}

// A write's failure: E2BIG for a refusal that is no gRPC status (the request's size limits).
LlError write_failure(const orvix_dev::client::VcsError& error) {
  if (error.status() == nullptr) {
    return LlError(LlError::Posix{E2BIG});
  }
  return LlError(LlError::Posix{vcs_error_errno(error).value_or(kENODATA)});
}

}  // namespace

// The xattr calls' steps that read the inode's repository location.
struct NamespaceOps::XattrSteps {
  static std::expected<void, LlError> confirm_location(const OrvixLL& ll, std::uint64_t ino,
                                                       const std::shared_ptr<InodeShared>& shared, const RepoLocation& expected) {
    if (auto same = check_inode(ll, ino, shared); !same) {
      return same;
    }
    auto now = ll.inode_ops().resolve_repo_location(ino);
    if (!now || now->org != expected.org || now->repo != expected.repo || now->path != expected.path) {
      return std::unexpected(LlError(LlError::Stale{ino}));
    }
    return {};
  }

  // Steps shared by writes and clears: the binding, the write handle, under the gate's lock and the
  // inode's lock the checks and an apply hold of the path; then, with only the hold and a shared
  // guard of the checkout, `call` with the client and the path.
  template <class T, class Call>
  static std::expected<T, LlError> xattr_write(OrvixLL& ll, std::uint64_t ino, Call&& call) {
    auto shared = lookup_entry(ll, ino);
    if (!shared) {
      return std::unexpected(std::move(shared.error()));
    }
    auto org = ll.inode_ops().inode_org(ino);
    auto repo = ll.inode_ops().inode_repo(ino);
    if (!org || !repo) {
      return std::unexpected(LlError(LlError::Posix{EOPNOTSUPP}));
    }
    if (ll.data() == nullptr) {
      return std::unexpected(LlError::not_initialized("data layer"));
    }
    auto gate = ll.gates().gate(*org, *repo);
    // No wait for a running step: the call is refused while one runs.
    const std::uint64_t token = gate->epoch();
    auto handle = ll.data()->writeable(*org, *repo);
    if (!handle) {
      return std::unexpected(LlError(std::move(handle.error())));
    }
    std::string path;
    std::optional<PublicationGate::ApplyHold> hold;
    {
      auto state = gate->lock_state();
      auto inode_lock = (*shared)->open_lock.lock();
      if (auto same = check_inode(ll, ino, *shared); !same) {
        return std::unexpected(std::move(same.error()));
      }
      auto location = ll.inode_ops().resolve_repo_location(ino);
      if (!location) {
        return std::unexpected(std::move(location.error()));
      }
      // Only a publication step, or what touched this path since admission, conflicts.
      if (location->org != *org || location->repo != *repo || !gate->admits(token, {location->path})) {
        return std::unexpected(LlError(LlError::Stale{ino}));
      }
      path = location->path;
      if (!gate->fenced_at_or_above(path)) {
        hold.emplace(gate->hold_apply(path));
      }
    }
    if (!hold) {
      // A removal or rename of the path was sent meanwhile: once it has landed the inode is
      // asked again where it stands.
      { [[maybe_unused]] auto released = std::move(*handle); }
      gate->wait_unfenced(path);
      return xattr_write<T>(ll, ino, std::forward<Call>(call));
    }
    handle->share();
    return call(*handle->client(), path);
  }
};

std::expected<std::unordered_map<std::string, std::vector<std::uint8_t>>, LlError> NamespaceOps::get_xattrs(std::uint64_t ino) {
  auto shared = lookup_entry(core_, ino);
  if (!shared) {
    return std::unexpected(std::move(shared.error()));
  }
  std::unordered_map<std::string, std::vector<std::uint8_t>> out;
  auto location = core_.inode_ops().repo_relative_path(ino);
  if (!location) {
    if (auto same = check_inode(core_, ino, *shared); !same) {
      return std::unexpected(std::move(same.error()));
    }
  } else {
    if (auto confirmed = XattrSteps::confirm_location(core_, ino, *shared, *location); !confirmed) {
      return std::unexpected(std::move(confirmed.error()));
    }
    if (parts_.data == nullptr) {
      return std::unexpected(LlError::not_initialized("data layer"));
    }
    auto gate = parts_.gates.gate(location->org, location->repo);
    std::expected<orvix_data::XattrResult, orvix_data::DataError> read =
        std::unexpected(orvix_data::DataError::internal("metadata read did not run"));
    {
      // No wait for a running step: the call is refused while one runs.
      const std::uint64_t token = gate->epoch();
      auto state = gate->lock_state_shared();
      if (!gate->admits(token, {location->path})) {
        return std::unexpected(LlError(LlError::Stale{ino}));
      }
      if (auto confirmed = XattrSteps::confirm_location(core_, ino, *shared, *location); !confirmed) {
        return std::unexpected(std::move(confirmed.error()));
      }
    }
    read = parts_.data->get_xattrs(location->org, location->repo, location->path);
    {
      // The answer stands for this inode only while it still stands at that path.
      auto state = gate->lock_state_shared();
      if (auto confirmed = XattrSteps::confirm_location(core_, ino, *shared, *location); !confirmed) {
        return std::unexpected(std::move(confirmed.error()));
      }
    }
    if (!read) {
      return std::unexpected(LlError(std::move(read.error())));
    }
    if (!*read) {
      return std::unexpected(service_failure(read->error()));
    }
    for (auto& [key, value] : **read) {
      out.insert_or_assign(key, std::vector<std::uint8_t>(value.begin(), value.end()));
    }
  }
  auto org = core_.inode_ops().inode_org(ino);
  auto repo = core_.inode_ops().inode_repo(ino);
  if (org && repo) {
    out.insert_or_assign("org", std::vector<std::uint8_t>(org->begin(), org->end()));
    out.insert_or_assign("repo", std::vector<std::uint8_t>(repo->begin(), repo->end()));
  }
  return out;
}

std::expected<std::vector<std::string>, LlError> NamespaceOps::set_xattrs(std::uint64_t ino, std::vector<XattrUpdate> updates) {
  for (const auto& update : updates) {
    if (update.name == "org" || update.name == "repo") {
      return std::unexpected(LlError(LlError::Posix{EPERM}));
    }
  }
  return XattrSteps::xattr_write<std::vector<std::string>>(
      core_, ino,
      [&](const orvix_dev::client::VcsClient& client,
          const std::string& path) -> std::expected<std::vector<std::string>, LlError> {
        std::vector<orvix_dev::client::vcs::XattrWrite> entries;
        entries.reserve(updates.size());
        for (auto& update : updates) {
          orvix_dev::client::vcs::XattrWrite entry;
          entry.key = std::move(update.name);
          if (update.value) {
            entry.value = vcs_proto::Bytes(update.value->begin(), update.value->end());
          }
          entries.push_back(std::move(entry));
        }
        auto removed = orvix_dev::client::vcs::set_xattrs(client, path, std::move(entries));
        if (!removed) {
          return std::unexpected(write_failure(removed.error()));
        }
        return std::move(*removed);
      });
}

std::expected<bool, LlError> NamespaceOps::clear_xattrs(std::uint64_t ino) {
  return XattrSteps::xattr_write<bool>(
      core_, ino, [&](const orvix_dev::client::VcsClient& client, const std::string& path) -> std::expected<bool, LlError> {
        auto cleared = orvix_dev::client::vcs::clear_xattrs(client, path);
        if (!cleared) {
          return std::unexpected(write_failure(cleared.error()));
        }
        return *cleared;
      });
}

}  // namespace orvixfs_core::orvix_ll
