#include "orvixfs-napi/methods/results.h"

#include <iterator>
#include <string_view>

#include "orvixfs-napi/frame/env_state.h"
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

// (names, kinds) -> entries, one character of `kinds` per name ('f' file, 'd' directory, 'l'
// link). Object literals made in JavaScript cost a fraction of four properties defined per entry
// through Node-API, which made the listing's conversion the JavaScript thread's largest cost.
constexpr std::string_view kDirentFactory =
    "(function (names, kinds) {\n"
    "  const out = [];\n"
    "  for (let i = 0; i < names.length; i++) {\n"
    "    const k = kinds.charCodeAt(i);\n"
    "    out[i] = { name: names[i], isFile: k === 102, isDirectory: k === 100, isSymbolicLink: k === 108 };\n"
    "  }\n"
    "  return out;\n"
    "})";

template <class Text>
napi_value string_array(napi_env env, const std::vector<Text>& items) {
  napi_value array = nullptr;
  check(napi_create_array_with_length(env, items.size(), &array), "Failed to create an array");
  for (size_t i = 0; i < items.size(); ++i) {
    check(napi_set_element(env, array, static_cast<uint32_t>(i), string_value(env, items[i])), "Failed to set an array element");
  }
  return array;
}

napi_value dirent_factory(napi_env env) {
  EnvState& state = EnvState::of(env);
  napi_value factory = nullptr;
  if (state.dirent_factory != nullptr) {
    check(napi_get_reference_value(env, state.dirent_factory, &factory), "Failed to read the entry factory");
    if (factory != nullptr) return factory;
  }
  napi_value source = nullptr;
  check(napi_create_string_utf8(env, kDirentFactory.data(), kDirentFactory.size(), &source), "Failed to create a string");
  check(napi_run_script(env, source, &factory), "Failed to compile the entry factory");
  napi_ref ref = nullptr;
  check(napi_create_reference(env, factory, 1, &ref), "Failed to keep the entry factory");
  if (state.dirent_factory != nullptr) release_napi_ref(env, state.dirent_factory);
  state.dirent_factory = ref;
  return factory;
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
  std::vector<std::string_view> names;
  names.reserve(entries.size());
  std::string kinds;
  kinds.reserve(entries.size());
  for (const auto& entry : entries) {
    names.push_back(entry.name);
    kinds.push_back(entry.is_file ? 'f' : entry.is_directory ? 'd' : entry.is_symbolic_link ? 'l' : '-');
  }
  napi_value args[2] = {string_list_value(env, names), nullptr};
  check(napi_create_string_latin1(env, kinds.data(), kinds.size(), &args[1]), "Failed to create a string");
  napi_value global = nullptr, out = nullptr;
  check(napi_get_global(env, &global), "Failed to get the global object");
  check(napi_call_function(env, global, dirent_factory(env), 2, args, &out), "Failed to build the directory entries");
  return out;
}

napi_value string_list_value(napi_env env, const std::vector<std::string>& items) { return string_array(env, items); }

napi_value string_list_value(napi_env env, const std::vector<std::string_view>& items) { return string_array(env, items); }

}  // namespace orvixfs_napi
