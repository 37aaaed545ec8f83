#include "orvixfs-napi/methods/results.h"

#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "orvixfs-napi/frame/env_state.h"
#include "orvixfs-napi/frame/js_error.h"

namespace orvixfs_napi {
namespace {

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

// (joined, count) -> the `count` names that `joined` holds separated by NULs. One string made
// through Node-API and split in JavaScript costs a fraction of a string made and an element set
// per name, which were most of a listing's cost on the JavaScript thread.
constexpr std::string_view kNamesFactory =
    "(function (joined, count) {\n"
    "  return count === 0 ? [] : joined.split('\\0');\n"
    "})";

// (names, kinds) -> entries, one character of `kinds` per name ('f' file, 'd' directory, 'l'
// link). Object literals made in JavaScript cost a fraction of four properties defined per entry
// through Node-API.
constexpr std::string_view kDirentFactory =
    "(function (names, kinds) {\n"
    "  const out = [];\n"
    "  for (let i = 0; i < names.length; i++) {\n"
    "    const k = kinds.charCodeAt(i);\n"
    "    out[i] = { name: names[i], isFile: k === 102, isDirectory: k === 100, isSymbolicLink: k === 108 };\n"
    "  }\n"
    "  return out;\n"
    "})";

// (isFile, isDirectory, isSymbolicLink, mode, size, mtime) -> a stat result. One object
// literal instead of six properties defined through Node-API, whose names V8 would look up in
// its string table on every call.
constexpr std::string_view kStatFactory =
    "(function (isFile, isDirectory, isSymbolicLink, mode, size, mtime) {\n"
    "  return { isFile, isDirectory, isSymbolicLink, mode, size, mtime };\n"
    "})";

// The items joined by NULs, or nullopt when one of them holds a NUL (no name from a tree does).
template <class Text>
std::optional<std::string> joined_names(const std::vector<Text>& items) {
  size_t total = items.size();
  for (const auto& item : items) {
    if (std::string_view(item).find('\0') != std::string_view::npos) return std::nullopt;
    total += std::string_view(item).size();
  }
  std::string joined;
  joined.reserve(total);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) joined.push_back('\0');
    joined.append(items[i]);
  }
  return joined;
}

template <class Text>
napi_value element_array(napi_env env, const std::vector<Text>& items) {
  napi_value array = nullptr;
  check(napi_create_array_with_length(env, items.size(), &array), "Failed to create an array");
  for (size_t i = 0; i < items.size(); ++i) {
    check(napi_set_element(env, array, static_cast<uint32_t>(i), string_value(env, items[i])), "Failed to set an array element");
  }
  return array;
}

// The function compiled from `source`, kept in `slot` of the environment's state.
napi_value cached_function(napi_env env, napi_ref EnvState::*slot, std::string_view source) {
  EnvState& state = EnvState::of(env);
  napi_value function = nullptr;
  if (state.*slot != nullptr) {
    check(napi_get_reference_value(env, state.*slot, &function), "Failed to read a result factory");
    if (function != nullptr) return function;
  }
  napi_value text = nullptr;
  check(napi_create_string_utf8(env, source.data(), source.size(), &text), "Failed to create a string");
  check(napi_run_script(env, text, &function), "Failed to compile a result factory");
  napi_ref ref = nullptr;
  check(napi_create_reference(env, function, 1, &ref), "Failed to keep a result factory");
  if (state.*slot != nullptr) release_napi_ref(env, state.*slot);
  state.*slot = ref;
  return function;
}

napi_value call_factory(napi_env env, napi_ref EnvState::*slot, std::string_view source, size_t argc, const napi_value* argv,
                        const char* failure) {
  napi_value global = nullptr, out = nullptr;
  check(napi_get_global(env, &global), "Failed to get the global object");
  check(napi_call_function(env, global, cached_function(env, slot, source), argc, argv, &out), failure);
  return out;
}

template <class Text>
napi_value string_array(napi_env env, const std::vector<Text>& items) {
  auto joined = joined_names(items);
  if (!joined) return element_array(env, items);
  napi_value args[2] = {string_value(env, *joined), nullptr};
  check(napi_create_uint32(env, static_cast<uint32_t>(items.size()), &args[1]), "Failed to create a number");
  return call_factory(env, &EnvState::names_factory, kNamesFactory, std::size(args), args, "Failed to build a list of names");
}

}  // namespace

napi_value stat_result_value(napi_env env, const StatResult& stat) {
  napi_value args[6] = {bool_value(env, stat.is_file),
                        bool_value(env, stat.is_directory),
                        bool_value(env, stat.is_symbolic_link),
                        nullptr,
                        nullptr,
                        nullptr};
  check(napi_create_uint32(env, stat.mode, &args[3]), "Failed to create a number");
  check(napi_create_double(env, stat.size, &args[4]), "Failed to create a number");
  check(napi_create_double(env, stat.mtime, &args[5]), "Failed to create a number");
  return call_factory(env, &EnvState::stat_factory, kStatFactory, std::size(args), args, "Failed to build the stat result");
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
  napi_value args[2] = {string_array(env, names), nullptr};
  check(napi_create_string_latin1(env, kinds.data(), kinds.size(), &args[1]), "Failed to create a string");
  return call_factory(env, &EnvState::dirent_factory, kDirentFactory, std::size(args), args,
                      "Failed to build the directory entries");
}

napi_value string_list_value(napi_env env, const std::vector<std::string>& items) { return string_array(env, items); }

napi_value string_list_value(napi_env env, const std::vector<std::string_view>& items) { return string_array(env, items); }

}  // namespace orvixfs_napi
