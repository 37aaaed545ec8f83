// Whole-file writes and appends by path, directory creation by path, and the priming of a
// path's ancestors (the core's batch stat; the primed directories stay referenced here).
#include <cerrno>
#include <span>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_fs/path_syntax.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/staged_write.h"

namespace orvixfs_core::orvix_fs {

namespace {

using orvix_ll::InodeKind;
using orvix_ll::InodeRef;
using orvix_ll::LlError;
using orvix_ll::StagedWriteKind;

// Two overloads, since the same condition shows up as a bare core error and, after conversion,
// wrapped in FsError::Ll. An error of the path layer itself is never stale.
bool is_stale(const LlError& error) { return error.get<LlError::Stale>() != nullptr; }
bool is_stale(const FsError& error) {
  const auto* ll = error.get<FsError::Ll>();
  return ll != nullptr && is_stale(ll->error);
}

// True only for a core error that carries a Posix value with this exact errno; every other error
// gives false, including the path layer's own.
bool is_posix(const FsError& error, int errno_value) {
  const auto* ll = error.get<FsError::Ll>();
  const auto* posix = ll != nullptr ? ll->error.get<LlError::Posix>() : nullptr;
  return posix != nullptr && posix->errno_value == errno_value;
}

std::expected<void, FsError> ll_result(std::expected<void, LlError> result) {
  if (!result) {
    return std::unexpected(FsError(std::move(result.error())));
  }
  return {};
}

}  // namespace

std::expected<OrvixFs::FileForWrite, FsError> OrvixFs::file_for_write(std::string_view path) {
  // A link that a concurrent call made at the name between the resolution and the create (which
  // answers EEXIST) is followed: the path is resolved again, as if the link had come first.
  for (int attempt = 1;; ++attempt) {
    auto file = file_for_write_once(path);
    // Only EEXIST is tried again. The last attempt's result is returned whatever it is, so callers
    // may still see EEXIST.
    if (file || attempt >= kWriteAttempts || !is_posix(file.error(), EEXIST)) {
      return file;
    }
  }
}

std::expected<OrvixFs::FileForWrite, FsError> OrvixFs::file_for_write_once(std::string_view path) {
  auto resolved = resolve(path);
  if (resolved) {
    if (resolved->attr.kind == InodeKind::Directory) {
      return std::unexpected(FsError(FsError::IsDirectory{std::string(path)}));
    }
    // An existing file is marked as not created, so it carries neither a parent reference nor a
    // name.
    return FileForWrite{std::move(resolved->inode), false, std::nullopt, {}};
  }
  // Only a missing path may lead to a creation. Any other failure says nothing about whether the
  // name is free.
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
  // For /a/b/c the three components make /a/b the directory to ensure. For /c there is one
  // component and the parent is the root, so nothing has to be made.
  if (components->size() >= 2) {
    std::vector<std::string_view> parent(components->begin(), components->end() - 1);
    if (auto made = mkdir_all(join_components(parent)); !made) {
      return std::unexpected(std::move(made.error()));
    }
  }
  // This must follow mkdir_all, because the parent has to exist before it can be resolved.
  auto split = split_parent(path);
  if (!split) {
    return std::unexpected(std::move(split.error()));
  }
  // A file that a concurrent call created meanwhile is handed out as it is, with its content.
  // Another file's publication during the create's admission is retried while the parent is live.
  const InodeRef& parent = split->first.inode;
  auto created = orvix_ll::retry_while_inode_stale(
      *ll_, parent.addr(), [&] { return ll_->namespace_ops().create(parent, split->second, orvix_ll::MODE_REGULAR); });
  if (!created) {
    return std::unexpected(FsError(std::move(created.error())));
  }
  // `parent` refers into the local `split`, so the result acquires a reference of its own to the
  // directory, along with a copy of the name.
  return FileForWrite{std::move(created->inode), true, ll_->acquire_inode(parent.addr()), std::string(split->second)};
}

// Follows a chain of links one step at a time until it meets something that exists, which is
// handed out, or a missing name, which is created. `link` holds the current inode and its path.
// `unresolved` is the error of the first resolution, returned when the rules do not allow a
// creation.
std::expected<OrvixFs::FileForWrite, FsError> OrvixFs::create_link_target(std::string_view path,
                                                                          std::pair<ResolvedPath, std::string> link,
                                                                          FsError unresolved) {
  auto link_parent = split_parent(path);
  if (!link_parent) {
    return std::unexpected(std::move(link_parent.error()));
  }
  // The repository is taken from the directory holding the first link, and stays the reference
  // however many links follow. Outside a repository nothing is created.
  auto link_repo = ll_->inode_ops().resolve_org_repo(link_parent->first.inode.addr());
  if (!link_repo) {
    return std::unexpected(std::move(unresolved));
  }
  for (std::uint32_t follows = 0; link.first.attr.kind == InodeKind::Symlink; ++follows) {
    // Bounds the chain, so links that point at each other end in SymlinkLoop instead of running
    // on.
    if (follows >= SYMLINK_FOLLOW_LIMIT) {
      return std::unexpected(FsError(FsError::SymlinkLoop{std::string(path)}));
    }
    auto target = ll_->read_ops().readlink(link.first.inode);
    if (!target) {
      return std::unexpected(FsError(std::move(target.error())));
    }
    const std::string text(target->begin(), target->end());
    std::string next;
    if (text.starts_with('/')) {
      next = text;
    } else {
      const std::string& at = link.second;
      // A relative target starts from the link's own directory. For a link at /a/b/l with target
      // "c", the last slash is at index 4, the first 5 characters give "/a/b/", and the result is
      // "/a/b/c".
      next = at.substr(0, at.rfind('/') + 1) + text;
    }
    auto step = resolve_with(next, false);
    if (step) {
      // The step may be another link, since it was resolved without following; the loop condition
      // decides.
      link = std::move(*step);
      continue;
    }
    if (!step.error().get<FsError::NotFound>()) {
      return std::unexpected(std::move(step.error()));
    }
    auto parent = split_parent(next);
    if (!parent) {
      // Missing parents are not created behind a link, unlike on the direct path. That case
      // returns the original error, while other failures are reported as themselves.
      return std::unexpected(parent.error().get<FsError::NotFound>() ? std::move(unresolved) : std::move(parent.error()));
    }
    auto target_repo = ll_->inode_ops().resolve_org_repo(parent->first.inode.addr());
    // A creation needs a real directory, inside a repository, and the same one as the first
    // link's. A link leading into another repository therefore yields the original error.
    if (parent->first.attr.kind != InodeKind::Directory || !target_repo || *target_repo != *link_repo) {
      return std::unexpected(std::move(unresolved));
    }
    const InodeRef& dir = parent->first.inode;
    const std::string name(parent->second);
    auto created = orvix_ll::retry_while_inode_stale(
        *ll_, dir.addr(), [&] { return ll_->namespace_ops().create(dir, name, orvix_ll::MODE_REGULAR); });
    if (!created) {
      return std::unexpected(FsError(std::move(created.error())));
    }
    return FileForWrite{std::move(created->inode), true, ll_->acquire_inode(dir.addr()), name};
  }
  // The chain ended at something that exists, for instance because the target appeared after the
  // first resolution. It is treated like any existing path.
  if (link.first.attr.kind == InodeKind::Directory) {
    return std::unexpected(FsError(FsError::IsDirectory{std::string(path)}));
  }
  return FileForWrite{std::move(link.first.inode), false, std::nullopt, {}};
}

std::expected<void, FsError> OrvixFs::write_file(std::string_view path, std::span<const std::uint8_t> data) {
  return write_by_path(path, data, StagedWriteKind::Replace);
}

std::expected<void, FsError> OrvixFs::append_file(std::string_view path, std::span<const std::uint8_t> data) {
  return write_by_path(path, data, StagedWriteKind::Append);
}

std::expected<void, FsError> OrvixFs::write_by_path(std::string_view path, std::span<const std::uint8_t> data,
                                                    StagedWriteKind kind) {
  // Priming happens once, before the retries, and a failure ends the write before anything is
  // resolved or staged.
  if (auto primed = prime_parent_chain(path); !primed) {
    return primed;
  }
  // The core stages, publishes and, on a refusal, takes back. A removal of the file or of a
  // directory above it that lands first takes the inode this call resolved and the bytes staged
  // for it (Stale): the path is resolved again, and the write lands after the removal.
  for (int attempt = 1;; ++attempt) {
    auto written = [&]() -> std::expected<void, FsError> {
      // The file must be resolved inside the loop: after a Stale the old inode is of no use, and
      // this call may have to create the file and its parents again.
      auto file = file_for_write(path);
      if (!file) {
        return std::unexpected(std::move(file.error()));
      }
      return ll_result(ll_->staging_ops().write_staged(file->inode, file->created, kind, data));
    }();
    // Any error but Stale is final, and so is a Stale on the last attempt.
    if (written || !is_stale(written.error()) || attempt >= kWriteAttempts) {
      return written;
    }
  }
}

std::expected<void, FsError> OrvixFs::mkdir(std::string_view path, bool recursive) {
  return recursive ? mkdir_all(path) : mkdir_one(path);
}

std::expected<void, FsError> OrvixFs::mkdir_one(std::string_view path) {
  // Unlike mkdir_all, an existing path is an error whatever its kind, and missing parents are not
  // made.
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
  auto made = ll_->namespace_ops().mkdir(split->first.inode, split->second, orvix_ll::MODE_DIRECTORY);
  if (!made) {
    return std::unexpected(FsError(std::move(made.error())));
  }
  return {};
}

// Walks from the root one component at a time, entering what exists and making the rest.
// Directories already present are no error, but a file in the way is AlreadyExists. For /a/b/c
// with only /a present, a is looked up, the lookup of b misses, and then b and c are made.
std::expected<void, FsError> OrvixFs::mkdir_all(std::string_view path) {
  auto components = split_absolute_path(path);
  if (!components) {
    return std::unexpected(std::move(components.error()));
  }
  if (components->empty()) {
    return {};
  }
  InodeRef current = ll_->inode_ops().root();
  // Once one directory has been made, the components after it lie below a new directory, so they
  // are made without a lookup first.
  bool created = false;
  std::string prefix = "/";
  auto make = [&](std::string_view name) -> std::expected<InodeRef, FsError> {
    auto made = orvix_ll::retry_while_inode_stale(
        *ll_, current.addr(), [&] { return ll_->namespace_ops().mkdir(current, name, orvix_ll::MODE_DIRECTORY); });
    if (!made) {
      return std::unexpected(FsError(std::move(made.error())));
    }
    // The new directory's reference comes from a lookup after the mkdir; it becomes the parent for
    // the next component.
    auto child = ll_->lookup_ops().lookup(current, name);
    if (!child) {
      return std::unexpected(FsError(std::move(child.error())));
    }
    return std::move(child->inode);
  };
  for (std::string_view name : *components) {
    // `prefix` is the path walked so far. The root already ends in a slash, so the steps read "/",
    // "/a", "/a/b".
    if (!prefix.ends_with('/')) {
      prefix += '/';
    }
    prefix.append(name);
    std::expected<InodeRef, FsError> next = std::unexpected(FsError(FsError::NotFound{prefix}));
    if (created) {
      next = make(name);
    } else {
      auto found = ll_->lookup_ops().lookup(current, name);
      if (found) {
        if (found->attr.kind == InodeKind::Directory) {
          next = std::move(found->inode);
        } else if (found->attr.kind == InodeKind::Symlink) {
          // The lookup returned the link itself, so the full prefix is resolved to reach its
          // target. The walk goes on inside the target, which must be a directory.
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
        // Only a missing name switches to creating; other lookup errors end the walk.
        created = true;
        next = make(name);
      } else {
        return std::unexpected(FsError(std::move(found.error())));
      }
    }
    if (!next) {
      return std::unexpected(std::move(next.error()));
    }
    // `current` moves on to the child first, and the directory just left is then handed to
    // retain_dir. The last one is retained after the loop.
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
  // The core takes the names as owned strings, the final one included.
  const std::vector<std::string> names(components->begin(), components->end());
  auto primed = ll_->lookup_ops().prime_parent_chain(names);
  if (!primed) {
    return std::unexpected(FsError(std::move(primed.error())));
  }
  for (auto& dir : *primed) {
    retain_dir(std::move(dir));
  }
  return {};
}

}  // namespace orvixfs_core::orvix_fs
