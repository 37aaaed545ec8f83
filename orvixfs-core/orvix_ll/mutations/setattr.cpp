// setattr: size and mode of an inode, through a path or an open handle (live or detached), and
// the truncation of an open with TRUNC.
#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/inode/detached_snapshot.h"
#include "orvixfs-core/orvix_ll/inode/tree_entry.h"
#include "orvixfs-core/orvix_ll/mutations/mutation_frame.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/overlay.h"
#include "orvixfs-core/orvix_ll/paths.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "orvixfs-core/orvix_ll/sync/realtime_watcher.h"
#include "platform/overloaded.h"
#include "platform/tracing.h"
#include <array>
#include <cerrno>
#include <utility>

namespace orvixfs_core::orvix_ll {

namespace {

constexpr const char* kMutateTarget = "orvixfs_core::orvix_ll::mutate";
using orvix::platform::tracing::Level;

using orvix::platform::Overloaded;

// The permission bits a requested mode gives an inode of `kind` that has `current`: a file keeps
// only whether it is executable, a link is always 0o777, a directory keeps its bits.
std::uint16_t requested_bits(InodeKind kind, std::uint16_t current, std::uint32_t mode) {
  switch (kind) {
    case InodeKind::File: return (mode & 0111) != 0 ? MODE_EXECUTABLE : MODE_REGULAR;
    case InodeKind::Symlink: return 0777;
    case InodeKind::Directory: break;
  }
  return current;
}

// The blob a detached inode's private body still defers to, if it does.
std::optional<DetachedBody::DeferredBlob> deferred_blob_of(InodeShared& shared) {
  auto inode_lock = shared.open_lock.lock();
  const auto* cell = shared.detached_body.get();
  if (cell == nullptr) {
    return std::nullopt;
  }
  std::shared_ptr<DetachedBody> body;
  {
    auto snapshot = (*cell)->lock();
    if (const auto* shared_body = std::get_if<std::shared_ptr<DetachedBody>>(&snapshot->body)) {
      body = *shared_body;
    }
  }
  if (body == nullptr) {
    return std::nullopt;
  }
  auto content = body->content.read();
  const auto* deferred = std::get_if<DetachedBody::DeferredBlob>(&*content);
  return deferred ? std::optional<DetachedBody::DeferredBlob>(*deferred) : std::nullopt;
}

}  // namespace

// ---- Truncation on open ----

std::expected<void, LlError> NamespaceOps::open_truncate(const OpenHandle& handle) {
  auto detached = [&] { return handle.shared->detach_mark.load(std::memory_order_acquire) != DETACH_MARK_LIVE; };
  if (detached()) {
    auto done = setattr_detached_handle(handle, 0);
    return done ? std::expected<void, LlError>() : std::unexpected(std::move(done.error()));
  }
  auto live =
      setattr_open_handle(handle, HandleSetattr{.length = 0, .mode = std::nullopt, .atime = std::nullopt, .mtime = std::nullopt});
  if (!live && live.error().get<LlError::Stale>() && detached()) {
    auto done = setattr_detached_handle(handle, 0);
    return done ? std::expected<void, LlError>() : std::unexpected(std::move(done.error()));
  }
  return live ? std::expected<void, LlError>() : std::unexpected(std::move(live.error()));
}

std::expected<InodeAttr, LlError> NamespaceOps::setattr_open_handle(const OpenHandle& handle, const HandleSetattr& request) {
  const std::uint64_t ino = handle.attr.addr;
  if (auto current = core_.read_ops().ensure_handle_current(handle); !current) {
    return std::unexpected(std::move(current.error()));
  }
  std::optional<InodeAttr> cut;
  if (request.length) {
    auto done = truncate_open_handle(handle, *request.length);
    if (!done) {
      return std::unexpected(std::move(done.error()));
    }
    cut = std::move(*done);
  }
  // A mode goes to the setattr body, for the incarnation the handle was opened on.
  if (request.mode) {
    return setattr(*handle.inode, SetattrRequest{.size = std::nullopt,
                                                 .mode = request.mode,
                                                 .atime = request.atime,
                                                 .mtime = request.mtime,
                                                 .expected_incarnation = handle.shared->incarnation});
  }
  if (cut) {
    return std::move(*cut);
  }
  // The attributes of the live record while it still matches the handle, else the handle's.
  auto inode_lock = handle.shared->open_lock.lock();
  auto record = core_.inode_ops().inode_snapshot(ino);
  if (record && !record->detached && record->shared == handle.shared &&
      handle.shared->detach_mark.load(std::memory_order_acquire) == DETACH_MARK_LIVE) {
    return record->attr;
  }
  if (const auto* cell = handle.shared->detached_body.get()) {
    return (*cell)->lock()->attr;
  }
  return handle.attr;
}

std::expected<InodeAttr, LlError> NamespaceOps::truncate_open_handle(const OpenHandle& handle, std::uint64_t length) {
  const std::uint64_t ino = handle.attr.addr;
  // The repository lock and write admission, as a write takes them.
  auto names = core_.inode_ops().resolve_org_repo(ino);
  if (!names) {
    return std::unexpected(std::move(names.error()));
  }
  // An ignored file still read from its blob is copied before any lock is taken; the copy is
  // re-checked against the file's backing under the locks.
  auto fetched = core_.staging_ops().fetch_ignored_blob(ino);
  if (!fetched) {
    return std::unexpected(std::move(fetched.error()));
  }
  // So is the stored content a cut to a non-zero length keeps.
  std::optional<StagingOps::SeedContent> seed;
  if (length > 0) {
    auto read = core_.staging_ops().fetch_seed_content(ino);
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    seed = std::move(*read);
  }
  if (*fetched || seed) {
    if (auto current = core_.read_ops().ensure_handle_current(handle); !current) {
      return std::unexpected(std::move(current.error()));
    }
  }
  // The repository lock and write admission, as a write takes them.
  auto frame = MutationFrame::for_inode(core_, ino, names->first, names->second);
  // A tracked file of a read-only repository is refused before anything is staged.
  auto record = core_.inode_ops().inode_snapshot(ino);
  if (!record || record->detached || record->shared != handle.shared) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  const bool staged_in_log = std::visit(
      Overloaded{[](const backing::Tracked&) { return true; }, [](const backing::Synthetic&) { return true; },
                 [](const backing::BlobCopy& b) { return b.local == nullptr; },
                 [](const backing::LocalOnly& b) { return b.node == nullptr; }, [](const backing::Ignored&) { return false; }},
      record->backing);
  if (staged_in_log) {
    if (auto writable = core_.inode_ops().ensure_writable(ino); !writable) {
      return std::unexpected(std::move(writable.error()));
    }
    if (record->read_only) {
      return std::unexpected(LlError(orvix_data::DataError(orvix_data::DataError::ReadOnly{})));
    }
  }
  frame.lock_state();
  auto path = core_.inode_ops().inode_repo_path(ino);
  if (!path || !frame.admits({*path})) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  auto inode_lock = handle.shared->open_lock.lock();
  if (auto current = core_.read_ops().ensure_handle_current(handle); !current) {
    return std::unexpected(std::move(current.error()));
  }
  // The log creates the entry itself; a truncation to empty reads no stored content.
  if (auto cut = core_.staging_ops().truncate(*handle.inode, length, *fetched ? &**fetched : nullptr, seed ? &*seed : nullptr);
      !cut) {
    return std::unexpected(std::move(cut.error()));
  }
  auto after = core_.inode_ops().inode_snapshot(ino);
  return after ? after->attr : handle.attr;
}

std::expected<InodeAttr, LlError> NamespaceOps::setattr_detached_handle(const OpenHandle& handle,
                                                                        std::optional<std::uint64_t> length,
                                                                        std::optional<Timestamp> mtime,
                                                                        std::optional<std::uint16_t> mode) {
  const std::uint64_t ino = handle.attr.addr;
  InodeShared& shared = *handle.shared;
  // A deferred blob that the cut keeps part of is read with no lock held.
  std::optional<std::pair<vcs_proto::BlobOid, std::vector<std::uint8_t>>> fetched;
  if (length && *length > 0) {
    auto deferred = deferred_blob_of(shared);
    if (deferred) {
      if (parts_.data == nullptr) {
        return std::unexpected(LlError::not_initialized("data layer"));
      }
      auto blob = parts_.data->read_blob(deferred->state, deferred->oid);
      if (!blob) {
        return std::unexpected(LlError(std::move(blob.error())));
      }
      fetched.emplace(deferred->oid, std::move(*blob));
    }
  }
  auto inode_lock = shared.open_lock.lock();
  if (shared.detach_mark.load(std::memory_order_acquire) == DETACH_MARK_LIVE) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  const auto* cell = shared.detached_body.get();
  if (cell == nullptr) {
    return std::unexpected(LlError::internal("detached descriptor has no private snapshot"));
  }
  // Frozen content is cut under the snapshot's mutex; a shared body under its own lock.
  std::shared_ptr<DetachedBody> body;
  {
    auto snapshot = (*cell)->lock();
    if (const auto* failure = std::get_if<FreezeFailure>(&snapshot->body)) {
      return std::unexpected(LlError::internal_owned(failure->text ? *failure->text : std::string()));
    }
    if (!length) {
      // No content change.
    } else if (auto* frozen = std::get_if<FrozenContent>(&snapshot->body)) {
      auto bytes = frozen->bytes ? std::vector<std::uint8_t>(*frozen->bytes) : std::vector<std::uint8_t>();
      bytes.resize(*length, 0);
      frozen->bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    } else if (auto* shared_body = std::get_if<std::shared_ptr<DetachedBody>>(&snapshot->body)) {
      body = *shared_body;
    } else {
      return std::unexpected(LlError::internal("detached descriptor has no mutable body"));
    }
  }
  if (body) {
    auto content = body->content.write();
    auto cut = std::visit(Overloaded{
                              [&](DetachedBody::PrivateCopy& copy) -> std::expected<void, LlError> {
                                if (copy.buffer == nullptr) {
                                  return std::unexpected(LlError::internal("detached descriptor has no mutable body"));
                                }
                                auto resized = heap::HeapBuf::resize(copy.buffer->content(), *length);
                                if (!resized) {
                                  return std::unexpected(WalError::heap(resized.error()).into_ll_error());
                                }
                                return {};
                              },
                              [&](DetachedBody::SharedNode& node) -> std::expected<void, LlError> {
                                if (node.node == nullptr) {
                                  return std::unexpected(LlError::internal("detached descriptor has no mutable body"));
                                }
                                if (auto set = node.node->set_len(*length); !set) {
                                  return std::unexpected(LlError(set.error().into_fault()));
                                }
                                return {};
                              },
                              [&](DetachedBody::DeferredBlob& deferred) -> std::expected<void, LlError> {
                                // The blob becomes a private copy that can be cut.
                                if (parts_.data == nullptr) {
                                  return std::unexpected(LlError::not_initialized("data layer"));
                                }
                                std::vector<std::uint8_t> bytes;
                                if (fetched && fetched->first == deferred.oid) {
                                  bytes = std::move(fetched->second);
                                } else if (*length > 0) {
                                  auto blob = parts_.data->read_blob(deferred.state, deferred.oid);
                                  if (!blob) {
                                    return std::unexpected(LlError(std::move(blob.error())));
                                  }
                                  bytes = std::move(*blob);
                                }
                                bytes.resize(*length, 0);
                                auto wal = core_.staging_ops().file_wal();
                                if (!wal) {
                                  return std::unexpected(std::move(wal.error()));
                                }
                                auto buffer = (*wal)->snapshot_entry(bytes);
                                if (!buffer) {
                                  return std::unexpected(buffer.error().into_ll_error());
                                }
                                *content = DetachedBody::PrivateCopy{std::move(*buffer)};
                                return {};
                              },
                          },
                          *content);
    if (!cut) {
      return std::unexpected(std::move(cut.error()));
    }
  }
  auto snapshot = (*cell)->lock();
  if (length) {
    snapshot->attr.size = *length;
    snapshot->attr.modified = Timestamp::now();
  }
  if (mtime) {
    snapshot->attr.modified = *mtime;
  }
  if (mode) {
    snapshot->attr.mode = *mode;
  }
  return snapshot->attr;
}

namespace {

// Content that belongs to the repository (staged, if at all, in the write-ahead log).
bool is_tracked(const InodeBacking& b) {
  return std::holds_alternative<backing::Tracked>(b) || std::holds_alternative<backing::Synthetic>(b) ||
         (std::holds_alternative<backing::LocalOnly>(b) && std::get<backing::LocalOnly>(b).node == nullptr) ||
         (std::holds_alternative<backing::BlobCopy>(b) && std::get<backing::BlobCopy>(b).local == nullptr);
}

// A file created here and not yet published carries its mode in its first publication.
bool unpublished(const InodeBacking& b) {
  const auto* local = std::get_if<backing::LocalOnly>(&b);
  return local != nullptr && local->node == nullptr;
}

// A request that changes nothing (times only, or a mode that leaves the bits as they are)
// answers with the attributes on any inode: the root, a layout directory, a read-only repo.
// None when the request changes something.
std::optional<std::expected<InodeAttr, LlError>> unchanged_answer(OrvixLL& ll, const InodeRef& inode,
                                                                  const NamespaceOps::SetattrRequest& request) {
  if (request.size) {
    return std::nullopt;
  }
  auto attr = ll.lookup_ops().getattr(inode);
  if (!attr) {
    return std::unexpected(std::move(attr.error()));
  }
  if (!request.mode || requested_bits(attr->kind, attr->mode, *request.mode) == attr->mode) {
    return *attr;
  }
  return std::nullopt;
}

}  // namespace

// The mode change of a file by setattr, under its frame with the state lock held: where the
// bits go depends on the backing.
struct NamespaceOps::ModeChange {
  OrvixLL& ll;
  MutationFrame& frame;
  const std::uint64_t ino;
  const std::string& org;
  const std::string& repo;
  const std::uint16_t bits;
  // The ignored file's blob, read before the locks; none when it was not needed or not there.
  const StagingOps::FetchedBlob* fetched;
  // Taken when the call began on a service file: its mode goes out in the repository's order.
  const bool ordered;
  const std::uint64_t incarnation;

  [[nodiscard]] std::expected<void, LlError> apply(const InodeBacking& current);
  // The mode of a file created here is staged with the file (the service has no such path
  // yet), and on its pending node, which a lookup after an eviction reads it from.
  void stage_unpublished() const;
  // An ignored service file gets a local copy that carries the mode, linked into the local
  // tree so that resets see it as local state.
  [[nodiscard]] std::expected<void, LlError> link_ignored_copy(const vcs_proto::BlobOid& blob);
  // A tracked file's mode is sent to the service under an apply hold of its path only: removals
  // and renames of the path and publication steps wait for it, lookups, reads and writes do not.
  [[nodiscard]] std::expected<void, LlError> publish();
};

std::expected<void, LlError> NamespaceOps::ModeChange::apply(const InodeBacking& current) {
  if (unpublished(current)) {
    stage_unpublished();
  } else if (const auto* local = std::get_if<backing::LocalOnly>(&current); local && local->node) {
    local->node->set_mode(bits);
  } else if (const auto* ignored = std::get_if<backing::Ignored>(&current); ignored && ignored->node) {
    ignored->node->set_mode(bits);
  } else if (const auto* copy = std::get_if<backing::BlobCopy>(&current); copy && copy->local) {
    copy->local->set_mode(bits);
  } else if (const auto* ignored_blob = std::get_if<backing::Ignored>(&current);
             ignored_blob && std::holds_alternative<BlobObject>(ignored_blob->object)) {
    return link_ignored_copy(std::get<BlobObject>(ignored_blob->object).oid);
  } else if (is_tracked(current)) {
    return publish();
  } else {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  return {};
}

void NamespaceOps::ModeChange::stage_unpublished() const {
  if (auto location = ll.inode_ops().resolve_repo_location(ino); location && ll.parts().ephemeral != nullptr) {
    const auto [parent_path, name] = split_parent_name(location->path);
    if (auto dir = ll.parts().ephemeral->resolve(location->org, location->repo, parent_path)) {
      if (auto entry = dir->child(name)) {
        entry->node->set_mode(bits);
      }
    }
  }
}

std::expected<void, LlError> NamespaceOps::ModeChange::link_ignored_copy(const vcs_proto::BlobOid& blob) {
  if (ll.parts().ephemeral == nullptr || ll.parts().overlay == nullptr) {
    return std::unexpected(LlError::not_initialized("ephemeral heap"));
  }
  if (fetched != nullptr && fetched->oid != blob) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  auto node =
      ll.parts().overlay->link_ephemeral(ll, *ll.parts().ephemeral, ino, blob, fetched != nullptr ? &fetched->bytes : nullptr);
  if (!node) {
    return std::unexpected(std::move(node.error()));
  }
  (*node)->set_mode(bits);
  (void)ll.inode_ops().update_inode(ino, [&](InodeRecord& r) {
    if (auto* ig = std::get_if<backing::Ignored>(&r.backing); ig && ig->node == nullptr) {
      ig->node = *node;
    }
  });
  return {};
}

std::expected<void, LlError> NamespaceOps::ModeChange::publish() {
  if (frame.write_handle() == nullptr || frame.change() == nullptr) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  auto location = ll.inode_ops().resolve_repo_location(ino);
  if (!location) {
    return std::unexpected(std::move(location.error()));
  }
  if (location->org != org || location->repo != repo) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  if (!ordered) {
    return std::unexpected(LlError(LlError::Stale{ino}));  // it was no service file when the call began
  }
  vcs_proto::ApplyOp op;
  op.kind = vcs_proto::SetModeOp{location->path, vcs_proto::wire_file_mode(bits)};
  const auto& gate = frame.gate();
  std::optional<PublicationGate::ApplyHold> hold(gate->hold_apply(location->path));
  frame.release_state();
  frame.release_repo_guard();
  frame.write_handle()->share();
  auto applied = frame.write_handle()->apply(*frame.change(), std::nullopt, std::move(op));
  if (!applied) {
    hold.reset();
    frame.release_write_handle();
    return std::unexpected(ll.realtime_ops().handle_stale_write(org, repo, std::move(applied.error())));
  }
  // The bookkeeping under state_lock: a step that began meanwhile waits for the hold, so only
  // the inode itself can have changed.
  frame.lock_state();
  const bool same = ll.inode_ops().update_inode(ino, [&](InodeRecord& r) {
    if (r.detached || r.shared->incarnation != incarnation) {
      return;
    }
    r.attr.mode = bits;
  });
  if (!same) {
    return std::unexpected(LlError(LlError::Stale{ino}));
  }
  if (auto acked =
          ll.staging_ops().acknowledge_published(*frame.gate(), ino, std::nullopt, std::nullopt, location->path, *applied);
      !acked) {
    return std::unexpected(std::move(acked.error()));
  }
  return {};
}

std::expected<InodeAttr, LlError> NamespaceOps::setattr(const InodeRef& inode, const SetattrRequest& request) {
  const std::uint64_t ino = inode.addr();
  auto span = ORVIX_SPAN(Level::Debug, kMutateTarget, "setattr",
                         {"size", request.size ? std::to_string(*request.size) : std::string("None")},
                         {"mode", request.mode ? std::to_string(*request.mode) : std::string("None")}, {"ino", ino});
  auto entered = span.enter();
  return logged<InodeAttr>("setattr", [&]() -> std::expected<InodeAttr, LlError> {
    if (auto answer = unchanged_answer(core_, inode, request)) {
      return std::move(*answer);
    }
    if (ino == ROOT_ADDR || core_.inode_ops().is_layout_only(ino) || parts_.layout.node(ino)) {
      return std::unexpected(LlError(LlError::NotRepoInterior{ino}));
    }
    auto record = core_.inode_ops().inode_snapshot(ino);
    if (!record || is_tracked(record->backing)) {
      if (auto writable = core_.inode_ops().ensure_writable(ino); !writable) {
        return std::unexpected(std::move(writable.error()));
      }
    }
    record = core_.inode_ops().inode_snapshot(ino);
    if (!live(record) || (request.expected_incarnation && record->shared->incarnation != *request.expected_incarnation)) {
      return std::unexpected(LlError(LlError::Stale{ino}));
    }
    if (auto attr = core_.lookup_ops().getattr(inode); !attr) {
      return std::unexpected(std::move(attr.error()));
    }
    auto names = core_.inode_ops().resolve_org_repo(ino);
    if (!names) {
      return std::unexpected(std::move(names.error()));
    }
    const auto& [org, repo] = *names;
    // Stored content is read before the locks: an ignored file's blob for its local copy, and
    // what a cut to a non-zero length keeps of a committed file.
    auto fetched = core_.staging_ops().fetch_ignored_blob(ino);
    if (!fetched) {
      return std::unexpected(std::move(fetched.error()));
    }
    std::optional<StagingOps::SeedContent> seed;
    if (request.size && *request.size > 0) {
      auto read = core_.staging_ops().fetch_seed_content(ino);
      if (!read) {
        return std::unexpected(std::move(read.error()));
      }
      seed = std::move(*read);
    }
    const bool sends_mode =
        request.mode && record->attr.kind == InodeKind::File && is_tracked(record->backing) && !unpublished(record->backing);
    // A mode sent to the service goes out under an apply hold of the path only; mode changes of
    // the repository keep their order by order_mutations.
    std::optional<orvix::platform::FifoMutexGuard<>> mutation_order;
    if (sends_mode) {
      mutation_order.emplace(parts_.gates.gate(org, repo)->order_mutations());
    }
    auto frame = MutationFrame::for_inode(core_, ino, org, repo);
    if (sends_mode) {
      if (auto writer = frame.change_writer(); !writer) {
        return std::unexpected(std::move(writer.error()));
      }
    }
    frame.lock_state();
    auto at = core_.inode_ops().resolve_repo_location(ino);
    if (!at || at->org != org || at->repo != repo || !frame.admits({at->path}) || !live(core_.inode_ops().inode_snapshot(ino))) {
      return std::unexpected(LlError(LlError::Stale{ino}));
    }
    if (request.size) {
      if (auto cut = core_.staging_ops().truncate(inode, *request.size, *fetched ? &**fetched : nullptr, seed ? &*seed : nullptr);
          !cut) {
        return std::unexpected(std::move(cut.error()));
      }
    }
    auto after = core_.inode_ops().inode_snapshot(ino);
    if (!after) {
      return std::unexpected(LlError(LlError::Stale{ino}));
    }
    InodeAttr attr = after->attr;
    if (!request.mode) {
      return attr;
    }
    const std::uint16_t bits = requested_bits(attr.kind, attr.mode, *request.mode);
    if (bits == attr.mode || attr.kind != InodeKind::File) {
      (void)core_.inode_ops().update_inode(ino, [&](InodeRecord& r) { r.attr.mode = bits; });
      attr.mode = bits;
      return attr;
    }
    ModeChange change{core_,
                      frame,
                      ino,
                      org,
                      repo,
                      bits,
                      *fetched ? &**fetched : nullptr,
                      mutation_order.has_value(),
                      after->shared->incarnation};
    if (auto applied = change.apply(after->backing); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
    if (!core_.inode_ops().update_inode(ino, [&](InodeRecord& r) { r.attr.mode = bits; })) {
      return std::unexpected(LlError(LlError::Stale{ino}));
    }
    attr.mode = bits;
    return attr;
  }());
}

}  // namespace orvixfs_core::orvix_ll
