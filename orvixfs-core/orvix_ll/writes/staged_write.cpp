// One whole-file write or append of a file: its turn, its staging, its publication (stale
// refusals republished), the outcome of the answer, and the take-back of a refused change.
#include "orvixfs-core/orvix_ll/staging/staged_write.h"

#include <variant>

#include "orvixfs-core/heap/ephemeral_heap.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {

constexpr const char* kIoTarget = "orvixfs_core::orvix_ll::io";

using TurnMap = orvix::platform::ShardedMap<std::uint64_t, std::weak_ptr<orvix::platform::FifoMutex<>>>;

bool is_stale(const LlError& error) {
  return error.get<LlError::Stale>() != nullptr || error.get<LlError::StaleWrite>() != nullptr;
}

// One write of a file at a time, from its staging to the end of its publication: a call whose
// publication is refused takes back its own change and no other's.
class WriteTurn {
 public:
  WriteTurn(TurnMap& turns, std::uint64_t addr) : turns_(turns), addr_(addr) {
    lock_ = turns_.entry(addr_, [](auto& slot) {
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
  ~WriteTurn() {
    held_.reset();
    lock_.reset();
    (void)turns_.remove_if(addr_, [](const auto& weak) { return weak.expired(); });
  }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

 private:
  TurnMap& turns_;
  std::uint64_t addr_;
  std::shared_ptr<orvix::platform::FifoMutex<>> lock_;
  std::optional<orvix::platform::FifoMutexGuard<>> held_;
};

}  // namespace

std::expected<void, LlError> StagingOps::publish_written(const FileWalKey& key) {
  for (int attempt = 1;; ++attempt) {
    auto flushed = flush_file_wal(key);
    if (flushed || !is_stale(flushed.error()) || !core_.read_ops().is_wal_key_current(key)) {
      return flushed;  // a stale refusal of a file that left the tree took its bytes with it
    }
    if (attempt >= kWriteAttempts) {
      return std::unexpected(LlError::kept_staged(flushed.error()));
    }
  }
}

std::expected<void, LlError> StagingOps::write_staged(const InodeRef& file, bool created, StagedWriteKind kind,
                                                      std::span<const std::uint8_t> data) {
  const WriteTurn turn(write_turns_, file.addr());
  auto wal = file_wal();
  if (!wal) {
    return std::unexpected(std::move(wal.error()));
  }
  // The change, and what it replaced.
  std::optional<WalUndo> undo;
  FileWalKey key;
  if (kind == StagedWriteKind::Append && data.empty()) {
    if (!created) {
      return {};
    }
    // The empty entry the create staged: published so that the file exists on the service.
    auto own = core_.read_ops().file_wal_key(file.addr());
    if (!own) {
      return std::unexpected(std::move(own.error()));
    }
    key = *own;
    if (auto generation = (*wal)->generation(key); generation && (*wal)->is_dirty(key)) {
      undo = WalUndo{key, *generation, /*was_clean=*/true, 0, std::nullopt};
    }
  } else if (kind == StagedWriteKind::Append) {
    auto appended = retry_while_inode_stale(core_, file.addr(), [&] { return append(file, data, &undo); });
    if (!appended) {
      return std::unexpected(std::move(appended.error()));
    }
    key = appended->second;
  } else {
    auto replaced = retry_while_inode_stale(core_, file.addr(), [&] { return replace_content(file, data, &undo); });
    if (!replaced) {
      return std::unexpected(std::move(replaced.error()));
    }
    key = *replaced;
  }

  auto published = publish_written(key);
  if (published) {
    return published;
  }
  const LlError& error = published.error();
  if (outcome_unknown(error) && !is_stale(error)) {
    // The service may hold the bytes or not: taking them back could leave its copy beside a file
    // that reads as before. They stay staged; the background publisher sends the whole content
    // again (a copy the service holds already is not doubled).
    return std::unexpected(LlError::kept_staged(error));
  }
  if (!undo) {
    return published;  // content kept in a local node: nothing was staged
  }
  // Taken back; after a stale refusal the file left the tree, and this finds nothing left of
  // its bytes. The entry of a file the call created goes in the same step (no sweep can claim
  // the create's empty entry in between); the file itself goes below.
  if (created && !is_stale(error)) {
    undo->was_clean = true;
    undo->content.reset();
  }
  switch (roll_back_write(std::move(*undo))) {
    case WalRollBack::Published: return {};  // a flush of the same content landed meanwhile
    case WalRollBack::Restored:
      if (created && !is_stale(error)) {
        drop_unpublished(key);
      }
      break;
    case WalRollBack::Changed: break;  // written again since: the next flush publishes that
  }
  return published;
}

void StagingOps::drop_unpublished(const FileWalKey& key) {
  auto record = core_.inode_ops().inode_snapshot(key.addr);
  if (!record || record->detached || record->shared->incarnation != key.incarnation ||
      !std::holds_alternative<backing::LocalOnly>(record->backing)) {
    return;
  }
  if (auto wal = file_wal()) {
    (*wal)->remove_key(key);
  }
  if (!record->attr.parent) {
    return;
  }
  const std::uint64_t parent = *record->attr.parent;
  const auto bound = parts_.inodes.bound(parent, record->name);
  if (bound && *bound != key.addr) {
    return;  // the name is another inode's now
  }
  // The pending entry a tracked create made in its directory's local node.
  if (parts_.ephemeral != nullptr) {
    if (auto location = core_.inode_ops().resolve_repo_location(parent)) {
      if (auto dir = parts_.ephemeral->resolve(location->org, location->repo, location->path)) {
        if (auto child = dir->child(record->name); child && child->node && child->node->kind() == heap::EphemeralNodeKind::File) {
          (void)dir->remove_child(record->name, child->node.get());
        }
      }
    }
  }
  core_.inode_ops().remove_child(bound, parent, record->name);
  core_.inode_ops().touch_inode(parent);
  ORVIX_DEBUG(kIoTarget, "dropped a file whose first publication was refused", {"addr", key.addr});
}

void StagingOps::set_background_span(std::function<orvix::platform::tracing::Span()> make) {
  orvix::platform::PlainLock lock(background_span_mutex_);
  background_span_ = std::move(make);
}

orvix::platform::tracing::Span StagingOps::background_span() const {
  std::function<orvix::platform::tracing::Span()> make;
  {
    orvix::platform::PlainLock lock(background_span_mutex_);
    make = background_span_;
  }
  return make ? make() : orvix::platform::tracing::Span{};
}

}  // namespace orvixfs_core::orvix_ll
