#pragma once
// Bodies of the namespace and metadata methods: rm, cp, mv, symlink, link, chmod,
// utimes, getMetadata, setMetadata, clearMetadata; and the time conversion of utimes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>

#include "orvixfs-napi/frame/method_error.h"
#include "orvixfs-napi/frame/outcome.h"
#include "orvixfs-core/orvix_fs/orvix_fs.h"

namespace orvixfs_napi {

using orvixfs_core::orvix_fs::OrvixFs;

[[nodiscard]] Outcome rm_body(OrvixFs& fs, const std::string& path, bool recursive, bool force);
[[nodiscard]] Outcome cp_body(OrvixFs& fs, const std::string& src, const std::string& dest, bool recursive);
[[nodiscard]] Outcome mv_body(OrvixFs& fs, const std::string& src, const std::string& dest);
[[nodiscard]] Outcome symlink_body(OrvixFs& fs, const std::string& target, const std::string& path);
[[nodiscard]] Outcome link_body(OrvixFs& fs, const std::string& existing, const std::string& path);
// The mode is any integer from 0 to 2^32 - 1, as Node.js takes it, passed on whole: the core
// reads its execute bits.
[[nodiscard]] Outcome chmod_body(OrvixFs& fs, const std::string& path, double mode);
[[nodiscard]] Outcome utimes_body(OrvixFs& fs, const std::string& path, double atime, double mtime);
[[nodiscard]] Outcome get_metadata_body(OrvixFs& fs, const std::string& path);
[[nodiscard]] Outcome set_metadata_body(OrvixFs& fs, const std::string& path,
                                        const std::unordered_map<std::string, std::optional<std::string>>& metadata);
[[nodiscard]] Outcome clear_metadata_body(OrvixFs& fs, const std::string& path);

}  // namespace orvixfs_napi
