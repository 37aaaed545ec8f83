#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <source_location>
#include <vector>

#include "orvixfs-core/orvix_data/write_base.h"
#include "orvixfs-core/orvix_ll/inode/file_wal_key.h"
#include "orvixfs-core/orvix_ll/inode/ll_error.h"
#include "vcs-proto/ids/object_oid.h"

namespace orvixfs_core::orvix_ll {

class OrvixLL;

// What a file holds on the service now: its blob (none for a conflicted entry) and the write
// base its repository's publication gate holds for it (none outside any repository).
struct StoredState {
  std::optional<vcs_proto::BlobOid> oid;
  std::optional<orvix_data::WriteBase> base;

  bool operator==(const StoredState&) const = default;
};

// A file's current content with its stored state.
struct BackingContent {
  std::vector<std::uint8_t> content;
  StoredState state;
};

// Publishes one entry's snapshot: (key, generation, base, content) -> the version the content is
// stored under now. The core's default is its flush_stored_content.
using WalPublisher = std::function<std::expected<StoredState, LlError>(
    const FileWalKey&, std::uint64_t, const std::optional<orvix_data::WriteBase>&, std::span<const std::uint8_t>)>;

// How the write-ahead log reaches the inode core without keeping it alive.
class WalBackend {
 public:
  explicit WalBackend(std::weak_ptr<OrvixLL> ll) : ll_(std::move(ll)) {}

  // A strong reference for one call; "OrvixLL dropped before WAL backend call" when gone.
  [[nodiscard]] std::expected<std::shared_ptr<OrvixLL>, LlError> upgrade_ll(
      std::source_location loc = std::source_location::current()) const;

  [[nodiscard]] const std::weak_ptr<OrvixLL>& ll() const { return ll_; }

  // Errors: the Fault of upgrade_ll, "stored_oid called on non-blob inode", the errors of
  // OrvixLL::file_wal_key and OrvixLL::resolve_repo_location.
  [[nodiscard]] std::expected<StoredState, LlError> stored_oid(std::uint64_t addr) const;

  // The content without staged changes: a conflicted file's conflict view, else what
  // OrvixLL::read_full_blob reads. Errors: those of stored_oid, "itable lookup failed on active
  // inode", and those of the view or of OrvixLL::read_full_blob.
  [[nodiscard]] std::expected<BackingContent, LlError> read_backing(std::uint64_t addr) const;

  // The parent of an inode in the table; none for the root, an inode not in the table, or once
  // the core is gone.
  [[nodiscard]] std::optional<std::uint64_t> parent_of(std::uint64_t addr) const;

 private:
  std::weak_ptr<OrvixLL> ll_;
};

}  // namespace orvixfs_core::orvix_ll
