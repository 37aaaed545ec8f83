#pragma once
// The result values of the method bodies: stat records, directory entries and string lists.

#include <node_api.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

struct DirentList;

// A list of names, gathered by a body off the JavaScript thread into the form that thread turns
// into an array cheapest: one string of the names separated by NULs, which JavaScript cuts.
// A name that holds a NUL (no name from a tree does) makes the list keep its names apart.
class NameList {
 public:
  // The names `name_of(item)` of `items`, in order.
  template <class Items, class NameOf>
  void assign(const Items& items, NameOf name_of) {
    size_t bytes = 0;
    count_ = 0;
    for (const auto& item : items) {
      bytes += std::string_view(name_of(item)).size();
      ++count_;
    }
    joined_.clear();
    joined_.reserve(bytes + count_);
    bool first = true;
    for (const auto& item : items) {
      if (!std::exchange(first, false)) joined_.push_back('\0');
      joined_.append(std::string_view(name_of(item)));
    }
    // One NUL between each two names, or a name held one: then the names stay apart.
    kept_apart_ = count_ != 0 && static_cast<size_t>(std::count(joined_.begin(), joined_.end(), '\0')) != count_ - 1;
    apart_.clear();
    if (kept_apart_) {
      joined_.clear();
      for (const auto& item : items) apart_.emplace_back(std::string_view(name_of(item)));
    }
  }

 private:
  friend napi_value string_list_value(napi_env env, const NameList& names);
  friend napi_value dirent_list_value(napi_env env, const DirentList& entries);
  // The joined string (as Latin-1 when every byte is ASCII, which skips UTF-8 decoding), or the
  // array of the names once they are kept apart.
  [[nodiscard]] napi_value joined_value(napi_env env) const;
  [[nodiscard]] napi_value array_value(napi_env env) const;

  std::string joined_;              // while no name holds a NUL
  std::vector<std::string> apart_;  // every name, when one does
  size_t count_ = 0;
  bool kept_apart_ = false;
};

// readdirWithFileTypes' entries: the names, and one character per name ('f' file, 'd'
// directory, 'l' symbolic link, '-' other).
struct DirentList {
  NameList names;
  std::string kinds;
};

// Makes the functions that build the values below, once per environment at registration.
void make_result_factories(napi_env env);

[[nodiscard]] napi_value stat_result_value(napi_env env, const StatResult& stat);
[[nodiscard]] napi_value dirent_list_value(napi_env env, const DirentList& entries);
[[nodiscard]] napi_value string_list_value(napi_env env, const NameList& names);
[[nodiscard]] napi_value string_list_value(napi_env env, const std::vector<std::string>& items);

}  // namespace orvixfs_napi
