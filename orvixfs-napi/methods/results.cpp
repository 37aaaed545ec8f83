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

// The result factories, made once per environment when the module is registered there. They
// use only what they took from the runtime then (the String methods through uncurried forms,
// the Array constructor): whatever user code later puts in their place, results keep their shape.
//
// names(joined, count) -> the `count` names that `joined` holds separated by NULs. One string
// made through Node-API and cut in JavaScript costs a fraction of a string made and an element
// set per name, which were most of a listing's cost on the JavaScript thread. Cutting at
// indexOf into an array of the final length costs about half of String.prototype.split, whose
// runtime call dominated what was left. (Beyond 64 Ki names the array grows instead: V8 would
// give an array made that long slow elements.)
//
// dirents(names, kinds) -> entries, one character of `kinds` per name ('f' file, 'd'
// directory, 'l' link); `names` is the names joined as for names() and cut the same way, or an
// array. Object literals made in JavaScript cost a fraction of four properties defined per
// entry through Node-API.
//
// stat(isFile, isDirectory, isSymbolicLink, mode, size, mtime) -> a stat result. One object
// literal instead of six properties defined through Node-API, whose names V8 would look up in
// its string table on every call.
constexpr std::string_view kFactories =
    "(function () {\n"
    "  'use strict';\n"
    "  const uncurry = Function.prototype.bind.bind(Function.prototype.call);\n"
    "  const indexOf = uncurry(String.prototype.indexOf);\n"
    "  const substring = uncurry(String.prototype.substring);\n"
    "  const charCodeAt = uncurry(String.prototype.charCodeAt);\n"
    "  const ArrayOf = Array;\n"
    "  const list = (count) => (count < 65536 ? new ArrayOf(count) : []);\n"
    "  const names = (joined, count) => {\n"
    "    const out = list(count);\n"
    "    for (let i = 0, start = 0; i < count; i++) {\n"
    "      const end = i + 1 === count ? joined.length : indexOf(joined, '\\0', start);\n"
    "      out[i] = substring(joined, start, end);\n"
    "      start = end + 1;\n"
    "    }\n"
    "    return out;\n"
    "  };\n"
    "  const entry = (name, k) => ({ name, isFile: k === 102, isDirectory: k === 100, isSymbolicLink: k === 108 });\n"
    "  const dirents = (names, kinds) => {\n"
    "    const count = kinds.length;\n"
    "    const out = list(count);\n"
    "    if (typeof names !== 'string') {\n"
    "      for (let i = 0; i < count; i++) out[i] = entry(names[i], charCodeAt(kinds, i));\n"
    "      return out;\n"
    "    }\n"
    "    for (let i = 0, start = 0; i < count; i++) {\n"
    "      const end = i + 1 === count ? names.length : indexOf(names, '\\0', start);\n"
    "      out[i] = entry(substring(names, start, end), charCodeAt(kinds, i));\n"
    "      start = end + 1;\n"
    "    }\n"
    "    return out;\n"
    "  };\n"
    "  const stat = (isFile, isDirectory, isSymbolicLink, mode, size, mtime) =>\n"
    "    ({ isFile, isDirectory, isSymbolicLink, mode, size, mtime });\n"
    "  return { names, dirents, stat };\n"
    "})()";

napi_value factory(napi_env env, napi_ref EnvState::*slot) {
  napi_value function = nullptr;
  const napi_ref ref = EnvState::of(env).*slot;
  if (ref != nullptr) check(napi_get_reference_value(env, ref, &function), "Failed to read a result factory");
  if (function == nullptr) throw FrameError(napi_generic_failure, "The result factories are not made");
  return function;
}

napi_value call_factory(napi_env env, napi_ref EnvState::*slot, size_t argc, const napi_value* argv, const char* failure) {
  napi_value undefined = nullptr, out = nullptr;
  check(napi_get_undefined(env, &undefined), "Failed to get undefined");
  check(napi_call_function(env, undefined, factory(env, slot), argc, argv, &out), failure);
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
  return call_factory(env, &EnvState::stat_factory, std::size(args), args, "Failed to build the stat result");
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
  return call_factory(env, &EnvState::names_factory, std::size(args), args, "Failed to build a list of names");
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
  return call_factory(env, &EnvState::dirent_factory, std::size(args), args, "Failed to build the directory entries");
}

void make_result_factories(napi_env env) {
  napi_value source = nullptr, made = nullptr;
  check(napi_create_string_utf8(env, kFactories.data(), kFactories.size(), &source), "Failed to create a string");
  check(napi_run_script(env, source, &made), "Failed to compile the result factories");
  EnvState& state = EnvState::of(env);
  const std::pair<const char*, napi_ref EnvState::*> slots[] = {
      {"names", &EnvState::names_factory}, {"dirents", &EnvState::dirent_factory}, {"stat", &EnvState::stat_factory}};
  for (const auto& [name, slot] : slots) {
    napi_value function = nullptr;
    check(napi_get_named_property(env, made, name, &function), "Failed to read a result factory");
    napi_ref ref = nullptr;
    check(napi_create_reference(env, function, 1, &ref), "Failed to keep a result factory");
    if (state.*slot != nullptr) release_napi_ref(env, state.*slot);
    state.*slot = ref;
  }
}

}  // namespace orvixfs_napi
