// Whole-file writes and appends by path, directory creation by path, and the priming of a
// path's ancestors (the core's batch stat; the primed directories stay referenced here).
#include <cerrno>
#include <span>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_fs/path_syntax.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"

namespace orvixfs_core::orvix_fs {

namespace {

using orvix_ll::InodeKind;
using orvix_ll::InodeRef;
using orvix_ll::LlError;
using orvix_ll::outcome_unknown;
using orvix_ll::WalRollBack;
using orvix_ll::WalUndo;

bool is_stale(const LlError& error) { return error.get<LlError::Stale>() != nullptr; }
bool is_stale(const FsError& error) {
  const auto* ll = error.get<FsError::Ll>();
  return ll != nullptr && is_stale(ll->error);
}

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
    return FileForWrite{std::move(resolved->inode), false, std::nullopt, {}};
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
  return FileForWrite{std::move(created->inode), true, ll_->acquire_inode(parent.addr()), std::string(split->second)};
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
    return FileForWrite{std::move(created->inode), true, ll_->acquire_inode(dir.addr()), name};
  }
  if (link.first.attr.kind == InodeKind::Directory) {
    return std::unexpected(FsError(FsError::IsDirectory{std::string(path)}));
  }
  return FileForWrite{std::move(link.first.inode), false, std::nullopt, {}};
}

std::expected<void, FsError> OrvixFs::write_file(std::string_view path, std::span<const std::uint8_t> data) {
  if (auto primed = prime_parent_chain(path); !primed) {
    return primed;
  }
  auto attempt_write = [&]() -> std::expected<void, FsError> {
    auto file = file_for_write(path);
    if (!file) {
      return std::unexpected(std::move(file.error()));
    }
    const InodeRef& inode = file->inode;
    const WriteTurn turn(*this, inode.addr());
    // The content is replaced in one staged step: a failed write never leaves the file emptied,
    // no flush can publish it emptied, and a concurrent writer's longer content leaves no tail.
    // An empty new file is published too: it exists on the service afterwards.
    std::optional<WalUndo> undo;
    auto replaced = retry_stale(*ll_, inode.addr(), [&] { return ll_->replace_content(inode, data, &undo); });
    if (!replaced) {
      return std::unexpected(FsError(std::move(replaced.error())));
    }
    return publish_or_roll_back(*file, *replaced, std::move(undo));
  };
  // A removal of the file or of a directory above it that lands first takes the inode this
  // attempt resolved (Stale, its staged bytes rolled back): the path is resolved again, and the
  // write lands after the removal.
  for (int attempt = 1;; ++attempt) {
    auto written = attempt_write();
    if (written || !is_stale(written.error()) || attempt >= kWriteAttempts) {
      return written;
    }
  }
}

std::expected<void, FsError> OrvixFs::append_file(std::string_view path, std::span<const std::uint8_t> data) {
  if (auto primed = prime_parent_chain(path); !primed) {
    return primed;
  }
  // Two attempts at staging; once the bytes are staged only the flush is retried, unless a
  // removal took them before they were published (below).
  for (int attempt = 0;; ++attempt) {
    auto file = file_for_write(path);
    if (!file) {
      return std::unexpected(std::move(file.error()));
    }
    const WriteTurn turn(*this, file->inode.addr());
    if (data.empty()) {
      // Nothing to stage; a file this call created is published, empty, or goes again.
      if (!file->created) {
        return {};
      }
      auto flushed = ll_->flush_file(file->inode);
      if (!flushed && outcome_unknown(flushed.error())) {
        return {};  // left staged, as publish_or_roll_back leaves it
      }
      if (!flushed) {
        remove_created(*file);
      }
      return ll_result(std::move(flushed));
    }
    // The offset is the end of the content under the repository lock, not the size the
    // resolution saw: concurrent appends (also to a file they create together) never
    // overwrite each other. Another file's publication refuses admission before anything
    // is staged; that is retried while the inode is live.
    std::optional<WalUndo> undo;
    auto written = retry_stale(*ll_, file->inode.addr(), [&] { return ll_->append(file->inode, data, &undo); });
    if (!written) {
      if (is_stale(written.error()) && attempt == 0) {
        continue;
      }
      return std::unexpected(FsError(std::move(written.error())));
    }
    // A removal that took the file before its bytes were published took them too (the key is
    // gone, Stale): the append goes again on the path, and never twice onto the service.
    auto published = publish_or_roll_back(*file, written->second, std::move(undo));
    if (published || !is_stale(published.error()) || attempt + 1 >= kWriteAttempts) {
      return published;
    }
  }
}

OrvixFs::WriteTurn::WriteTurn(OrvixFs& fs, std::uint64_t addr) : fs_(fs), addr_(addr) {
  lock_ = fs_.write_turns_.entry(addr_, [](auto& slot) {
    if (slot.occupied()) {
      if (auto live = slot.value().lock()) {
        return live;
      }
    }
    auto made = std::make_shared<orvix::platform::FifoMutex<>>();
    slot.insert(made);
    return made;
  });
  held_.emplace(lock_->lock());
}

OrvixFs::WriteTurn::~WriteTurn() {
  held_.reset();
  lock_.reset();
  (void)fs_.write_turns_.remove_if(addr_, [](const auto& weak) { return weak.expired(); });
}

std::expected<void, FsError> OrvixFs::publish_or_roll_back(const FileForWrite& file, const orvix_ll::FileWalKey& key,
                                                           std::optional<WalUndo> undo) {
  auto published = publish_write(*ll_, key);
  if (published || !undo) {
    return ll_result(std::move(published));
  }
  if (outcome_unknown(published.error())) {
    // Whether the service took the bytes cannot be learnt now. Taking them back here would leave
    // the service's copy, if it has one, beside a file that reads as before; they stay staged
    // instead and the background publisher sends the whole content again once the service
    // answers (a copy it holds already is not doubled): the call resolves as one whose bytes
    // will be published.
    return {};
  }
  switch (ll_->roll_back_write(std::move(*undo))) {
    case WalRollBack::Published: return {};
    case WalRollBack::Restored:
      if (file.created) {
        remove_created(file);
      }
      break;
    case WalRollBack::Changed: break;
  }
  return ll_result(std::move(published));
}

void OrvixFs::remove_created(const FileForWrite& file) {
  if (!file.parent) {
    return;
  }
  auto found = ll_->lookup(*file.parent, file.name);
  if (found && found->inode.addr() == file.inode.addr()) {
    (void)ll_->unlink(*file.parent, file.name);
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
  auto primed = ll_->prime_parent_chain(names);
  if (!primed) {
    return std::unexpected(FsError(std::move(primed.error())));
  }
  for (auto& dir : *primed) {
    retain_dir(std::move(dir));
  }
  return {};
}

}  // namespace orvixfs_core::orvix_fs
