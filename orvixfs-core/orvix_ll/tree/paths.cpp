// Repository locations of inodes (the parent walk), the repository of an inode, repository
// times, directory timestamps and the ignore files of a parent directory.
#include <algorithm>
#include <cerrno>
#include <limits>
#include <fmt/format.h>

#include "orvixfs-core/orvix_ll/paths.h"

#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {

// Turns inode numbers into repository locations and loads the ignore rules that decide on names in
// a directory. walk_to_repo_root climbs the parent links to a mount node, and
// resolve_repo_location makes from it the location that the other path queries use.
// ensure_parent_ignores climbs in the same way, while ensure_dir_ignores fetches a directory's
// listing and probe_dir_ignores lays the local ignore files over it before the data layer reads
// the rules. When an ignore file changes, forget_ignore_rules drops the cached rules and the kept
// records, so that later decisions load them again.
constexpr const char* kPathsTarget = "orvixfs_core::orvix_ll::paths";
constexpr const char* kStructureTarget = "orvixfs_core::orvix_ll::structure";
using orvix::platform::tracing::Level;

// Accepts "" for the repository root and "a/b", but not "/a", "a/" or "a//b". An empty name
// between two others in a parent chain shows up as the doubled slash.
bool valid_repo_path(std::string_view path) {
  return path.empty() || (!path.starts_with('/') && !path.ends_with('/') && path.find("//") == std::string_view::npos);
}

}  // namespace

std::string join_path(std::string_view parent, std::string_view name) {
  // An empty parent is the repository root: "" and "a" give "a", not "/a", which valid_repo_path
  // would refuse.
  if (parent.empty()) {
    return std::string(name);
  }
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent).append("/").append(name);
  return out;
}

// "a/b/c" gives "a/b" and "c"; "c" alone gives "" and "c". Both parts are views into `path` and
// must not outlive its characters.
std::pair<std::string_view, std::string_view> split_parent_name(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return {std::string_view(), path};
  }
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// A missing base or path counts as "/". With base "/mnt", the path "/mnt/a/b" gives "a/b" and
// "/mnt" gives "", while "/mntx" gives nothing because the match ends inside a component.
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
  std::string_view rest = p.substr(b.size());
  // A base without a trailing slash leaves one at the front of the rest: "/mnt/a" minus "/mnt" is
  // "/a", and the result has to be relative.
  while (rest.starts_with('/')) {
    rest.remove_prefix(1);
  }
  return std::string(rest);
}

bool mount_matches(std::shared_ptr<const MountRecord> mount, std::string_view org, std::string_view repo) {
  return mount != nullptr && mount->org == org && mount->repo == repo;
}

// Collects names from the inode upwards until it meets a mount node. The levels are read in
// separate accesses, so the chain is not frozen against moves made during the walk.
std::expected<std::pair<std::string, std::shared_ptr<const MountRecord>>, LlError> InodeOps::walk_to_repo_root(
    std::uint64_t addr) const {
  std::vector<std::string> names;
  std::uint64_t current = addr;
  for (std::uint32_t level = 1;; ++level) {
    // The mount test comes before the record is read, so a mount endpoint itself resolves to the
    // path "" and its own name is never added. The shared pointer is copied out to keep the mount
    // record alive after the layout access.
    auto mount = parts_.layout.with_node(current, [](const LayoutNode* node) -> std::shared_ptr<const MountRecord> {
      const auto* m = node ? node->as_mount() : nullptr;
      return m ? m->mount : nullptr;
    });
    if (mount != nullptr) {
      std::string path;
      // The names were gathered from the inode upwards, so they are joined backwards: "c", "b"
      // becomes "b/c".
      for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (it != names.rbegin()) {
          path += '/';
        }
        path += *it;
      }
      if (!valid_repo_path(path)) {
        return std::unexpected(LlError::internal_owned(fmt::format("Invalid repo path input \"{}\"", path)));
      }
      return std::pair{std::move(path), std::move(mount)};
    }
    // Name and parent are copied in one table access, so that they describe the same position even
    // if the inode moves right afterwards.
    struct Link {
      std::string name;
      std::optional<std::uint64_t> parent;
    };
    auto link = parts_.inodes.with(current, [](const InodeRecord* record) -> std::optional<Link> {
      if (record == nullptr) {
        return std::nullopt;
      }
      return Link{record->name, record->attr.parent};
    });
    if (!link) {
      return std::unexpected(LlError::internal("itable lookup failed on active inode"));
    }
    // An inode under no mount climbs until a record has no parent and fails here. Callers for
    // which that is no error must ask first, as repo_relative_path does with inode_repo.
    if (!link->parent) {
      return std::unexpected(LlError::internal("walk-up reached None parent on repo-interior inode"));
    }
    names.push_back(std::move(link->name));
    current = *link->parent;
    // Ends the walk if the links form a loop. The test follows the push, so with a limit of 3 an
    // inode two names below its mount resolves, and one three names below fails.
    if (level >= MAX_PARENT_WALK_DEPTH) {
      ORVIX_ERROR(kPathsTarget, "parent chain exceeded MAX_PARENT_WALK_DEPTH", {"addr", addr});
      return std::unexpected(
          LlError::internal_owned(fmt::format("parent chain exceeded MAX_PARENT_WALK_DEPTH for inode {}", addr)));
    }
  }
}

std::expected<RepoLocation, LlError> InodeOps::resolve_repo_location(std::uint64_t addr) const {
  auto span = ORVIX_SPAN(Level::Debug, kPathsTarget, "OrvixLL::resolve_repo_location", {"addr", addr});
  auto entered = span.enter();
  auto walked = walk_to_repo_root(addr);
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  const auto& mount = *walked->second;
  // Org and repo are copied because the mount record is shared and constant; only the path belongs
  // to this walk and can be moved out.
  return RepoLocation{mount.org, mount.repo, std::move(walked->first)};
}

std::expected<std::string, LlError> InodeOps::inode_repo_path(std::uint64_t addr) const {
  auto location = resolve_repo_location(addr);
  if (!location) {
    return std::unexpected(std::move(location.error()));
  }
  return std::move(location->path);
}

std::optional<RepoLocation> InodeOps::repo_relative_path(std::uint64_t addr) const {
  // Detached inodes and inodes without a mount are sorted out before the walk, so these expected
  // cases return nothing without a log line.
  const bool live = parts_.inodes.with(addr, [](const InodeRecord* record) { return record != nullptr && !record->detached; });
  if (!live || !inode_repo(addr)) {
    return std::nullopt;
  }
  auto location = resolve_repo_location(addr);
  if (!location) {
    ORVIX_DEBUG(kStructureTarget, "repo_relative_path: failed to resolve", {"addr", addr}, {"e", location.error().debug()});
    return std::nullopt;
  }
  return std::move(*location);
}

// Does the whole parent walk although the path is then dropped, so it fails wherever the walk
// fails. inode_org and inode_repo read the record's repo_root instead and do not climb.
std::expected<std::pair<std::string, std::string>, LlError> InodeOps::resolve_org_repo(std::uint64_t addr) const {
  auto span = ORVIX_SPAN(Level::Debug, kPathsTarget, "OrvixLL::resolve_org_repo", {"addr", addr});
  auto entered = span.enter();
  auto location = resolve_repo_location(addr);
  if (!location) {
    return std::unexpected(std::move(location.error()));
  }
  return std::pair{std::move(location->org), std::move(location->repo)};
}

void InodeOps::touch_inode(std::uint64_t addr) {
  // The time is taken before the record is entered, so the exclusive entry is held only for the
  // assignment.
  const Timestamp now = Timestamp::now();
  (void)update_inode(addr, [&](InodeRecord& record) { record.attr.modified = now; });
}

// `parent_path` must be the path of `parent` from the repository root, because the rules are
// looked up and stored by path while the files are found by inode number.
std::expected<void, LlError> InodeOps::ensure_parent_ignores(std::string_view org, std::string_view repo,
                                                             std::string_view parent_path, const InodeRef& parent) {
  auto span = ORVIX_SPAN(Level::Debug, kPathsTarget, "OrvixLL::ensure_parent_ignores", {"org", std::string(org)},
                         {"repo", std::string(repo)}, {"parent_path", std::string(parent_path)});
  auto entered = span.enter();
  // A decision asks the rules of every directory above the name, so each of them is loaded, not
  // only the parent: a rename or an edited ignore file forgets the rules of a whole subtree.
  std::uint64_t addr = parent.addr();
  std::string_view path = parent_path;
  for (std::uint32_t level = 1;; ++level) {
    // Runs before the test for the root, so the root's own rules are loaded too: for "a/b" the
    // order is "a/b", "a", "". The first failure stops the climb and is returned.
    if (auto loaded = ensure_dir_ignores(org, repo, path, addr); !loaded) {
      return loaded;
    }
    if (path.empty() || level >= MAX_PARENT_WALK_DEPTH) {
      return {};
    }
    auto up = parts_.inodes.with(addr, [](const InodeRecord* record) { return record ? record->attr.parent : std::nullopt; });
    if (!up) {
      return {};
    }
    // Number and path go up together; if they got out of step, one directory's ignore files would
    // be recorded under another's path.
    addr = *up;
    path = split_parent_name(path).first;
  }
}

std::expected<void, LlError> InodeOps::ensure_dir_ignores(std::string_view org, std::string_view repo, std::string_view dir_path,
                                                          std::uint64_t dir) {
  // Two levels of optional: the outer one is empty when there is no record, the inner one when the
  // record has no tree behind it.
  auto tree = parts_.inodes.with(dir, [](const InodeRecord* record) -> std::optional<std::optional<vcs_proto::TreeOid>> {
    if (record == nullptr) {
      return std::nullopt;
    }
    return backing_tree_oid(record->backing);
  });
  if (!tree) {
    return {};  // no record: nothing to load
  }
  if (parts_.data == nullptr) {
    if (!*tree) {
      return {};  // neither a tree nor a data layer: no rules anywhere
    }
    return std::unexpected(LlError::not_initialized("data layer"));
  }
  // Asked before the listing, so a directory whose rules are already loaded costs no list_tree
  // call.
  if (parts_.data->ignore_dir_probed(org, repo, dir_path)) {
    return {};
  }
  // Deciding on a name without its directory's rules could publish an ignored file: a failed
  // listing or ignore-file read refuses the mutation, never taken as "no rules". The directory
  // stays unprobed, so a later mutation reads the rules again.
  std::shared_ptr<const std::vector<vcs_proto::TreeItem>> entries;
  // Without a tree there is nothing to list, but the probe below still runs with an empty listing,
  // because ignore files may exist locally.
  if (*tree) {
    auto listed = parts_.data->list_tree(org, repo, **tree);
    if (!listed) {
      return std::unexpected(LlError(std::move(listed.error())));
    }
    entries = std::move(*listed);
  }
  // The span only points at the items; `entries` owns them and has to live until the probe
  // returns.
  auto probed =
      probe_dir_ignores(org, repo, dir, dir_path,
                        entries ? std::span<const vcs_proto::TreeItem>(*entries) : std::span<const vcs_proto::TreeItem>());
  if (!probed) {
    ORVIX_WARN(kPathsTarget, "ignore rules could not be read; refusing to create in the directory",
               {"error", probed.error().debug()});
    // The error names the directory, "org/repo/dir" or just "org/repo" for the root. The
    // underlying cause goes only to the log line above.
    std::string named = std::string(org) + "/" + std::string(repo);
    if (!dir_path.empty()) {
      named += "/" + std::string(dir_path);
    }
    return std::unexpected(LlError(LlError::IgnoreRulesUnreadable{std::move(named)}));
  }
  return {};
}

// Needs a data layer: parts_.data is used without a check, which ensure_dir_ignores has made
// before it calls.
std::expected<void, LlError> InodeOps::probe_dir_ignores(std::string_view org, std::string_view repo, std::uint64_t dir,
                                                         std::string_view dir_path,
                                                         std::span<const vcs_proto::TreeItem> entries) {
  // Asked again because another task may have probed the directory while the caller was fetching
  // the listing.
  if (parts_.data->ignore_dir_probed(org, repo, dir_path)) {
    return {};
  }
  // A copy, since the entries for ignore files are replaced or removed below and the caller's
  // listing must stay as it is.
  std::vector<vcs_proto::TreeItem> listing(entries.begin(), entries.end());
  std::vector<orvix_data::LocalIgnoreFile> local;
  auto gate = parts_.gates.gate(org, repo);
  for (const std::string_view name : ignore::IGNORE_FILE_NAMES) {
    // Searched anew for each name: erasing or appending invalidates iterators into `listing`, so
    // none may be carried into the next round.
    const auto listed =
        std::find_if(listing.begin(), listing.end(), [&](const vcs_proto::TreeItem& item) { return item.name == name; });
    const auto child = existing_child(dir, name);
    if (!child) {
      // A removal the service acknowledged hides the entry the listed tree still shows.
      const auto acked = gate->acknowledged(join_path(dir_path, name));
      // An acknowledgement that carries an inode is not a removal and leaves the listed entry in
      // place.
      if (acked && !acked->inode && listed != listing.end()) {
        listing.erase(listed);
      }
      continue;
    }
    if (child->second.kind == InodeKind::Directory) {
      // A local directory of this name holds no rules, but the service's tree may still list a
      // file there; leaving that entry in would apply rules the local view no longer shows.
      if (listed != listing.end()) {
        listing.erase(listed);
      }
      continue;
    }
    if (child->second.kind != InodeKind::File) {
      continue;  // a link: the listing's entry as it is
    }
    // The file as the local view holds it: staged, published or local-only content.
    auto bytes = read_inode_content(child->first);
    if (!bytes) {
      return std::unexpected(std::move(bytes.error()));
    }
    vcs_proto::TreeItem item;
    item.name = std::string(name);
    // The id is computed from the bytes just read and also goes into `local`, which ties the
    // listing's entry to the local content rather than to what the service listed.
    item.oid = vcs_proto::git_blob_oid(*bytes);
    item.size = bytes->size();
    item.item_class = vcs_proto::TreeItemClass::File;
    if (listed != listing.end()) {
      *listed = item;
    } else {
      listing.push_back(item);
    }
    // The bytes are moved away here, so the id and the size have to be taken before.
    local.push_back(orvix_data::LocalIgnoreFile{std::get<vcs_proto::BlobOid>(item.oid), std::move(*bytes)});
  }
  if (auto probed = parts_.data->probe_ignore_files(org, repo, dir_path, listing, local); !probed) {
    return std::unexpected(LlError(std::move(probed.error())));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, LlError> InodeOps::read_inode_content(std::uint64_t addr) {
  auto record = inode_snapshot(addr);
  if (!record || record->detached) {
    return std::unexpected(LlError(LlError::Stale{addr}));
  }
  // The read below takes a 32-bit length. A size of 4294967297 would be cut to 1 by the cast and a
  // single byte would pass for the whole file, so larger files are refused.
  if (record->attr.size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(LlError(LlError::Posix{EFBIG}));
  }
  auto key = core_.read_ops().file_wal_key(addr);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  // Backing, length and size come from the same snapshot, so the read asks for the file as it
  // stood then.
  return core_.read_ops().read_backing_range(addr, *key, record->backing, 0, static_cast<std::uint32_t>(record->attr.size),
                                             nullptr, record->attr.size);
}

std::expected<void, LlError> InodeOps::refuse_hidden_entry(const InodeRef& parent, std::optional<std::string_view> name) {
  auto tree = parts_.inodes.with(parent.addr(), [](const InodeRecord* record) -> std::optional<vcs_proto::TreeOid> {
    return record ? backing_tree_oid(record->backing) : std::nullopt;
  });
  if (!tree || parts_.data == nullptr) {
    return {};  // a directory made here holds only names the view shows
  }
  auto location = resolve_repo_location(parent.addr());
  if (!location) {
    return std::unexpected(std::move(location.error()));
  }
  // A failed query is passed on, not taken to mean that nothing is hidden.
  auto hidden = parts_.data->hidden_entry_names(location->org, location->repo, *tree);
  if (!hidden) {
    return std::unexpected(LlError(std::move(hidden.error())));
  }
  for (const auto& hidden_name : *hidden) {
    // If "x" is hidden, asking for "y" passes and asking for "x" fails. With no name given, the
    // first hidden entry is enough to refuse.
    if (!name || hidden_name == *name) {
      return std::unexpected(LlError(
          LlError::UnsupportedEntry{location->org + "/" + location->repo + "/" + join_path(location->path, hidden_name)}));
    }
  }
  return {};
}

// The rules go before the records. The other way round, a record could be looked up and kept again
// under the old rules before they were gone.
void InodeOps::forget_ignore_rules(std::string_view org, std::string_view repo, std::string_view dir_path) {
  if (parts_.data != nullptr) {
    parts_.data->ignore_trackers().forget_subtree(parts_.data->canonical_key(org, repo), dir_path);
  }
  // Kept records were classified (tracked or ignored) under the old rules.
  drop_kept_records();
}

void InodeOps::ignore_file_changed(std::string_view org, std::string_view repo, std::string_view path) {
  // An ignore file in "a/b" makes the rules at and below "a/b" go; one in the root gives the
  // directory "", which covers the whole repository. Other names change nothing.
  const auto [dir, name] = split_parent_name(path);
  if (std::find(ignore::IGNORE_FILE_NAMES.begin(), ignore::IGNORE_FILE_NAMES.end(), name) != ignore::IGNORE_FILE_NAMES.end()) {
    forget_ignore_rules(org, repo, dir);
  }
}

void InodeOps::ignore_content_changed(std::uint64_t addr) {
  // The name is checked first with one table access, so that a change to an ordinary file does not
  // pay for the parent walk.
  auto named = parts_.inodes.with(addr, [](const InodeRecord* record) {
    return record != nullptr && std::find(ignore::IGNORE_FILE_NAMES.begin(), ignore::IGNORE_FILE_NAMES.end(), record->name) !=
                                    ignore::IGNORE_FILE_NAMES.end();
  });
  if (!named) {
    return;
  }
  // When the location cannot be resolved there is no path to forget rules under, and the cached
  // ones stay.
  if (auto location = resolve_repo_location(addr)) {
    ignore_file_changed(location->org, location->repo, location->path);
  }
}

}  // namespace orvixfs_core::orvix_ll
