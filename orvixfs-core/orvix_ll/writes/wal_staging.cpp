// The core's side of the write-ahead log: what an entry is seeded from, the version of a file
// and the pins of a dirty entry, handed to the log with each change.
#include <limits>
#include <type_traits>

#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"

namespace orvixfs_core::orvix_ll {

namespace {

// A size of 4294967295 passes and 4294967296 is refused, so the length always fits the 32-bit
// count that stage_write returns.
std::expected<void, WalError> write_size_allowed(std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(WalError::backend(LlError(LlError::InvalidArgument{"write larger than 4 GiB - 1"})));
  }
  return {};
}

}  // namespace

// Runs a staging change with the file's pins.
struct StagingOps::WalPinning {
  // Runs `change` with the pins of the file when its entry is clean (taken before any lock of the
  // log), and again with new pins should the entry turn clean before the change lands.
  template <class Change>
  static auto with_pins(OrvixLL& ll, FileWal& wal, const FileWalKey& key, Change&& change)
      -> std::expected<typename std::invoke_result_t<Change&, WalPins>::value_type::value_type, WalError> {
    // Each round has three outcomes: an error ends the loop, a filled optional is the result, and
    // an empty optional goes round again, where is_dirty is asked afresh. `change` may therefore
    // run more than once and must not use up what it captures; the callers' lambdas move nothing
    // but the pins they are given.
    for (;;) {
      // Declared inside the loop because the move below hands the pins over; a further round must
      // start from a new vector. For a dirty entry it stays empty.
      WalPins pins;
      if (!wal.is_dirty(key)) {
        pins = ll.staging_ops().wal_pins(key.addr);
      }
      auto changed = change(std::move(pins));
      if (!changed) {
        return std::unexpected(std::move(changed.error()));
      }
      if (*changed) {
        return std::move(**changed);
      }
    }
  }
};

// Walks from the file up its chain of parents and pins each address on the way, the file first.
// File 12 in directory 5 under a root 1 without a parent gives pins for 12, 5 and 1. An address
// whose snapshot is missing is still pinned, but the walk ends there.
std::vector<InodeRef> StagingOps::wal_pins(std::uint64_t addr) {
  std::vector<InodeRef> pins;
  std::optional<std::uint64_t> next = addr;
  while (next) {
    pins.push_back(InodeRef::from_weak(core_.weak_from_this(), *next));
    auto snapshot = core_.inode_ops().inode_snapshot(*next);
    next = snapshot ? snapshot->attr.parent : std::nullopt;
  }
  return pins;
}

// Makes sure the log has an entry before a change that keeps part of the old bytes. An entry that
// exists is left as it is and `seed` stays unused; otherwise the content and its stored version
// enter the log together.
std::expected<void, WalError> StagingOps::stage_entry(FileWal& wal, const FileWalKey& key, SeedContent* seed) {
  if (wal.contains(key)) {
    return {};
  }
  auto backing = backing_content(key.addr, seed);
  if (!backing) {
    return std::unexpected(WalError::backend(std::move(backing.error())));
  }
  return wal.seed(key, std::move(*backing));
}

std::expected<std::uint32_t, WalError> StagingOps::stage_write(FileWal& wal, const FileWalKey& key, std::uint64_t offset,
                                                               std::span<const std::uint8_t> data, SeedContent* seed) {
  if (auto allowed = write_size_allowed(data.size()); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  if (auto staged = stage_entry(wal, key, seed); !staged) {
    return std::unexpected(std::move(staged.error()));
  }
  return WalPinning::with_pins(core_, wal, key, [&](WalPins pins) { return wal.write(key, offset, data, std::move(pins)); });
}

// The value returned is the offset the data landed at, which BackingWrite::to_log needs to work
// out the new file size.
std::expected<std::uint64_t, WalError> StagingOps::stage_append(FileWal& wal, const FileWalKey& key,
                                                                std::span<const std::uint8_t> data, SeedContent* seed,
                                                                WalUndo* undo) {
  if (auto allowed = write_size_allowed(data.size()); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  if (auto staged = stage_entry(wal, key, seed); !staged) {
    return std::unexpected(std::move(staged.error()));
  }
  return WalPinning::with_pins(core_, wal, key, [&](WalPins pins) { return wal.append(key, data, std::move(pins), undo); });
}

std::expected<void, WalError> StagingOps::stage_truncate(FileWal& wal, const FileWalKey& key, std::uint64_t new_len,
                                                         SeedContent* seed) {
  if (new_len == 0) {
    return stage_replace(wal, key, {});  // reads no stored content
  }
  if (auto staged = stage_entry(wal, key, seed); !staged) {
    return staged;
  }
  auto cut = WalPinning::with_pins(core_, wal, key, [&](WalPins pins) { return wal.truncate(key, new_len, std::move(pins)); });
  if (!cut) {
    return std::unexpected(std::move(cut.error()));
  }
  return {};
}

// Replaces the whole content, so no entry is seeded first. Without an entry the log would not know
// which stored version the new bytes stand on, so that version is looked up here and passed along;
// with an entry it stays empty. Pins are handed over whether the entry is dirty or clean, which is
// why this change does without the with_pins loop.
std::expected<void, WalError> StagingOps::stage_replace(FileWal& wal, const FileWalKey& key, std::span<const std::uint8_t> data,
                                                        WalUndo* undo) {
  std::optional<WalVersion> vacant_version;
  if (!wal.contains(key)) {
    auto stored = stored_oid(key.addr);
    if (!stored) {
      return std::unexpected(WalError::backend(std::move(stored.error())));
    }
    vacant_version = std::move(*stored);
  }
  return wal.replace(key, data, wal_pins(key.addr), std::move(vacant_version), undo);
}

// Gathers what a new log entry starts from: the stored version and the bytes. With a `seed` the
// bytes were read earlier and are only checked and moved out, so one seed serves one entry;
// without it they are read here.
std::expected<BackingContent, LlError> StagingOps::backing_content(std::uint64_t addr, SeedContent* seed) {
  auto current = core_.read_ops().file_wal_key(addr);
  if (!current) {
    return std::unexpected(std::move(current.error()));
  }
  auto state = stored_oid(addr);
  if (!state) {
    return std::unexpected(std::move(state.error()));
  }
  auto snapshot = core_.inode_ops().inode_snapshot(addr);
  if (!snapshot) {
    return std::unexpected(LlError::internal("itable lookup failed on active inode"));
  }
  BackingContent out;
  out.state = std::move(*state);
  if (seed != nullptr) {
    // The seed was read before the locks, so it must still describe this file. If it was read from
    // blob A and the backing is now blob B, using it would pair A's bytes with B's version; the
    // result is Stale instead.
    if (seed->key != *current || seed->backing != snapshot->backing || snapshot->detached) {
      return std::unexpected(LlError(LlError::Stale{addr}));
    }
    out.content = std::move(seed->bytes);
    return out;
  }
  // Such a file has no blob to read. Its bytes come from the side content of this incarnation, and
  // a file without any starts empty.
  if (std::holds_alternative<backing::Synthetic>(snapshot->backing)) {
    out.content = core_.inode_ops().side_content(addr, snapshot->shared->incarnation).value_or(std::vector<std::uint8_t>());
    return out;
  }
  // A conflicted file shows its conflict view; that is what a write starts from.
  auto view = core_.read_ops().conflict_content(addr);
  if (!view) {
    return std::unexpected(std::move(view.error()));
  }
  auto content =
      *view ? std::expected<std::vector<std::uint8_t>, LlError>(std::move(**view)) : core_.read_ops().read_full_blob(addr);
  if (!content) {
    return std::unexpected(std::move(content.error()));
  }
  // The key is looked up again after the read, so a file that lost its key in the meantime gives
  // an error and the bytes are dropped.
  if (auto key = core_.read_ops().file_wal_key(addr); !key) {
    return std::unexpected(std::move(key.error()));
  }
  out.content = std::move(*content);
  return out;
}

std::expected<StoredState, LlError> StagingOps::stored_oid(std::uint64_t addr) const {
  if (auto key = core_.read_ops().file_wal_key(addr); !key) {
    return std::unexpected(std::move(key.error()));
  }
  // Tracked blobs, conflicted entries and files created locally only.
  struct Stored {
    std::optional<vcs_proto::BlobOid> oid;
  };
  // Two kinds of absence must stay apart. An empty outer optional means the inode holds no file
  // content, such as a missing record or a tracked directory, and becomes an error below. A Stored
  // with an empty oid is a valid answer: the file exists but has no single blob behind it.
  auto stored = parts_.inodes.with(addr, [](const InodeRecord* record) -> std::optional<Stored> {
    if (record == nullptr) {
      return std::nullopt;
    }
    if (record->attr.kind == InodeKind::File && std::holds_alternative<backing::LocalOnly>(record->backing)) {
      return Stored{std::nullopt};  // created here: no service object yet
    }
    const auto* tracked = std::get_if<backing::Tracked>(&record->backing);
    if (tracked == nullptr) {
      return std::nullopt;
    }
    if (const auto* blob = std::get_if<BlobObject>(&tracked->object)) {
      return Stored{blob->oid};
    }
    if (std::holds_alternative<ConflictedObject>(tracked->object)) {
      return Stored{std::nullopt};
    }
    return std::nullopt;
  });
  if (!stored) {
    return std::unexpected(LlError::internal("stored_oid called on non-blob inode"));
  }
  if (auto key = core_.read_ops().file_wal_key(addr); !key) {
    return std::unexpected(std::move(key.error()));
  }
  // An inode outside a repository has no gate to ask, so its state carries the oid without a write
  // base.
  if (!core_.inode_ops().inode_repo(addr)) {
    return StoredState{stored->oid, std::nullopt};
  }
  auto location = core_.inode_ops().resolve_repo_location(addr);
  if (!location) {
    return std::unexpected(std::move(location.error()));
  }
  auto gate = parts_.gates.gate(location->org, location->repo);
  return StoredState{stored->oid, gate->write_base_for(location->path)};
}

// The log can be set once; a second call fails and reports it.
std::expected<void, LlError> StagingOps::set_file_wal(std::shared_ptr<FileWal> wal) {
  if (!file_wal_.set(std::move(wal))) {
    return std::unexpected(LlError::internal("file_wal already initialized"));
  }
  return {};
}

// A slot not yet set and one holding a null pointer give the same error, so callers may
// dereference a returned log without a null check.
std::expected<std::shared_ptr<FileWal>, LlError> StagingOps::file_wal(std::source_location loc) const {
  if (const auto* wal = file_wal_.get(); wal != nullptr && *wal != nullptr) {
    return *wal;
  }
  return std::unexpected(LlError::not_initialized("file_wal", loc));
}

}  // namespace orvixfs_core::orvix_ll
