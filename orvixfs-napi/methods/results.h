#pragma once
// The result values of the method bodies: stat records, directory entries and string lists.

#include <node_api.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvixfs_napi {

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
[[nodiscard]] napi_value string_list_value(napi_env env, const std::vector<std::string_view>& items);

}  // namespace orvixfs_napi
