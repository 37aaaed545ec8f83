#include "orvixfs-napi/methods/results.h"

#include <cstdint>
#include <cstring>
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
// through Node-API and cut in JavaScript costs a fraction of a string made and an element set
// per name, which were most of a listing's cost on the JavaScript thread. Cutting at indexOf
// into an array of the final length costs about half of String.prototype.split, whose runtime
// call dominated what was left. (Beyond 64 Ki names the array grows instead: V8 would give an
// array made that long slow elements.)
constexpr std::string_view kNamesFactory =
    "(function (joined, count) {\n"
    "  const out = count < 65536 ? new Array(count) : [];\n"
    "  for (let i = 0, start = 0; i < count; i++) {\n"
    "    const end = i + 1 === count ? joined.length : joined.indexOf('\\0', start);\n"
    "    out[i] = joined.substring(start, end);\n"
    "    start = end + 1;\n"
    "  }\n"
    "  return out;\n"
    "})";

// (names, kinds) -> entries, one character of `kinds` per name ('f' file, 'd' directory, 'l'
// link); `names` is the names joined as for kNamesFactory and cut the same way, or an array.
// Object literals made in JavaScript cost a fraction of four properties defined per entry
// through Node-API.
constexpr std::string_view kDirentFactory =
    "(function (names, kinds) {\n"
    "  const count = kinds.length;\n"
    "  const out = count < 65536 ? new Array(count) : [];\n"
    "  const entry = (name, k) => ({ name, isFile: k === 102, isDirectory: k === 100, isSymbolicLink: k === 108 });\n"
    "  if (typeof names !== 'string') {\n"
    "    for (let i = 0; i < count; i++) out[i] = entry(names[i], kinds.charCodeAt(i));\n"
    "    return out;\n"
    "  }\n"
    "  for (let i = 0, start = 0; i < count; i++) {\n"
    "    const end = i + 1 === count ? names.length : names.indexOf('\\0', start);\n"
    "    out[i] = entry(names.substring(start, end), kinds.charCodeAt(i));\n"
    "    start = end + 1;\n"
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

namespace {
// Whether every byte is below 0x80, eight at a time.
bool is_ascii(std::string_view s) {
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    bits |= word;
  }
  for (; i < s.size(); ++i) bits |= static_cast<unsigned char>(s[i]);
  return (bits & 0x8080808080808080ULL) == 0;
}
}  // namespace

napi_value NameList::joined_value(napi_env env) const {
  napi_value v = nullptr;
  const napi_status status = is_ascii(joined_) ? napi_create_string_latin1(env, joined_.data(), joined_.size(), &v)
                                               : napi_create_string_utf8(env, joined_.data(), joined_.size(), &v);
  check(status, "Failed to create a string");
  return v;
}

napi_value NameList::array_value(napi_env env) const {
  napi_value array = nullptr;
  check(napi_create_array_with_length(env, apart_.size(), &array), "Failed to create an array");
  for (size_t i = 0; i < apart_.size(); ++i) {
    check(napi_set_element(env, array, static_cast<uint32_t>(i), string_value(env, apart_[i])), "Failed to set an array element");
  }
  return array;
}

napi_value string_list_value(napi_env env, const NameList& names) {
  if (names.kept_apart_) return names.array_value(env);
  napi_value args[2] = {names.joined_value(env), nullptr};
  check(napi_create_uint32(env, static_cast<uint32_t>(names.count_), &args[1]), "Failed to create a number");
  return call_factory(env, &EnvState::names_factory, kNamesFactory, std::size(args), args, "Failed to build a list of names");
}

napi_value string_list_value(napi_env env, const std::vector<std::string>& items) {
  NameList names;
  names.assign(items, [](const std::string& item) -> const std::string& { return item; });
  return string_list_value(env, names);
}

napi_value dirent_list_value(napi_env env, const DirentList& entries) {
  const NameList& names = entries.names;
  napi_value args[2] = {names.kept_apart_ ? names.array_value(env) : names.joined_value(env), nullptr};
  check(napi_create_string_latin1(env, entries.kinds.data(), entries.kinds.size(), &args[1]), "Failed to create a string");
  return call_factory(env, &EnvState::dirent_factory, kDirentFactory, std::size(args), args,
                      "Failed to build the directory entries");
}

}  // namespace orvixfs_napi
