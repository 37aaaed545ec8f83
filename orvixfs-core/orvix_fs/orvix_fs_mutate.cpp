// Namespace mutations by path: modes and times, removal, copy, rename, links.
#include <utility>
#include <vector>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_fs/path_syntax.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"

namespace orvixfs_core::orvix_fs {

namespace {

using orvix_ll::InodeKind;
using orvix_ll::LlError;

// These values are compared with the kind that read_dir_entries puts in each entry. rm tests only
// this one, so links are unlinked like files; copy_dir tests both and reads every other kind as
// file content.
constexpr std::uint8_t kDirKind = 1;
constexpr std::uint8_t kLinkKind = 2;

// Runs `call` on the inode `path` resolves to. A Stale (a removal or rename of the path that
// landed after the resolution) resolves it again, a few times.
template <class Call>
std::expected<void, FsError> on_resolved_again(OrvixFs& fs, std::string_view path, const Call& call) {
  // Counting starts at 1, so `call` runs at most kWriteAttempts times. With a limit of 3, a Stale
  // on attempts 1 and 2 loops, and a Stale on attempt 3 is returned to the caller.
  for (int attempt = 1;; ++attempt) {
    auto resolved = fs.resolve(path);
    if (!resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
    auto done = call(resolved->inode.addr());
    if (done) {
      return {};
    }
    // Only Stale is worth another resolution; any other error is final. Since `call` may run
    // several times, it must not consume what it captures.
    if (done.error().template get<LlError::Stale>() == nullptr || attempt >= OrvixFs::kWriteAttempts) {
      return std::unexpected(FsError(std::move(done.error())));
    }
  }
}

// Adds a slash only where `dir` does not already end in one: "/" and "a" give "/a", "/a" and "b"
// give "/a/b". An empty `dir` gives an absolute "/b".
std::string join_child(std::string_view dir, std::string_view name) {
  const bool separated = !dir.empty() && dir.back() == '/';
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!separated) {
    out.append("/");
  }
  out.append(name);
  return out;
}

// Both paths name the same place, component by component.
bool same_path(std::string_view a, std::string_view b) {
  // A path that fails to normalize matches nothing, not even itself.
  auto left = normalize_path(a);
  auto right = normalize_path(b);
  return left && right && *left == *right;
}

// Well-formed UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    // `n` is the number of continuation bytes the lead byte announces, and `cp` starts with the
    // lead byte's own payload bits.
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs n + 1 bytes. With 2 bytes left and a three-byte lead, n is 2 and 2 <= 2
    // rejects it. The loop below relies on this check to stay inside the text.
    if (static_cast<std::size_t>(end - p) <= n) {
      return false;
    }
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six low bits: for C3 A9, `cp` starts at 0x03 and becomes 0xC0
      // | 0x29 = 0xE9.
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Indexed by `n`, the smallest value that needs that many continuation bytes. C0 80 decodes to
    // 0 with n = 1, which is below 0x80, so it is refused as overlong. Index 0 only fills the
    // place, since ASCII bytes never get here.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += n + 1;
  }
  return true;
}

}  // namespace

// ---- Modes and times ----

std::expected<void, FsError> OrvixFs::chmod(std::string_view path, std::uint32_t mode) {
  // A link at the end of the path is followed, so the mode lands on its target.
  auto resolved = resolve(path);
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  orvix_ll::NamespaceOps::SetattrRequest request;
  request.mode = mode;
  auto changed = ll_->namespace_ops().setattr(resolved->inode, request);
  if (!changed) {
    return std::unexpected(FsError(std::move(changed.error())));
  }
  return {};
}

std::expected<void, FsError> OrvixFs::utimes(std::string_view path, orvix_ll::Timestamp atime, orvix_ll::Timestamp mtime) {
  auto resolved = resolve(path);
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  // Both times travel in one request, so a single setattr applies them. The mode stays unset in
  // it.
  orvix_ll::NamespaceOps::SetattrRequest request;
  request.atime = atime;
  request.mtime = mtime;
  auto changed = ll_->namespace_ops().setattr(resolved->inode, request);
  if (!changed) {
    return std::unexpected(FsError(std::move(changed.error())));
  }
  return {};
}

// ---- Removal ----

std::expected<void, FsError> OrvixFs::remove_entry(std::string_view path, bool directory) {
  // Only the parent is resolved; the last name goes to the core as it is, so a link there is
  // removed itself and not its target.
  auto split = split_parent(path);
  if (!split) {
    return std::unexpected(std::move(split.error()));
  }
  // The caller chooses between rmdir and unlink. The entry's kind is not looked up here, so
  // callers must know it beforehand.
  auto removed = directory ? ll_->namespace_ops().rmdir(split->first.inode, split->second)
                           : ll_->namespace_ops().unlink(split->first.inode, split->second);
  if (!removed) {
    return std::unexpected(FsError(std::move(removed.error())));
  }
  return {};
}

// Removes a file or link with one unlink, and a directory by a depth-first walk on an explicit
// stack, children before parents. The start is resolved without following a final link. A
// directory needs `recursive` even when it is empty. The first failure ends the walk, and what was
// removed before it stays removed.
std::expected<void, FsError> OrvixFs::rm(std::string_view path, bool recursive, bool force) {
  auto start = resolve_nofollow(path);
  if (!start) {
    // `force` hides only a missing start path. An entry that fails later in the walk is still
    // reported.
    if (force && start.error().get<FsError::NotFound>()) {
      return {};
    }
    return std::unexpected(std::move(start.error()));
  }
  // The root, mount endpoints and scaffolding are the layout's: nothing below them is removed.
  const std::uint64_t ino = start->inode.addr();
  if (ino == orvix_ll::ROOT_ADDR) {
    return std::unexpected(FsError(LlError(LlError::OutsideRepoInterior{orvix_ll::ROOT_ADDR})));
  }
  if (ll_->layout().node(ino) || ll_->inode_ops().is_layout_only(ino)) {
    return std::unexpected(FsError(LlError(LlError::LayoutBusy{
        start->attr.parent.value_or(orvix_ll::ROOT_ADDR),
        ll_->inode_ops().inode_snapshot(ino) ? ll_->inode_ops().inode_snapshot(ino)->name : std::string(path)})));
  }
  if (start->attr.kind != InodeKind::Directory) {
    return remove_entry(path, false);
  }
  if (!recursive) {
    return std::unexpected(FsError(FsError::IsDirectory{std::string(path)}));
  }
  // A directory goes through the stack twice: first with `visited` false, to be listed, then with
  // `visited` true, to be removed once its children are gone.
  struct Pending {
    std::string path;
    bool visited = false;
  };
  std::vector<Pending> stack;
  stack.push_back({std::string(path), false});
  while (!stack.empty()) {
    Pending top = std::move(stack.back());
    stack.pop_back();
    if (!top.visited) {
      // The second visit must be pushed before the children, so that the stack yields it after
      // them. For /a holding only the directory b, the order is: list /a, list /a/b, remove /a/b,
      // then come back to /a.
      stack.push_back({top.path, true});
      auto entries = read_dir_entries(top.path);
      if (!entries) {
        return std::unexpected(std::move(entries.error()));
      }
      for (const auto& entry : *entries) {
        std::string child = join_child(top.path, entry.name);
        if (entry.kind == kDirKind) {
          // Subdirectories wait on the stack, while everything else is unlinked at once. Links
          // take the unlink branch, so the walk does not descend through them.
          stack.push_back({std::move(child), false});
        } else if (auto removed = remove_entry(child, false); !removed) {
          return removed;
        }
      }
      continue;
    }
    // The start directory is left for the final remove_entry after the loop. Paths are compared in
    // normalized form, so the spelling the caller used does not matter.
    if (same_path(top.path, path)) {
      continue;
    }
    if (auto removed = remove_entry(top.path, true); !removed) {
      return removed;
    }
  }
  return remove_entry(path, true);
}

// ---- Copy ----

std::expected<void, FsError> OrvixFs::cp(std::string_view src, std::string_view dest, bool recursive) {
  // The source is followed through links: copying a link to a file copies the file's content, and
  // a link to a directory counts as a directory.
  auto source = resolve(src);
  if (!source) {
    return std::unexpected(std::move(source.error()));
  }
  if (source->attr.kind == InodeKind::Directory) {
    if (!recursive) {
      return std::unexpected(FsError(FsError::IsDirectory{std::string(src)}));
    }
    return copy_dir(src, dest);
  }
  auto content = read_whole_file(src);
  if (!content) {
    return std::unexpected(std::move(content.error()));
  }
  // write_file replaces the content of an existing destination file and creates missing parent
  // directories for a new one.
  return write_file(dest, *content);
}

std::expected<void, FsError> OrvixFs::copy_dir(std::string_view src, std::string_view dest) {
  // The destination must not exist; a destination at or below the source (once resolved)
  // would copy the copy again, without end.
  if (resolve(dest)) {
    return std::unexpected(FsError(FsError::AlreadyExists{std::string(dest)}));
  }
  auto source = resolve(src);
  if (!source) {
    return std::unexpected(std::move(source.error()));
  }
  auto split = split_parent(dest);
  if (!split) {
    return std::unexpected(std::move(split.error()));
  }
  // The destination's parent, or one of its ancestors, is the source itself.
  for (std::optional<std::uint64_t> at = split->first.inode.addr(); at;) {
    // The climb compares inodes rather than path text, so a destination reached through a link is
    // caught too. Copying /a to /a/b/c starts at the inode of b, climbs to a, and stops there with
    // the error.
    if (*at == source->inode.addr()) {
      return std::unexpected(FsError(FsError::InvalidArgument{"cannot copy a directory into itself"}));
    }
    auto record = ll_->inode_ops().inode_snapshot(*at);
    // The climb ends at an inode that has no parent or no snapshot.
    at = record ? record->attr.parent : std::nullopt;
  }

  // Each pair holds a directory to read and the path of the copy to make. A pair is pushed only
  // after its parent's copy exists, which mkdir_one depends on because it creates no parents.
  std::vector<std::pair<std::string, std::string>> stack;
  stack.emplace_back(std::string(src), std::string(dest));
  while (!stack.empty()) {
    auto [from, to] = std::move(stack.back());
    stack.pop_back();
    if (auto made = mkdir_one(to); !made) {
      return made;
    }
    auto entries = read_dir_entries(from);
    if (!entries) {
      return std::unexpected(std::move(entries.error()));
    }
    for (const auto& entry : *entries) {
      std::string from_child = join_child(from, entry.name);
      std::string to_child = join_child(to, entry.name);
      if (entry.kind == kLinkKind) {
        // A link is copied as a link with its target bytes unchanged, so a relative target is then
        // read from the new location. symlink checks the target again and may refuse it, which
        // ends the copy.
        auto target = readlink(from_child);
        if (!target) {
          return std::unexpected(std::move(target.error()));
        }
        if (auto linked = symlink(*target, to_child); !linked) {
          return linked;
        }
      } else if (entry.kind == kDirKind) {
        stack.emplace_back(std::move(from_child), std::move(to_child));
      } else {
        // The whole file is held in memory between the read and the write, and only its bytes are
        // handed on to the copy.
        auto content = read_whole_file(from_child);
        if (!content) {
          return std::unexpected(std::move(content.error()));
        }
        if (auto written = write_file(to_child, *content); !written) {
          return written;
        }
      }
    }
  }
  return {};
}

// ---- Rename and links ----

std::expected<void, FsError> OrvixFs::rename(std::string_view src, std::string_view dest) {
  // Both parents are resolved afresh on each pass, because a Stale may concern either side. There
  // is one repeat at most: a second Stale goes back to the caller, as does any other error
  // straight away.
  for (int attempt = 0;; ++attempt) {
    auto from = split_parent(src);
    if (!from) {
      return std::unexpected(std::move(from.error()));
    }
    auto to = split_parent(dest);
    if (!to) {
      return std::unexpected(std::move(to.error()));
    }
    auto moved = ll_->namespace_ops().rename(from->first.inode, from->second, to->first.inode, to->second);
    if (moved) {
      return {};
    }
    if (attempt == 0 && moved.error().get<LlError::Stale>()) {
      continue;
    }
    return std::unexpected(FsError(std::move(moved.error())));
  }
}

// Checks the target's form only, and UTF-8 before length. The target is not resolved, so a link to
// a name that does not exist can be made.
std::expected<void, FsError> OrvixFs::symlink(std::span<const std::uint8_t> target, std::string_view path) {
  const std::string_view text(reinterpret_cast<const char*>(target.data()), target.size());
  if (!is_valid_utf8(text)) {
    return std::unexpected(FsError(FsError::InvalidArgument{"invalid UTF-8 in symlink target"}));
  }
  // The limit counts bytes, not characters, and a target of exactly kSymlinkTargetMax bytes
  // passes.
  if (target.size() > kSymlinkTargetMax) {
    return std::unexpected(FsError(FsError::NameTooLong{target.size(), kSymlinkTargetMax}));
  }
  auto split = split_parent(path);
  if (!split) {
    return std::unexpected(std::move(split.error()));
  }
  auto made = ll_->namespace_ops().symlink(split->first.inode, split->second, text);
  if (!made) {
    return std::unexpected(FsError(std::move(made.error())));
  }
  return {};
}

// Hard links are refused as Unsupported, but only after both paths have been looked at, so a
// missing source or a bad parent of the new name is reported first.
std::expected<void, FsError> OrvixFs::link(std::string_view existing, std::string_view new_path) {
  auto source = resolve_nofollow(existing);
  if (!source) {
    return std::unexpected(std::move(source.error()));
  }
  auto split = split_parent(new_path);
  if (!split) {
    return std::unexpected(std::move(split.error()));
  }
  return std::unexpected(FsError(LlError(LlError::Unsupported{"hard links"})));
}

std::expected<void, FsError> OrvixFs::set_metadata(std::string_view path, std::vector<MetadataUpdate> updates) {
  // The updates are converted once, outside the retried call. The lambda hands over the same list
  // on every attempt, so nothing may be moved out of it there.
  std::vector<orvix_ll::NamespaceOps::XattrUpdate> changes;
  changes.reserve(updates.size());
  for (auto& update : updates) {
    changes.push_back({std::move(update.name), std::move(update.value)});
  }
  return on_resolved_again(*this, path, [&](std::uint64_t ino) { return ll_->namespace_ops().set_xattrs(ino, changes); });
}

// Uses the same bounded retry as set_metadata, so a path replaced during the call is resolved
// again.
std::expected<void, FsError> OrvixFs::clear_metadata(std::string_view path) {
  return on_resolved_again(*this, path, [&](std::uint64_t ino) { return ll_->namespace_ops().clear_xattrs(ino); });
}

}  // namespace orvixfs_core::orvix_fs
