// Flushing staged content on demand: one file, or every dirty entry of a repository before a
// version-control operation snapshots its change.
#include <unordered_set>

#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "platform/tracing.h"

namespace orvixfs_core::orvix_ll {

namespace {
constexpr const char* kIoTarget = "orvixfs_core::orvix_ll::io";
constexpr const char* kWalTarget = "orvixfs_core::write_wal";
using KeySet = std::unordered_set<FileWalKey, FileWalKeyHash>;
}  // namespace

std::expected<void, LlError> StagingOps::flush_file(const InodeRef& inode) {
  auto span = ORVIX_SPAN(orvix::platform::tracing::Level::Debug, kIoTarget, "flush_file", {"ino", inode.addr()});
  auto entered = span.enter();
  auto flushed = [&]() -> std::expected<void, LlError> {
    auto key = core_.read_ops().file_wal_key(inode.addr());
    if (!key) {
      return std::unexpected(std::move(key.error()));
    }
    auto wal = file_wal();
    if (!wal) {
      return std::unexpected(std::move(wal.error()));
    }
    // What this flush publishes: the entry as it stands now.
    const std::optional<std::uint64_t> generation = (*wal)->is_dirty(*key) ? (*wal)->generation(*key) : std::nullopt;
    for (int attempt = 1;; ++attempt) {
      auto published = flush_file_wal(*key);
      if (published) {
        return published;
      }
      const LlError& error = published.error();
      if ((error.get<LlError::Stale>() != nullptr || error.get<LlError::StaleWrite>() != nullptr) &&
          core_.read_ops().is_wal_key_current(*key)) {
        if (attempt < kFlushAttempts) {
          continue;
        }
        return std::unexpected(LlError::kept_staged(error));  // still staged: the sweeper goes on
      }
      if (outcome_unknown(error)) {
        // Staged: the sweeper sends the whole content again once the service answers.
        return std::unexpected(LlError::kept_staged(error));
      }
      if (generation) {
        take_back_flush(*key, *generation);
      }
      return published;
    }
  }();
  if (!flushed) {
    ORVIX_DEBUG(kIoTarget, "flush_file failed", {"error", flushed.error().debug()});
  }
  return flushed;
}

std::expected<void, LlError> StagingOps::flush_file_wal(const FileWalKey& key) {
  auto wal = file_wal();
  if (!wal) {
    return std::unexpected(std::move(wal.error()));
  }
  if (auto flushed = publish_staged(**wal, key); !flushed) {
    return std::unexpected(flushed.error().into_ll_error());
  }
  return {};
}

void StagingOps::take_back_flush(const FileWalKey& key, std::uint64_t generation) {
  auto wal = file_wal();
  auto record = core_.inode_ops().inode_snapshot(key.addr);
  if (!wal || !record || record->detached || record->shared->incarnation != key.incarnation) {
    return;
  }
  // A file created here and never published: its publication would have made it. It goes
  // locally, by its own inode; nothing is sent.
  const bool unpublished = std::holds_alternative<backing::LocalOnly>(record->backing);
  WalUndo undo{key, generation, /*was_clean=*/true, 0, std::nullopt};
  if ((*wal)->roll_back(undo) != WalRollBack::Restored) {
    return;  // published meanwhile, or written again since: the next flush publishes it
  }
  if (unpublished) {
    drop_unpublished(key);
    return;
  }
  // The size of what the file reads as again.
  auto content = backing_content(key.addr, nullptr);
  if (!content) {
    ORVIX_WARN(kIoTarget, "could not read the stored content of a file whose flush was taken back", {"addr", key.addr},
               {"error", content.error().debug()});
    return;
  }
  (void)core_.inode_ops().update_inode(key.addr, [&](InodeRecord& r) {
    if (!r.detached && r.shared->incarnation == key.incarnation) {
      r.attr.size = content->content.size();
    }
  });
}

std::expected<void, WalError> StagingOps::publish_staged(FileWal& wal, const FileWalKey& key) {
  auto claim = wal.claim(key);
  if (claim == nullptr) {
    return {};
  }
  // No lock of the log is held here; the claim holds the key's flush lock only.
  auto published = [&] {
    auto span = ORVIX_SPAN(orvix::platform::tracing::Level::Debug, kIoTarget, "OrvixLL::flush_stored_content",
                           {"key", key.debug_form()}, {"generation", claim->generation()},
                           {"base", claim->version().base ? claim->version().base->debug_form() : "None"}, {"ino", ""},
                           {"content_len", static_cast<std::uint64_t>(claim->content().size())});
    auto entered = span.enter();
    if (wal_publisher_) {
      return wal_publisher_(key, claim->generation(), claim->version().base, claim->content());
    }
    return flush_stored_content(key, claim->generation(), claim->version().base, claim->take_content());
  }();
  if (!published) {
    return std::unexpected(WalError::backend(std::move(published.error())));
  }
  wal.complete(*claim, std::move(*published));
  return {};
}

WalFlusher StagingOps::sweep_flusher(std::weak_ptr<OrvixLL> ll) {
  return [ll = std::move(ll)](FileWal& wal, const FileWalKey& key) -> std::expected<void, WalError> {
    auto core = ll.lock();
    if (core == nullptr) {
      return std::unexpected(WalError::backend(LlError::internal("OrvixLL dropped before WAL flush")));
    }
    return core->staging_ops().publish_staged(wal, key);
  };
}

std::expected<void, LlError> StagingOps::flush_repo_wal(std::string_view org, std::string_view repo, vcs_proto::RepoId repo_id) {
  auto wal_ref = file_wal();
  if (!wal_ref) {
    return std::unexpected(std::move(wal_ref.error()));
  }
  FileWal& wal = **wal_ref;

  // Selection. A publication step that someone else runs on the repository is waited for, then
  // the keys are checked again.
  KeySet candidates;
  std::uint64_t skipped = 0;
  for (;;) {
    std::shared_ptr<PublicationGate> busy;
    for (const FileWalKey& key : wal.dirty_keys()) {
      if (key.repo_id != repo_id) {
        auto names = core_.inode_ops().resolve_org_repo(key.addr);
        if (!names || names->first != org || names->second != repo) {
          continue;
        }
      }
      if (!core_.read_ops().is_wal_key_current(key)) {
        // The file was unlinked, detached or replaced: nothing can publish this content any
        // more, and keeping it would fail every later checkpoint of the repository.
        ORVIX_WARN(kWalTarget, "discarding staged content of a file that left the tree", {"key", key.debug_form()});
        wal.remove_key(key);
        continue;
      }
      auto idle = core_.read_ops().check_publication_idle(key);
      if (idle) {
        candidates.insert(key);
      } else if (auto names = core_.inode_ops().resolve_org_repo(key.addr); idle.error().get<LlError::Stale>() && names) {
        busy = parts_.gates.gate(names->first, names->second);
      } else {
        skipped += 1;
      }
    }
    if (busy == nullptr || skipped > 0) {
      break;
    }
    candidates.clear();
    busy->wait_idle();
  }
  if (skipped > 0) {
    ORVIX_WARN(kIoTarget, "checkpoint found dirty WAL keys that are not pathname-current", {"org", std::string(org)},
               {"repo", std::string(repo)}, {"skipped", skipped},
               {"flushed_candidates", static_cast<std::uint64_t>(candidates.size())});
    return std::unexpected(LlError::internal_owned("checkpoint aborted: " + std::to_string(skipped) + " dirty WAL key(s) for " +
                                                   std::string(org) + "/" + std::string(repo) + " are not pathname-current"));
  }
  if (candidates.empty()) {
    return {};
  }

  // Flushing, until no candidate is dirty apart from those that failed once.
  KeySet failed;
  std::optional<WalError> first_error;
  for (;;) {
    const FileWal::Pending pending = wal.pending_keys(candidates, failed);
    if (pending.keys.empty()) {
      if (pending.in_flight.empty()) {
        break;
      }
      // Flushes of others: their ends are awaited, then the entries are looked at again.
      for (const FileWalKey& key : pending.in_flight) {
        wal.await_claims(key);
      }
      continue;
    }
    for (const FileWalKey& key : pending.keys) {
      if (auto flushed = publish_staged(wal, key); !flushed) {
        failed.insert(key);
        if (!first_error) {
          first_error = std::move(flushed.error());
        }
      }
    }
  }
  if (first_error) {
    return std::unexpected(first_error->into_ll_error());
  }
  return {};
}

void StagingOps::report_unpublished_on_drop() {
  const auto* cell = file_wal_.get();
  if (cell == nullptr || *cell == nullptr) {
    return;
  }
  std::vector<std::string> paths;
  for (const FileWalKey& key : (*cell)->dirty_keys()) {
    if (auto location = core_.inode_ops().repo_relative_path(key.addr)) {
      paths.push_back(location->org + "/" + location->repo + "/" + location->path);
    } else {
      paths.push_back(key.debug_form());
    }
  }
  if (!paths.empty()) {
    nlohmann::ordered_json listed = paths;
    ORVIX_ERROR(kWalTarget, "file system dropped with unpublished staged content", {"paths", listed},
                {"count", static_cast<std::uint64_t>(paths.size())});
  }
}

}  // namespace orvixfs_core::orvix_ll
