#pragma once
// Bodies of the reading methods: readText, readBytes, exists, stat, lstat, readdir,
// readdirWithFileTypes, readlink and realpath. Each runs on a worker of the binding's pool
// (blocking on the path layer) and returns the converter of its promise value.

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvixfs-napi/methods/results.h"
#include "orvixfs-napi/frame/outcome.h"
#include "orvixfs-core/orvix_fs/orvix_fs.h"

namespace orvixfs_napi {

using orvixfs_core::orvix_fs::OrvixFs;

// The encoding name is checked before the file is read; the bytes are decoded after it.
[[nodiscard]] Outcome read_text_body(OrvixFs& fs, const std::string& path, const std::optional<std::string>& encoding);
[[nodiscard]] Outcome read_bytes_body(OrvixFs& fs, const std::string& path);
// False when the path does not or cannot name a node (a bad-input failure: not found, a
// non-directory component, a relative path, a link loop); a transient or fatal failure of the
// resolution rejects, so that code creating what "does not exist" cannot overwrite data.
[[nodiscard]] Outcome exists_body(OrvixFs& fs, const std::string& path);
// stat (follow) and lstat: the resolved node's attributes read afresh.
[[nodiscard]] Outcome stat_body(OrvixFs& fs, const std::string& path, bool follow);
[[nodiscard]] Outcome readdir_body(OrvixFs& fs, const std::string& path);
[[nodiscard]] Outcome readdir_with_file_types_body(OrvixFs& fs, const std::string& path);
[[nodiscard]] Outcome readlink_body(OrvixFs& fs, const std::string& path);
[[nodiscard]] Outcome realpath_body(OrvixFs& fs, const std::string& path);

// The result record of stat and lstat.
[[nodiscard]] StatResult stat_result(const orvixfs_core::orvix_ll::InodeAttr& attr);
// Milliseconds since the Unix epoch: (S + N / 1e9) * 1000 in doubles; 0 before the epoch.
[[nodiscard]] double epoch_millis(const orvixfs_core::orvix_ll::Timestamp& time);

// A Buffer over `bytes` without a copy (freed by the Buffer's finaliser); a copy where the
// runtime allows no external buffers; an empty Buffer for no bytes. Throws FrameError.
[[nodiscard]] napi_value buffer_value(napi_env env, std::vector<std::uint8_t> bytes);

}  // namespace orvixfs_napi
