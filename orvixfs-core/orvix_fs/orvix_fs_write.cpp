// Whole-file writes and appends by path, directory creation by path, and the priming of a
// path's ancestors by one batch stat.
#include <span>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/ignore/ancestor_stat_plan.h"
#include "orvixfs-core/layout/layout.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_fs/path_syntax.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_fs {

namespace {

using orvix_ll::InodeKind;
using orvix_ll::InodeRef;
using orvix_ll::LlError;

bool is_stale(const LlError& error) { return error.get<LlError::Stale>() != nullptr; }

// Runs `step` again while it fails with Stale and the inode is still live: a publication of
// another file of the repository moves the gate's epoch under a write, which is no reason to fail.
template <class Step>
auto retry_stale(orvix_ll::OrvixLL& ll, std::uint64_t ino, Step&& step) -> decltype(step()) {
  for (int attempt = 1;; ++attempt) {
    auto result = step();
    if (result || !is_stale(result.error()) || attempt >= OrvixFs::kWriteAttempts) {
      return result;
    }
    auto record = ll.inode_snapshot(ino);
    if (!record || record->detached) {
      return result;
    }
  }
}

// Publishes what a whole-file write or append staged under `key`. A refusal as stale leaves the
// bytes staged on the refreshed change, where they would be published later: they are published
// again now, and the call succeeds while they stay staged for a live file. It fails only when the
// refresh took the file away, and its staged bytes with it.
std::expected<void, LlError> publish_write(orvix_ll::OrvixLL& ll, const orvix_ll::FileWalKey& key) {
  for (int attempt = 1;; ++attempt) {
    auto flushed = ll.flush_file_wal(key);
    if (flushed) {
      return flushed;
    }
    const bool stale = is_stale(flushed.error()) || flushed.error().get<LlError::StaleWrite>() != nullptr;
    if (!stale || !ll.wal_key_is_live(key)) {
      return flushed;
    }
    if (attempt >= OrvixFs::kWriteAttempts) {
      return {};  // still staged: the sweeper publishes it
    }
  }
}

std::expected<void, FsError> ll_result(std::expected<void, LlError> result) {
  if (!result) {
    return std::unexpected(FsError(std::move(result.error())));
  }
  return {};
}

}  // namespace

std::expected<OrvixFs::FileForWrite, FsError> OrvixFs::file_for_write(std::string_view path) {
  auto resolved = resolve(path);
  if (resolved) {
    if (resolved->attr.kind == InodeKind::Directory) {
      return std::unexpected(FsError(FsError::IsDirectory{std::string(path)}));
    }
    return FileForWrite{std::move(resolved->inode), false};
  }
  if (!resolved.error().get<FsError::NotFound>()) {
    return std::unexpected(std::move(resolved.error()));
  }
  // A dangling link is never replaced: as open(O_CREAT) does, its target is created when it
  // lies in the link's repository and its parent directory exists; otherwise the resolution's
  // error stands.
  if (auto link = resolve_with(path, false); link && link->first.attr.kind == InodeKind::Symlink) {
    return create_link_target(path, std::move(*link), std::move(resolved.error()));
  }
  // The missing parent directories.
  auto components = split_absolute_path(path);
  if (!components) {
    return std::unexpected(std::move(components.error()));
  }
  if (components->size() >= 2) {
    std::vector<std::string_view> parent(components->begin(), components->end() - 1);
    if (auto made = mkdir_all(join_components(parent)); !made) {
      return std::unexpected(std::move(made.error()));
    }
  }
  auto split = split_parent(path);
  if (!split) {
    return std::unexpected(std::move(split.error()));
  }
  // A file that a concurrent call created meanwhile is handed out as it is, with its content.
  // Another file's publication during the create's admission is retried while the parent is live.
  const InodeRef& parent = split->first.inode;
  auto created = retry_stale(*ll_, parent.addr(), [&] { return ll_->create(parent, split->second, orvix_ll::MODE_REGULAR); });
  if (!created) {
    return std::unexpected(FsError(std::move(created.error())));
  }
  return FileForWrite{std::move(created->inode), true};
}

std::expected<OrvixFs::FileForWrite, FsError> OrvixFs::create_link_target(std::string_view path,
                                                                          std::pair<ResolvedPath, std::string> link,
                                                                          FsError unresolved) {
  auto link_parent = split_parent(path);
  if (!link_parent) {
    return std::unexpected(std::move(link_parent.error()));
  }
  auto link_repo = ll_->resolve_org_repo(link_parent->first.inode.addr());
  if (!link_repo) {
    return std::unexpected(std::move(unresolved));
  }
  for (std::uint32_t follows = 0; link.first.attr.kind == InodeKind::Symlink; ++follows) {
    if (follows >= SYMLINK_FOLLOW_LIMIT) {
      return std::unexpected(FsError(FsError::SymlinkLoop{std::string(path)}));
    }
    auto target = ll_->readlink(link.first.inode);
    if (!target) {
      return std::unexpected(FsError(std::move(target.error())));
    }
    const std::string text(target->begin(), target->end());
    std::string next;
    if (text.starts_with('/')) {
      next = text;
    } else {
      const std::string& at = link.second;
      next = at.substr(0, at.rfind('/') + 1) + text;
    }
    auto step = resolve_with(next, false);
    if (step) {
      link = std::move(*step);
      continue;
    }
    if (!step.error().get<FsError::NotFound>()) {
      return std::unexpected(std::move(step.error()));
    }
    auto parent = split_parent(next);
    if (!parent) {
      return std::unexpected(parent.error().get<FsError::NotFound>() ? std::move(unresolved) : std::move(parent.error()));
    }
    auto target_repo = ll_->resolve_org_repo(parent->first.inode.addr());
    if (parent->first.attr.kind != InodeKind::Directory || !target_repo || *target_repo != *link_repo) {
      return std::unexpected(std::move(unresolved));
    }
    const InodeRef& dir = parent->first.inode;
    const std::string name(parent->second);
    auto created = retry_stale(*ll_, dir.addr(), [&] { return ll_->create(dir, name, orvix_ll::MODE_REGULAR); });
    if (!created) {
      return std::unexpected(FsError(std::move(created.error())));
    }
    return FileForWrite{std::move(created->inode), true};
  }
  if (link.first.attr.kind == InodeKind::Directory) {
    return std::unexpected(FsError(FsError::IsDirectory{std::string(path)}));
  }
  return FileForWrite{std::move(link.first.inode), false};
}

std::expected<void, FsError> OrvixFs::write_file(std::string_view path, std::span<const std::uint8_t> data) {
  if (auto primed = prime_parent_chain(path); !primed) {
    return primed;
  }
  auto file = file_for_write(path);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  const InodeRef& inode = file->inode;
  // The content is replaced in one staged step: a failed write never leaves the file emptied,
  // no flush can publish it emptied, and a concurrent writer's longer content leaves no tail.
  // An empty new file is published too: it exists on the service afterwards.
  auto replaced = retry_stale(*ll_, inode.addr(), [&] { return ll_->replace_content(inode, data); });
  if (!replaced) {
    return std::unexpected(FsError(std::move(replaced.error())));
  }
  return ll_result(publish_write(*ll_, *replaced));
}

std::expected<void, FsError> OrvixFs::append_file(std::string_view path, std::span<const std::uint8_t> data) {
  if (auto primed = prime_parent_chain(path); !primed) {
    return primed;
  }
  // Two attempts at staging; once the bytes are staged only the flush is retried.
  for (int attempt = 0;; ++attempt) {
    auto file = file_for_write(path);
    if (!file) {
      return std::unexpected(std::move(file.error()));
    }
    if (data.empty()) {
      // Nothing to stage; a file this call created is published, empty.
      return file->created ? ll_result(ll_->flush_file(file->inode)) : std::expected<void, FsError>{};
    }
    // The offset is the end of the content under the repository lock, not the size the
    // resolution saw: concurrent appends (also to a file they create together) never
    // overwrite each other. Another file's publication refuses admission before anything
    // is staged; that is retried while the inode is live.
    auto written = retry_stale(*ll_, file->inode.addr(), [&] { return ll_->append(file->inode, data); });
    if (!written) {
      if (is_stale(written.error()) && attempt == 0) {
        continue;
      }
      return std::unexpected(FsError(std::move(written.error())));
    }
    return ll_result(publish_write(*ll_, written->second));
  }
}

std::expected<void, FsError> OrvixFs::mkdir(std::string_view path, bool recursive) {
  return recursive ? mkdir_all(path) : mkdir_one(path);
}

std::expected<void, FsError> OrvixFs::mkdir_one(std::string_view path) {
  auto resolved = resolve(path);
  if (resolved) {
    return std::unexpected(FsError(FsError::AlreadyExists{std::string(path)}));
  }
  if (!resolved.error().get<FsError::NotFound>()) {
    return std::unexpected(std::move(resolved.error()));
  }
  auto split = split_parent(path);
  if (!split) {
    return std::unexpected(std::move(split.error()));
  }
  auto made = ll_->mkdir(split->first.inode, split->second, orvix_ll::MODE_DIRECTORY);
  if (!made) {
    return std::unexpected(FsError(std::move(made.error())));
  }
  return {};
}

std::expected<void, FsError> OrvixFs::mkdir_all(std::string_view path) {
  auto components = split_absolute_path(path);
  if (!components) {
    return std::unexpected(std::move(components.error()));
  }
  if (components->empty()) {
    return {};
  }
  InodeRef current = ll_->root();
  bool created = false;
  std::string prefix = "/";
  auto make = [&](std::string_view name) -> std::expected<InodeRef, FsError> {
    auto made = retry_stale(*ll_, current.addr(), [&] { return ll_->mkdir(current, name, orvix_ll::MODE_DIRECTORY); });
    if (!made) {
      return std::unexpected(FsError(std::move(made.error())));
    }
    auto child = ll_->lookup(current, name);
    if (!child) {
      return std::unexpected(FsError(std::move(child.error())));
    }
    return std::move(child->inode);
  };
  for (std::string_view name : *components) {
    if (!prefix.ends_with('/')) {
      prefix += '/';
    }
    prefix.append(name);
    std::expected<InodeRef, FsError> next = std::unexpected(FsError(FsError::NotFound{prefix}));
    if (created) {
      next = make(name);
    } else {
      auto found = ll_->lookup(current, name);
      if (found) {
        if (found->attr.kind == InodeKind::Directory) {
          next = std::move(found->inode);
        } else if (found->attr.kind == InodeKind::Symlink) {
          auto target = resolve(prefix);
          if (!target) {
            return std::unexpected(std::move(target.error()));
          }
          if (target->attr.kind != InodeKind::Directory) {
            return std::unexpected(FsError(FsError::AlreadyExists{std::string(path)}));
          }
          next = std::move(target->inode);
        } else {
          return std::unexpected(FsError(FsError::AlreadyExists{std::string(path)}));
        }
      } else if (found.error().get<LlError::PathNotFound>()) {
        created = true;
        next = make(name);
      } else {
        return std::unexpected(FsError(std::move(found.error())));
      }
    }
    if (!next) {
      return std::unexpected(std::move(next.error()));
    }
    retain_dir(std::exchange(current, std::move(*next)));
  }
  retain_dir(std::move(current));
  return {};
}

std::expected<void, FsError> OrvixFs::prime_parent_chain(std::string_view path) {
  auto components = split_absolute_path(path);
  if (!components) {
    return std::unexpected(std::move(components.error()));
  }
  const std::vector<std::string> names(components->begin(), components->end());
  auto mount = layout::Layout::resolve_mount_path(ll_->layout_tree(), names);
  if (!mount) {
    return {};
  }
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start <= mount->rest.size();) {
    const std::size_t slash = std::min(mount->rest.find('/', start), mount->rest.size());
    if (slash > start) {
      pieces.push_back(std::string_view(mount->rest).substr(start, slash - start));
    }
    start = slash + 1;
  }
  if (pieces.size() < 2 || names.size() <= pieces.size()) {
    return {};
  }
  const std::size_t prefix_len = names.size() - pieces.size();
  const std::string& org = mount->org;
  const std::string& repo = mount->display_name;
  const auto& data = ll_->data();
  if (data == nullptr) {
    return {};
  }
  // Every reference taken is dropped on a give-up (they are destroyed with `held`).
  InodeRef endpoint = ll_->root();
  for (std::size_t i = 0; i < prefix_len; ++i) {
    auto child = ll_->lookup(endpoint, names[i]);
    if (!child) {
      return {};
    }
    endpoint = std::move(child->inode);
  }
  auto endpoint_record = ll_->inode_snapshot(endpoint.addr());
  auto endpoint_mount = ll_->inode_mount(endpoint.addr());
  if (!endpoint_record || endpoint_record->attr.kind != InodeKind::Directory || endpoint_mount == nullptr ||
      endpoint_mount->org != org || endpoint_mount->repo != repo || !orvix_ll::backing_tree_oid(endpoint_record->backing)) {
    return {};
  }
  const auto* tracked = std::get_if<orvix_ll::backing::Tracked>(&endpoint_record->backing);
  if (tracked == nullptr) {
    return {};
  }
  const std::vector<std::string_view> ancestors(pieces.begin(), pieces.end() - 1);
  auto plan = ignore::plan_ancestor_stats(ancestors);
  if (!plan) {
    return {};
  }
  const auto& heap = ll_->ephemeral_heap();
  auto chain_known = [&] {
    if (ll_->existing_child(endpoint.addr(), ancestors.front())) {
      return true;
    }
    if (heap != nullptr) {
      for (const auto& prefix : plan->prefixes) {
        if (heap->resolve(org, repo, prefix) != nullptr) {
          return true;
        }
      }
    }
    return false;
  };
  if (chain_known()) {
    return {};
  }
  // No answer is never read as "does not exist": priming gives up and lookups decide.
  std::expected<std::optional<orvix_data::StatAnswer>, orvix_data::DataError> answer;
  {
    auto span = ORVIX_SPAN(orvix::platform::tracing::Level::Debug, "orvixfs_core::orvix_data", "OrvixData::batch_stat",
                           {"org", org}, {"repo", repo});
    auto entered = span.enter();
    answer = data->batch_stat(org, repo, plan->paths);
  }
  if (!answer) {
    return std::unexpected(FsError(LlError(std::move(answer.error()))));
  }
  if (!*answer || (*answer)->size() != plan->paths.size()) {
    return {};
  }
  const orvix_data::StatAnswer& results = **answer;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].first != plan->paths[i]) {
      return {};
    }
  }
  if (chain_known()) {
    return {};
  }
  for (std::size_t i = plan->prefixes.size(); i < results.size(); ++i) {
    if (results[i].second) {
      return {};
    }
  }
  // A directory whose removal the service acknowledged is not brought back from the
  // checkout's older tree.
  const auto gate = ll_->publication_gate(org, repo);
  for (std::size_t i = 0; i < plan->prefixes.size(); ++i) {
    if (auto acked = gate->acknowledged(plan->prefixes[i]); acked && !acked->inode) {
      return {};
    }
    const auto& entry = results[i].second;
    if (!entry || entry->name != ancestors[i] || entry->item_class != vcs_proto::TreeItemClass::Tree) {
      return {};
    }
    const auto* oid = std::get_if<vcs_proto::TreeOid>(&entry->oid);
    if (oid == nullptr || *oid == vcs_proto::TreeOid() || data->is_ignored(org, repo, plan->prefixes[i], true)) {
      return {};
    }
  }
  const orvix_ll::Timestamp time = ll_->repo_time(org, repo);
  const bool read_only = data->is_read_only(org, repo);
  const vcs_proto::RepoId repo_id(ll_->repo_number(org, repo));
  std::vector<InodeRef> held;
  held.push_back(std::move(endpoint));
  for (std::size_t i = 0; i < ancestors.size(); ++i) {
    const std::uint64_t parent = held.back().addr();
    auto repo_root = ll_->repo_root_of(parent);
    if (!repo_root) {
      return {};
    }
    const std::uint64_t ino = ll_->child_addr(parent, ancestors[i]);
    orvix_ll::InodeAttr attr;
    attr.parent = parent;
    attr.created = time;
    attr.modified = time;
    attr.addr = ino;
    attr.size = results[i].second->size;
    attr.uid = ll_->uid();
    attr.gid = ll_->gid();
    attr.mode = orvix_ll::MODE_DIRECTORY;
    attr.kind = InodeKind::Directory;
    const auto oid = std::get<vcs_proto::TreeOid>(results[i].second->oid);
    auto record = orvix_ll::InodeRecord::make(ancestors[i], attr, orvix_ll::backing::Tracked{orvix_ll::TreeObject{oid}},
                                              *repo_root, read_only, repo_id);
    if (!ll_->insert_inode(std::move(record))) {
      return {};
    }
    held.push_back(ll_->acquire_inode(ino));
  }
  // None of these directories holds an ignore file.
  for (const auto& dir : plan->dirs) {
    if (auto probed = data->probe_ignore_files(org, repo, dir, {}); !probed) {
      return {};  // unprobed: the lookups load its rules
    }
  }
  for (auto& ref : held) {
    retain_dir(std::move(ref));
  }
  return {};
}

}  // namespace orvixfs_core::orvix_fs
