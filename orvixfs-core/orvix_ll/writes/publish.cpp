// Publishing one file's staged content: one apply operation through the repository's write
// handle under its publication gate, then the inode rebound to the blob that holds the content.
//
// One attempt: write admission (a token, no lock), the write handle's write guard, then the
// gate's state_lock and the inode's open_lock for the admission of the file's path. Both are
// released before the service call; an apply hold (which only a publication step waits for) and
// a plain read guard of the checkout cover the call. The bookkeeping takes both locks again.
#include <utility>

#include "orvixfs-core/orvix_data/orvix_data.h"
#include "orvixfs-core/orvix_ll/mutations/mutation_frame.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "vcs-proto/ids/object_oid.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {
constexpr const char* kIoTarget = "orvixfs_core::orvix_ll::io";
}  // namespace

std::expected<StoredState, LlError> StagingOps::publish_attempt(const FileWalKey& key, std::uint64_t generation,
                                                                const std::optional<orvix_data::WriteBase>& base,
                                                                std::vector<std::uint8_t>& content,
                                                                const vcs_proto::BlobOid& oid) {
  const std::uint64_t addr = key.addr;
  if (auto current = core_.read_ops().ensure_wal_key_current(key); !current) {
    return std::unexpected(std::move(current.error()));
  }
  auto names = core_.inode_ops().resolve_org_repo(addr);
  if (!names) {
    return std::unexpected(std::move(names.error()));
  }
  // Write admission; no repository lock.
  auto frame = MutationFrame::for_inode(core_, addr, names->first, names->second, /*repo_lock=*/false);
  const std::shared_ptr<PublicationGate> gate = frame.gate();

  auto seen = core_.inode_ops().inode_snapshot(addr);
  if (!seen || seen->detached || seen->shared->incarnation != key.incarnation) {
    return std::unexpected(LlError(LlError::Stale{addr}));
  }
  const std::shared_ptr<InodeShared> shared = seen->shared;

  // The write handle, with its write guard until the apply is admitted.
  if (auto writer = frame.change_writer(); !writer) {
    return std::unexpected(std::move(writer.error()));
  }
  const vcs_proto::ChangeId change = *frame.change();

  // Admission of this file's path under the gate's state_lock and the inode's lock; both are
  // released before the service call, which an apply hold covers instead.
  std::string path;
  vcs_proto::ApplyOp op;
  std::optional<PublicationGate::ApplyHold> hold;
  {
    auto state = gate->lock_state();
    auto inode_lock = shared->open_lock.lock();
    if (auto current = core_.read_ops().ensure_wal_key_current(key); !current) {
      return std::unexpected(std::move(current.error()));
    }
    auto location = core_.inode_ops().resolve_repo_location(addr);
    if (!location) {
      return std::unexpected(std::move(location.error()));
    }
    if (location->org != names->first || location->repo != names->second || !frame.admits({location->path})) {
      return std::unexpected(LlError(LlError::Stale{addr}));
    }
    // A removal or rename of the path sent meanwhile lands first, locally too: after it the
    // key is gone or the file stands at its new path.
    if (gate->fenced_at_or_above(location->path)) {
      inode_lock.unlock();
      state.unlock();
      frame.release_write_handle();
      gate->wait_unfenced(location->path);
      return publish_attempt(key, generation, base, content, oid);
    }
    auto record = core_.inode_ops().inode_snapshot(addr);
    if (!record) {
      return std::unexpected(LlError::internal("itable lookup failed on active inode"));
    }
    path = location->path;
    // The request takes the claim's bytes: every Stale of this attempt comes before this point,
    // so a retry always finds them in `content`.
    if (std::holds_alternative<backing::LocalOnly>(record->backing)) {
      op.kind =
          vcs_proto::WriteFileOp{path, vcs_proto::FileContent(std::move(content)), vcs_proto::wire_file_mode(record->attr.mode)};
    } else {
      op.kind = vcs_proto::WriteContentOp{path, vcs_proto::FileContent(std::move(content))};
    }
    hold.emplace(gate->hold_apply(path));
    inode_lock.unlock();
    state.unlock();
  }
  frame.write_handle()->share();

  auto applied = frame.write_handle()->apply(change, base, std::move(op));
  if (!applied) {
    // The refresh takes the gate for publication: nothing of ours may be held while it runs.
    hold.reset();
    frame.release_write_handle();
    return std::unexpected(core_.realtime_ops().handle_stale_write(names->first, names->second, std::move(applied.error())));
  }

  // The service holds the content now: what follows is bookkeeping, committed under the
  // state_lock and the inode's lock. A publication step that began meanwhile waits for our hold
  // and has changed nothing yet, so only the inode itself is checked. Failures leave local state
  // stale for the next refresh; the publication itself is reported as the success it is.
  auto bookkeeping = [&]() -> std::expected<void, LlError> {
    auto state = gate->lock_state();
    auto inode_lock = shared->open_lock.lock();
    if (!core_.read_ops().is_wal_key_current(key)) {
      return std::unexpected(LlError(LlError::Stale{addr}));
    }
    const bool rebound = core_.inode_ops().update_inode(addr, [&](InodeRecord& r) {
      if (r.detached || r.shared->incarnation != key.incarnation) {
        return;
      }
      r.backing = backing::Tracked{BlobObject{oid}};
    });
    if (!rebound) {
      return std::unexpected(LlError(LlError::Stale{addr}));
    }
    auto acked = acknowledge_published(*gate, addr, generation, base, path, *applied);
    core_.inode_ops().ignore_file_changed(names->first, names->second, path);
    return acked;
  }();
  hold.reset();
  frame.release_write_handle();
  if (!bookkeeping) {
    ORVIX_WARN(kIoTarget, "published staged content, but local bookkeeping failed", {"addr", addr},
               {"error", bookkeeping.error().debug()});
  } else {
    ORVIX_DEBUG(kIoTarget, "updated inode backing after flush_stored_content", {"addr", addr});
  }
  return StoredState{oid, base};
}

std::expected<StoredState, LlError> StagingOps::flush_stored_content(const FileWalKey& key, std::uint64_t generation,
                                                                     const std::optional<orvix_data::WriteBase>& base,
                                                                     std::vector<std::uint8_t> content) {
  // The blob the content becomes, hashed once and before any lock is taken.
  const vcs_proto::BlobOid oid = vcs_proto::git_blob_oid(content);
  std::optional<std::uint64_t> recorded_epoch;
  for (;;) {
    auto attempt = publish_attempt(key, generation, base, content, oid);
    if (attempt || !attempt.error().get<LlError::Stale>()) {
      if (!attempt) {
        ORVIX_DEBUG(kIoTarget, "flush_stored_content failed", {"error", attempt.error().debug()});
      }
      return attempt;
    }
    // Stale: one more attempt, and more only while publications keep moving the epoch.
    if (!core_.read_ops().is_wal_key_current(key)) {
      return attempt;
    }
    auto names = core_.inode_ops().resolve_org_repo(key.addr);
    if (!names) {
      return std::unexpected(std::move(names.error()));
    }
    auto gate = parts_.gates.gate(names->first, names->second);
    gate->wait_idle();
    if (auto current = core_.read_ops().ensure_wal_key_current(key); !current) {
      return std::unexpected(std::move(current.error()));
    }
    const std::uint64_t epoch = gate->epoch();
    if (recorded_epoch && *recorded_epoch == epoch) {
      return attempt;
    }
    recorded_epoch = epoch;
  }
}

// ---- Acknowledgements on a gate, with the inode's copy and pins ----

std::expected<void, LlError> StagingOps::acknowledge_published(PublicationGate& gate, std::optional<std::uint64_t> ino,
                                                               std::optional<std::uint64_t> generation,
                                                               std::optional<orvix_data::WriteBase> base, std::string path,
                                                               std::uint64_t last_op_id, std::source_location loc) {
  // The inode's copy and the pins, before any lock of the gate.
  std::optional<AckedInode> inode;
  std::vector<InodeRef> pins;
  if (ino) {
    auto snapshot = core_.inode_ops().inode_snapshot(*ino);
    if (!snapshot) {
      return std::unexpected(LlError::internal("acknowledged inode disappeared", loc));
    }
    inode = AckedInode{snapshot->attr, snapshot->name, snapshot->shared->incarnation};
    std::optional<std::uint64_t> next = *ino;
    while (next) {
      auto pin = core_.inode_ops().acquire_inode(*next);
      if (!pin.counted()) {
        return std::unexpected(LlError::internal("acknowledged inode disappeared", loc));  // pins released
      }
      pins.push_back(std::move(pin));
      auto at = core_.inode_ops().inode_snapshot(*next);
      if (!at) {
        return std::unexpected(LlError::internal("acknowledged inode disappeared", loc));
      }
      next = at->attr.parent;
    }
  }
  gate.record_acknowledged(ino, std::move(inode), std::move(pins), generation, std::move(base), std::move(path), last_op_id);
  return {};
}

// ---- OrvixLL: the gate of a mount endpoint ----

PublicationGate* StagingOps::mount_gate(std::uint64_t root) const {
  PublicationGate* cached = nullptr;
  std::shared_ptr<const MountRecord> mount;
  parts_.layout.with_node(root, [&](const LayoutNode* node) {
    const auto* m = node != nullptr ? node->as_mount() : nullptr;
    if (m == nullptr || m->mount == nullptr) {
      return;
    }
    cached = m->mount->gate.load(std::memory_order_acquire);
    if (cached == nullptr) {
      mount = m->mount;
    }
  });
  if (cached != nullptr || mount == nullptr) {
    return cached;
  }
  PublicationGate* gate = parts_.gates.gate(mount->org, mount->repo).get();
  mount->gate.store(gate, std::memory_order_release);
  return gate;
}

}  // namespace orvixfs_core::orvix_ll
