/*
 * Free helpers for the inode code: scratch paths and private directories, path splitting and
 * prefix stripping, access to the ephemeral tree, and the mapping of stored Git entries onto inode
 * kinds, permission bits and content objects. A scratch directory gets its name from
 * unique_temp_path, which joins the temp root, the caller's prefix, the process ID, a counter and
 * random hex digits. That atomic counter is the one piece of mutable state kept here between
 * calls. Expected failures come back as std::expected or an empty optional, so callers must test
 * the result before using it.
 */
#include "orvixfs-core/orvix_ll/utils.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_ll/inode/inode_attr.h"
#include "orvixfs-core/orvix_ll/sync/realtime_watcher.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

std::filesystem::path temp_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  // A relative TMPDIR is passed over, since a path built on it would change its meaning with the
  // working directory.
  if (tmpdir != nullptr && tmpdir[0] == '/') {
    return std::filesystem::path(tmpdir);
  }
  return std::filesystem::path("/tmp");
}

std::string random_hex(std::size_t count) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so each round
  // goes on from `filled`. The buffer caps a request at 16 bytes; a full read of 8 bytes gives 16
  // hex digits.
  while (filled < count && filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, std::min(count, bytes.size()) - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string out;
  for (std::size_t i = 0; i < filled; ++i) {
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

}  // namespace

std::filesystem::path unique_temp_path(std::string_view prefix) {
  // fetch_add hands out the old value, so two threads asking at once get different numbers even
  // with the same prefix and process ID.
  const std::uint64_t n = g_temp_counter.fetch_add(1);
  return temp_root() / fmt::format("{}-{}-{}-{}", prefix, getpid(), n, random_hex(8));
}

std::expected<void, Fault> create_private_dir(const std::filesystem::path& path) {
  // mkdir never follows a symbolic link at its last component and fails with EEXIST for any
  // existing entry, so a directory planted by someone else is never taken over.
  if (::mkdir(path.c_str(), 0700) != 0) {
    return std::unexpected(Fault::system_errno(errno));
  }
  return {};
}

std::expected<std::filesystem::path, Fault> make_scratch_dir(std::string_view prefix) {
  // A name taken meanwhile (EEXIST) is retried with a fresh random part a few times.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    auto path = unique_temp_path(prefix);
    if (::mkdir(path.c_str(), 0700) == 0) {
      return path;
    }
    // errno is saved before a later call can overwrite it. EEXIST alone is retried; another error,
    // or EEXIST on the eighth attempt, is returned, which bounds the loop.
    const int error = errno;
    if (error != EEXIST || attempt >= kAttempts) {
      return std::unexpected(Fault::system_errno(error));
    }
  }
}

// Both parts are views into the caller's buffer and must not outlive it. "a/b/c" gives ("a/b",
// "c"), "/a" gives ("", "a") and "a/" gives ("a", "").
std::pair<std::string_view, std::string_view> split_parent_name(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return {std::string_view(), path};
  }
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::optional<std::string> strip_layout_prefix(const std::optional<std::string_view>& base,
                                               const std::optional<std::string_view>& path) {
  const std::string_view b = base.value_or("/");
  const std::string_view p = path.value_or("/");
  if (!p.starts_with(b)) {
    return std::nullopt;
  }
  // Whole components only: the prefix ends at a "/" or at the end of the path.
  if (!b.ends_with('/') && p.size() > b.size() && p[b.size()] != '/') {
    return std::nullopt;
  }
  // With base "/a" and path "/a/b" the cut leaves "/b" and the loop makes it "b". Equal paths give
  // an empty string, which is a match and not the same as nullopt.
  std::string_view rest = p.substr(b.size());
  while (rest.starts_with('/')) {
    rest.remove_prefix(1);
  }
  return std::string(rest);
}

InodeBacking symlink_backing(std::string_view target) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(target.data());
  return backing::Tracked{BlobObject{vcs_proto::git_blob_oid(std::span(data, target.size()))}};
}

bool mount_matches(std::shared_ptr<const MountRecord> mount, std::string_view org, std::string_view repo) {
  return mount != nullptr && mount->org == org && mount->repo == repo;
}

std::vector<std::pair<std::string, std::shared_ptr<EphemeralNode>>> ephemeral_children_or_empty(
    std::shared_ptr<EphemeralNode> node) {
  std::vector<std::pair<std::string, std::shared_ptr<EphemeralNode>>> out;
  if (node == nullptr) {
    return out;
  }
  for (auto& entry : node->list_children()) {
    out.emplace_back(std::move(entry.name), std::move(entry.node));
  }
  return out;
}

std::expected<std::shared_ptr<EphemeralNode>, LlError> ensure_ephemeral_dirs(EphemeralHeap& heap, std::uint64_t addr,
                                                                             std::string_view org, std::string_view repo,
                                                                             std::string_view dir_path) {
  auto dir = heap.ensure_dirs(org, repo, dir_path);
  if (!dir) {
    // A component that is no directory: nothing could reach what would be made below it.
    ORVIX_ERROR("orvixfs_core::orvix_ll::structure", "failed to add ephemeral parent dir", {"e", dir.error().debug_form()});
    // Whatever ensure_dirs reports, the caller sees NotDirectory; the heap's own error text goes
    // to the log line alone.
    return std::unexpected(LlError(LlError::NotDirectory{addr}));
  }
  return std::move(*dir);
}

std::string UnsupportedGitMode::display() const { return fmt::format("unsupported Git mode value {}", value); }

std::string UnsupportedGitMode::debug_form() const { return fmt::format("UnsupportedGitMode({})", value); }

std::expected<vcs_proto::EntryKind, UnsupportedGitMode> stored_entry_kind(std::uint32_t mode) {
  if (auto kind = vcs_proto::entry_kind_from_git_mode(mode)) {
    return *kind;
  }
  return std::unexpected(UnsupportedGitMode{mode});
}

std::uint16_t permission_bits(const vcs_proto::EntryKind& kind) {
  using Variant = vcs_proto::EntryKind::Variant;
  switch (kind.variant()) {
    case Variant::Tree:
    case Variant::GitSubmodule: return MODE_DIRECTORY;
    case Variant::Symlink: return MODE_SYMLINK;
    case Variant::File: break;
  }
  // Files alone get here, and among them just the executable flag makes a difference.
  return kind.file_mode() == vcs_proto::FileMode::Executable ? MODE_EXECUTABLE : MODE_REGULAR;
}

InodeKind inode_kind_of(const vcs_proto::TreeItem& item) {
  switch (item.item_class) {
    case vcs_proto::TreeItemClass::Tree: return InodeKind::Directory;
    case vcs_proto::TreeItemClass::Symlink: return InodeKind::Symlink;
    case vcs_proto::TreeItemClass::File:
    case vcs_proto::TreeItemClass::GitSubmodule: break;
  }
  return InodeKind::File;
}

RepoObject repo_object_of(const vcs_proto::TreeItem& item) {
  if (const auto* tree = std::get_if<vcs_proto::TreeOid>(&item.oid)) return TreeObject{*tree};
  if (const auto* blob = std::get_if<vcs_proto::BlobOid>(&item.oid)) return BlobObject{*blob};
  // The ID here is a commit's, that of a submodule. Its value is carried over into a BlobOid, so
  // callers have trees and blobs to handle and no third case.
  return BlobObject{vcs_proto::BlobOid(std::get<vcs_proto::CommitOid>(item.oid).value())};
}

}  // namespace orvixfs_core::orvix_ll
