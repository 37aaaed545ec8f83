#pragma once
// What the write-ahead log stores of a file besides its content: the version the content is
// based on, and what an entry is seeded from.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "orvixfs-core/orvix_data/write_base.h"
#include "orvixfs-core/orvix_ll/inode/file_wal_key.h"
#include "orvixfs-core/orvix_ll/inode/ll_error.h"
#include "vcs-proto/ids/object_oid.h"

namespace orvixfs_core::orvix_ll {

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

}  // namespace orvixfs_core::orvix_ll
