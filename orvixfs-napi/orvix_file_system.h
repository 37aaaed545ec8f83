#pragma once
// The native object behind a JavaScript `OrvixFileSystem`, its property table and the native
// object behind an `OrvixFileSystemWatcher`.
//
// createAsync builds the core and the path layer over it.

#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvixfs-core/orvix_fs/orvix_fs.h"

namespace orvixfs_napi {

inline constexpr char kFileSystemClass[] = "OrvixFileSystem";
inline constexpr char kWatcherClass[] = "OrvixFileSystemWatcher";

struct OrvixFileSystem {
  std::string org;
  // The path layer over the core; every body holds its own reference while it runs.
  std::shared_ptr<orvixfs_core::orvix_fs::OrvixFs> fs;
  uint64_t instance_id = 0;
  std::atomic<bool> log_callback_registered{false};
};

struct WatcherState;
struct OrvixFileSystemWatcher {
  std::shared_ptr<WatcherState> state;
};

// Process-wide counter of file-system instance IDs; the first one drawn is 1.
[[nodiscard]] uint64_t next_instance_id() noexcept;

// Property tables, in registration order.
[[nodiscard]] std::vector<napi_property_descriptor> file_system_properties();
[[nodiscard]] std::vector<napi_property_descriptor> watcher_properties();

// A new JavaScript instance of `OrvixFileSystem` in `env` that owns `native` (destroyed by the
// instance's finaliser). Throws FrameError; `native` is destroyed on failure.
[[nodiscard]] napi_value make_file_system_instance(napi_env env, OrvixFileSystem* native);

}  // namespace orvixfs_napi
