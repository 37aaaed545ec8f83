#include "orvixfs-core/orvix_fs/orvix_fs.h"

#include <algorithm>
#include <span>

#include "orvixfs-core/orvix_fs/path_syntax.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "platform/size_hint.h"
#include "platform/tracing.h"
#include "vcs-proto/wire/wire_reader.h"

namespace orvixfs_core::orvix_fs {

namespace {

using orvix_ll::InodeKind;
using orvix_ll::LlError;

bool utf8(std::string_view text) {
  return vcs_proto::is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Appends `piece` after a "/" unless `out` already ends with one (or `piece` is empty).
void append_piece(std::string& out, std::string_view piece) {
  if (piece.empty()) {
    return;
  }
  if (out.empty() || out.back() != '/') {
    out += '/';
  }
  out += piece;
}

std::string join_names(std::span<const std::string> names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) {
      out += '/';
    }
    out += name;
  }
  return out;
}

// The names of a relative link target, empty pieces and "." dropped; none when it holds "..".
std::optional<std::vector<std::string>> relative_names(std::string_view target) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= target.size();) {
    const auto slash = target.find('/', start);
    const auto end = slash == std::string_view::npos ? target.size() : slash;
    const std::string_view piece = target.substr(start, end - start);
    if (piece == "..") {
      return std::nullopt;
    }
    if (!piece.empty() && piece != ".") {
      out.emplace_back(piece);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  return out;
}

// One walk's outcome.
struct Done {
  ResolvedPath resolved;
  std::string canonical;
};
struct Follow {
  std::string path;
};
using Walk = std::variant<Done, Follow, FsError>;

}  // namespace

OrvixFs::OrvixFs(std::shared_ptr<orvix_ll::OrvixLL> ll) : ll_(std::move(ll)), dir_refs_(std::make_shared<DirRefs>()) {
  // Walks by path find the records of the files they met last time.
  ll_->inode_ops().set_kept_record_limit(orvix_ll::kKeptRecords);
}

std::expected<std::pair<ResolvedPath, std::string>, FsError> OrvixFs::resolve_with(std::string_view path, bool follow_final) {
  return walk_path(path, follow_final, true);
}

std::expected<std::pair<ResolvedPath, std::string>, FsError> OrvixFs::walk_path(std::string_view path, bool follow_final,
                                                                                bool with_canonical) {
  // The path of the current walk: the caller's until a link rewrites it.
  std::string rewritten;
  std::string_view current = path;
  std::uint32_t follows = 0;
  for (;;) {
    Walk walk = [&]() -> Walk {
      auto split = split_absolute_path(current);
      if (!split) {
        return std::move(split.error());
      }
      std::vector<std::string> names(split->begin(), split->end());
      // Once dir_refs keeps the root (it never lets it go), a walk needs no count of its own on
      // it: the root is pinned. The walk of "/" still answers a counted reference.
      orvix_ll::InodeRef here = root_kept_.load(std::memory_order_acquire) && !names.empty()
                                    ? orvix_ll::InodeOps::uncounted_ref(orvix_ll::ROOT_ADDR)
                                    : ll_->inode_ops().root();
      auto attr = ll_->lookup_ops().getattr(here);
      if (!attr) {
        return FsError(std::move(attr.error()));
      }
      orvix_ll::InodeAttr here_attr = *attr;
      std::string canonical = with_canonical ? "/" : "";
      for (std::size_t i = 0; i < names.size();) {
        if (here_attr.kind != InodeKind::Directory) {
          // A file (or a link's target file) with more components after it.
          return FsError(FsError::NotDirectory{std::string(current)});
        }
        auto child = ll_->lookup_ops().lookup(here, names[i]);
        if (!child) {
          retain_dir(std::move(here));
          if (child.error().get<LlError::PathNotFound>() != nullptr) {
            return FsError(FsError::NotFound{std::string(current)});
          }
          return FsError(std::move(child.error()));
        }
        const bool last = i + 1 == names.size();
        if (child->attr.kind == InodeKind::Symlink && (!last || follow_final)) {
          auto target_bytes = ll_->read_ops().readlink(child->inode);
          if (!target_bytes) {
            retain_dir(std::move(here));
            return FsError(std::move(target_bytes.error()));
          }
          const std::string target(target_bytes->begin(), target_bytes->end());
          if (!utf8(target)) {
            retain_dir(std::move(here));
            return FsError(FsError::InvalidArgument{"invalid UTF-8 in symlink target"});
          }
          const std::string rest = join_names(std::span(names).subspan(i + 1));
          std::string next;
          if (!target.empty() && target.front() == '/') {
            next = target;
          } else {
            next = "/" + join_names(std::span(names).first(i));
            append_piece(next, target);
          }
          append_piece(next, rest);
          // A relative target without "..": the names before the link stay resolved, so the
          // walk goes on from the link's directory with the target's names put in its place.
          auto pieces = target.empty() || target.front() == '/' ? std::nullopt : relative_names(target);
          if (!pieces) {
            retain_dir(std::move(here));
            return Follow{std::move(next)};
          }
          if (++follows > SYMLINK_FOLLOW_LIMIT) {
            retain_dir(std::move(here));
            return FsError(FsError::SymlinkLoop{std::string(path)});
          }
          names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
          names.insert(names.begin() + static_cast<std::ptrdiff_t>(i), pieces->begin(), pieces->end());
          rewritten = std::move(next);
          current = rewritten;
          continue;  // on the target's first name, or what follows the link
        }
        retain_dir(std::move(here));
        if (with_canonical) {
          append_piece(canonical, names[i]);
        }
        here = std::move(child->inode);
        here_attr = child->attr;
        ++i;
      }
      if (!here.counted()) {
        here = ll_->inode_ops().root();  // the walk ended on the root it did not count
      }
      return Done{ResolvedPath{std::move(here), here_attr}, std::move(canonical)};
    }();
    if (auto* done = std::get_if<Done>(&walk)) {
      return std::pair{std::move(done->resolved), std::move(done->canonical)};
    }
    if (auto* failed = std::get_if<FsError>(&walk)) {
      return std::unexpected(std::move(*failed));
    }
    if (++follows > SYMLINK_FOLLOW_LIMIT) {
      return std::unexpected(FsError(FsError::SymlinkLoop{std::string(path)}));
    }
    rewritten = std::move(std::get<Follow>(walk).path);
    current = rewritten;
  }
}

std::expected<ResolvedPath, FsError> OrvixFs::resolve(std::string_view path) {
  auto resolved = walk_path(path, true, false);
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  return std::move(resolved->first);
}

std::expected<ResolvedPath, FsError> OrvixFs::resolve_nofollow(std::string_view path) {
  auto resolved = walk_path(path, false, false);
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  return std::move(resolved->first);
}

std::expected<std::pair<ResolvedPath, std::string_view>, FsError> OrvixFs::split_parent(std::string_view path) {
  // Trailing "/" and "." are not components.
  std::string_view text = path;
  for (;;) {
    while (text.size() > 1 && text.back() == '/') {
      text.remove_suffix(1);
    }
    if (text == "/" || text.empty()) {
      break;
    }
    if (text == ".") {
      text = {};
      break;
    }
    if (text.size() >= 2 && text.ends_with("/.")) {
      text.remove_suffix(1);
      continue;
    }
    break;
  }
  if (text.empty() || text == "/") {
    return std::unexpected(FsError(FsError::InvalidArgument{"path has no parent directory"}));
  }
  const auto slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  std::string_view parent;
  if (slash == 0) {
    parent = text.substr(0, 1);
  } else if (slash != std::string_view::npos) {
    parent = text.substr(0, slash);
  }
  if (name == "..") {
    return std::unexpected(FsError(FsError::InvalidArgument{"path has no file name component"}));
  }
  if (!utf8(name)) {
    return std::unexpected(FsError(FsError::InvalidArgument{"invalid UTF-8 in path component"}));
  }
  auto resolved = resolve(parent);
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  return std::pair{std::move(*resolved), name};
}

void OrvixFs::retain_dir(orvix_ll::InodeRef dir) {
  const std::uint64_t ino = dir.addr();
  if (!dir.counted()) {
    return;
  }
  // The root is never given back, so its last use is never asked for. A use is stamped with the
  // number of entries kept before it: a kept directory met again takes the current stamp, read
  // and written only when it moved on, so warm walks write no line that other threads share.
  const bool root = ino == orvix_ll::ROOT_ADDR;
  const bool known = dir_refs_->with(ino, [&](const std::shared_ptr<RetainedDir>* kept) {
    if (kept == nullptr) {
      return false;
    }
    if (!root) {
      const std::uint64_t now = retain_stamp_.load(std::memory_order_relaxed);
      if ((*kept)->last_use.load(std::memory_order_relaxed) != now) {
        (*kept)->last_use.store(now, std::memory_order_relaxed);
      }
    }
    return true;
  });
  if (known) {
    if (ino == orvix_ll::ROOT_ADDR) {
      root_kept_.store(true, std::memory_order_release);
    }
    return;  // dropped here, giving its count back
  }
  auto where = ll_->inode_ops().inode_snapshot(ino);
  auto kept = std::make_shared<RetainedDir>(std::move(dir));
  kept->last_use.store(root ? 0 : retain_stamp_.fetch_add(1) + 1);
  if (where) {
    kept->parent = where->attr.parent;
    kept->name = where->name;
  }
  if (dir_refs_->insert_if_absent(ino, std::move(kept))) {
    if (ino == orvix_ll::ROOT_ADDR) {
      root_kept_.store(true, std::memory_order_release);
    }
    if (retained_since_prune_.fetch_add(1) + 1 >= kPruneEvery) {
      retained_since_prune_.store(0);
      prune_dir_refs();
    }
  }
}

void OrvixFs::prune_dir_refs() {
  // Decide outside the map's locks, then remove only the entries still holding what was judged.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<RetainedDir>>> gone;
  dir_refs_->for_each([&](const std::uint64_t& ino, const std::shared_ptr<RetainedDir>& kept) { gone.emplace_back(ino, kept); });
  auto stale = [&](std::uint64_t ino, const RetainedDir& kept) {
    if (ino == orvix_ll::ROOT_ADDR) {
      return false;
    }
    auto now = ll_->inode_ops().inode_snapshot(ino);
    if (!now || now->detached || now->attr.parent != kept.parent || now->name != kept.name) {
      return true;  // removed, reset or renamed
    }
    if (!now->attr.parent) {
      return false;
    }
    auto bound = ll_->inode_ops().existing_child(*now->attr.parent, now->name);
    return !bound || bound->first != ino;
  };
  // (last use, entry) of the live ones but the root's.
  std::vector<std::pair<std::uint64_t, std::pair<std::uint64_t, std::shared_ptr<RetainedDir>>>> live;
  std::erase_if(gone, [&](const auto& item) {
    if (stale(item.first, *item.second)) {
      return false;
    }
    if (item.first != orvix_ll::ROOT_ADDR) {
      live.emplace_back(item.second->last_use.load(), item);
    }
    return true;
  });
  // Beyond the limit, the least recently used go: a walk of a whole tree does not keep it all.
  const std::size_t limit = dir_ref_limit_.load();
  if (live.size() > limit) {
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i + limit < live.size(); ++i) {
      gone.push_back(std::move(live[i].second));
    }
  }
  std::vector<std::shared_ptr<RetainedDir>> released;
  for (auto& [ino, kept] : gone) {
    if (auto removed = dir_refs_->remove_if(ino, [&](const std::shared_ptr<RetainedDir>& v) { return v == kept; })) {
      released.push_back(std::move(*removed));
    }
  }
  // The references are given back here, after every map lock is free.
}

std::expected<orvix_ll::InodeAttr, FsError> OrvixFs::attributes(std::string_view path, bool follow) {
  auto resolved = follow ? resolve(path) : resolve_nofollow(path);
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  auto attr = ll_->lookup_ops().getattr(resolved->inode);
  if (!attr) {
    return std::unexpected(FsError(std::move(attr.error())));
  }
  return *attr;
}

std::expected<orvix_ll::InodeAttr, FsError> OrvixFs::stat(std::string_view path) { return attributes(path, true); }

std::expected<orvix_ll::InodeAttr, FsError> OrvixFs::lstat(std::string_view path) { return attributes(path, false); }

std::expected<std::vector<std::uint8_t>, FsError> OrvixFs::readlink(std::string_view path) {
  auto resolved = resolve_nofollow(path);
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  if (resolved->attr.kind != InodeKind::Symlink) {
    return std::unexpected(FsError(FsError::InvalidArgument{"not a symlink"}));
  }
  auto target = ll_->read_ops().readlink(resolved->inode);
  if (!target) {
    return std::unexpected(FsError(std::move(target.error())));
  }
  if (!vcs_proto::is_valid_utf8(std::span<const std::uint8_t>(*target))) {
    return std::unexpected(FsError(FsError::InvalidArgument{"invalid UTF-8 in symlink target"}));
  }
  return std::move(*target);
}

std::expected<OrvixFs::Metadata, FsError> OrvixFs::get_metadata(std::string_view path) {
  auto resolved = resolve(path);
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  auto stored = ll_->namespace_ops().get_xattrs(resolved->inode.addr());
  if (!stored) {
    return std::unexpected(FsError(std::move(stored.error())));
  }
  return std::move(*stored);
}

std::expected<std::string, FsError> OrvixFs::realpath(std::string_view path) {
  auto resolved = resolve_with(path, true);
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  return std::move(resolved->second);
}

std::expected<std::vector<std::uint8_t>, FsError> OrvixFs::inode_read(std::string_view path) {
  auto resolved = resolve(path);
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  if (resolved->attr.kind == InodeKind::Directory) {
    return std::unexpected(FsError(FsError::IsDirectory{std::string(path)}));
  }
  auto handle = ll_->read_ops().open(resolved->inode, orvix_ll::OpenFlags());
  if (!handle) {
    return std::unexpected(FsError(std::move(handle.error())));
  }
  // The size after the open: opening a conflicted file settles the length of its text.
  auto attr = ll_->lookup_ops().getattr(resolved->inode);
  if (!attr) {
    return std::unexpected(FsError(std::move(attr.error())));
  }
  // The size is a hint: the content (a blob's own bytes, whatever its tree entry said) ends at
  // the first short read. Within the hint the last read asks for one byte more than the hint
  // leaves, so a right hint ends without another call; past it, reads take whole chunks.
  const std::uint64_t size = attr->size;
  std::vector<std::uint8_t> out;
  orvix::platform::reserve_for_hint(out, size);
  std::uint64_t offset = 0;
  while (true) {
    const std::uint64_t want = offset < size ? std::min<std::uint64_t>(size - offset + 1, READ_CHUNK) : READ_CHUNK;
    auto bytes = ll_->read_ops().read(*handle, offset, static_cast<std::uint32_t>(want));
    if (!bytes) {
      return std::unexpected(FsError(std::move(bytes.error())));
    }
    if (offset == 0 && bytes->size() == want) {
      // A file whose first chunk came from a blob that only this handle keeps: the file is that
      // blob, taken whole instead of copied beside it chunk by chunk.
      if (auto whole = ll_->read_ops().take_kept_blob(*handle, size)) {
        return std::move(*whole);
      }
    }
    orvix::platform::grow_for_hint(out, bytes->size(), size);
    out.insert(out.end(), bytes->begin(), bytes->end());
    offset += bytes->size();
    if (bytes->size() < want) {
      break;
    }
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, FsError> OrvixFs::read_whole_file(std::string_view path) {
  auto components = split_absolute_path(path);
  if (!components) {
    return std::unexpected(std::move(components.error()));
  }
  const std::vector<std::string> names(components->begin(), components->end());
  auto direct = ll_->lookup_ops().direct_read(names, direct_read_hook_);
  if (!direct) {
    return std::unexpected(FsError(std::move(direct.error())));
  }
  if (*direct) {
    return std::move(**direct);
  }
  return inode_read(path);
}

std::expected<std::vector<std::uint8_t>, FsError> OrvixFs::read_file(std::string_view path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  if (bytes->capacity() == bytes->size()) {
    return std::move(*bytes);
  }
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::expected<std::vector<orvix_ll::DirEntry>, FsError> OrvixFs::read_dir(std::string_view path) {
  auto resolved = resolve(path);
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  if (resolved->attr.kind != InodeKind::Directory) {
    return std::unexpected(FsError(FsError::NotDirectory{std::string(path)}));
  }
  auto entries = ll_->lookup_ops().list_dir(resolved->inode, orvix_ll::LookupOps::ListingDetail::Names);
  if (!entries) {
    return std::unexpected(FsError(std::move(entries.error())));
  }
  return std::move(*entries);
}

std::expected<std::vector<DirListEntry>, FsError> OrvixFs::read_dir_entries(std::string_view path) {
  auto entries = read_dir(path);
  if (!entries) {
    return std::unexpected(std::move(entries.error()));
  }
  std::vector<DirListEntry> out;
  out.reserve(entries->size());
  for (auto& entry : *entries) {
    out.push_back(DirListEntry{std::move(entry.name), static_cast<std::uint8_t>(entry.attr.kind)});
  }
  return out;
}

}  // namespace orvixfs_core::orvix_fs
