#include "orvixfs-napi/methods/results.h"

#include <iterator>
#include <string_view>

#include "orvixfs-napi/frame/js_error.h"

namespace orvixfs_napi {
namespace {

constexpr auto kInstance = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

napi_value bool_value(napi_env env, bool b) {
  napi_value v = nullptr;
  check(napi_get_boolean(env, b, &v), "Failed to create a boolean");
  return v;
}
napi_value string_value(napi_env env, std::string_view s) {
  napi_value v = nullptr;
  check(napi_create_string_utf8(env, s.data(), s.size(), &v), "Failed to create a string");
  return v;
}
napi_property_descriptor data_property(const char* name, napi_value value) {
  return napi_property_descriptor{name, nullptr, nullptr, nullptr, nullptr, value, kInstance, nullptr};
}

}  // namespace

napi_value stat_result_value(napi_env env, const StatResult& stat) {
  napi_value object = nullptr, mode = nullptr, size = nullptr, mtime = nullptr;
  check(napi_create_object(env, &object), "Failed to create an object");
  check(napi_create_uint32(env, stat.mode, &mode), "Failed to create a number");
  check(napi_create_double(env, stat.size, &size), "Failed to create a number");
  check(napi_create_double(env, stat.mtime, &mtime), "Failed to create a number");
  const napi_property_descriptor props[] = {
      data_property("isFile", bool_value(env, stat.is_file)),
      data_property("isDirectory", bool_value(env, stat.is_directory)),
      data_property("isSymbolicLink", bool_value(env, stat.is_symbolic_link)),
      data_property("mode", mode),
      data_property("size", size),
      data_property("mtime", mtime),
  };
  check(napi_define_properties(env, object, std::size(props), props), "Failed to define the stat properties");
  return object;
}

napi_value dirent_list_value(napi_env env, const std::vector<Dirent>& entries) {
  napi_value array = nullptr;
  check(napi_create_array_with_length(env, entries.size(), &array), "Failed to create an array");
  for (size_t i = 0; i < entries.size(); ++i) {
    napi_value object = nullptr;
    check(napi_create_object(env, &object), "Failed to create an object");
    const napi_property_descriptor props[] = {
        data_property("name", string_value(env, entries[i].name)),
        data_property("isFile", bool_value(env, entries[i].is_file)),
        data_property("isDirectory", bool_value(env, entries[i].is_directory)),
        data_property("isSymbolicLink", bool_value(env, entries[i].is_symbolic_link)),
    };
    check(napi_define_properties(env, object, std::size(props), props), "Failed to define the entry properties");
    check(napi_set_element(env, array, static_cast<uint32_t>(i), object), "Failed to set an array element");
  }
  return array;
}

napi_value string_list_value(napi_env env, const std::vector<std::string>& items) {
  napi_value array = nullptr;
  check(napi_create_array_with_length(env, items.size(), &array), "Failed to create an array");
  for (size_t i = 0; i < items.size(); ++i) {
    check(napi_set_element(env, array, static_cast<uint32_t>(i), string_value(env, items[i])), "Failed to set an array element");
  }
  return array;
}

}  // namespace orvixfs_napi
