#pragma once
// Where the write-ahead log keeps its heap: the directory choice made from the configured
// directory, the default one (default_wal_dir(), runtime_options.h) and the disk cache.

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "orvixfs-core/heap/scratch_dir.h"

namespace orvixfs_core::orvix_ll {

// Where a disk cache is configured, this is all the log needs of it.
struct DiskCacheDir {
  std::filesystem::path dir;
};
// `configured`, or the disk cache's directory joined with "wal" when `configured` is the default
// (compared component by component) and a disk cache is enabled.
[[nodiscard]] std::filesystem::path resolve_wal_dir(const std::filesystem::path& configured,
                                                    const std::optional<DiskCacheDir>& disk_cache);

// The write-ahead log's own scratch directory for one file system: under the temporary directory
// when the resolved directory is the default one, else inside the resolved directory (so file
// systems sharing a disk cache each get their own subdirectory of "{cache}/wal").
[[nodiscard]] std::expected<heap::ScratchDir, std::error_code> wal_scratch_dir(const std::filesystem::path& configured,
                                                                               const std::optional<DiskCacheDir>& disk_cache);

// True when the two paths name the same components ("/a//b/" and "/a/b" are equal).
[[nodiscard]] bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace orvixfs_core::orvix_ll
