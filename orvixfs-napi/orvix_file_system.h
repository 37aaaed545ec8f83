#pragma once
// The native object behind a JavaScript `OrvixFileSystem`, its property table and the native
// object behind an `OrvixFileSystemWatcher`.
//
// In this build the file-system core is not linked in: createAsync checks its configuration
// and then refuses, and every method whose body needs the core converts and checks its
// arguments and then rejects with "{method} is not available in this build: ...".

#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace orvixfs_napi {

inline constexpr char kFileSystemClass[] = "OrvixFileSystem";
inline constexpr char kWatcherClass[] = "OrvixFileSystemWatcher";

struct OrvixFileSystem {
  std::string org;
  uint64_t instance_id = 0;
  std::atomic<bool> log_callback_registered{false};
};

struct OrvixFileSystemWatcher {};

// Process-wide counter of file-system instance IDs; the first one drawn is 1.
[[nodiscard]] uint64_t next_instance_id() noexcept;

// Property tables, in registration order.
[[nodiscard]] std::vector<napi_property_descriptor> file_system_properties();
[[nodiscard]] std::vector<napi_property_descriptor> watcher_properties();

// A new JavaScript instance of `OrvixFileSystem` in `env` that owns `native` (destroyed by the
// instance's finaliser). Throws FrameError; `native` is destroyed on failure.
[[nodiscard]] napi_value make_file_system_instance(napi_env env, OrvixFileSystem* native);

// Results of stat/lstat and readdirWithFileTypes, made by the bodies.
struct StatResult {
  bool is_file = false;
  bool is_directory = false;
  bool is_symbolic_link = false;
  uint32_t mode = 0;
  double size = 0;
  double mtime = 0;
};
struct Dirent {
  std::string name;
  bool is_file = false;
  bool is_directory = false;
  bool is_symbolic_link = false;
};
[[nodiscard]] napi_value stat_result_value(napi_env env, const StatResult& stat);
[[nodiscard]] napi_value dirent_list_value(napi_env env, const std::vector<Dirent>& entries);
[[nodiscard]] napi_value string_list_value(napi_env env, const std::vector<std::string>& items);

}  // namespace orvixfs_napi
