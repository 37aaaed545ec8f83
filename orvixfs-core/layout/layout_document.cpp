/*
 * Turns the text of a layout document into MountEntries by first parsing it into a tree of JSON
 * nodes and then converting the nodes with small readers. Records go through read_fields, which
 * works out which field a value belongs to and leaves the conversion to a callback. Entries, specs
 * and sub-paths are read by mutual recursion, so nesting follows the document. A failure inside an
 * entry travels up as an empty result, and read_layout_document then reports it at the end of the
 * whole top-level value. Paths, names and revisions are not checked here; that is left to
 * Layout::compile.
 */
#include "orvixfs-core/layout/layout_document.h"

#include <array>
#include <span>
#include <utility>

namespace orvixfs_core::layout {

namespace {

using orvix_dev::rest_model::JsonNode;
using orvix_dev::rest_model::JsonReaderError;
using Kind = JsonNode::Kind;

// Every reader answers nothing on failure: the reason never reaches the caller, since the
// untagged-entry message replaces it.

bool read_entry(const JsonNode& v, MountEntry& out);

bool is_null(const JsonNode& v) { return v.kind == Kind::Null; }

std::optional<std::string> read_string(const JsonNode& v) {
  if (v.kind != Kind::String) return std::nullopt;
  return v.text;
}

// An optional string: null is absent. Outer nothing: failure.
std::optional<std::optional<std::string>> read_opt_string(const JsonNode& v) {
  // The inner type is spelled out on purpose: a plain std::nullopt here would make the outer
  // optional empty, which means failure rather than an absent string.
  if (is_null(v)) return std::optional<std::string>();
  auto s = read_string(v);
  if (!s) return std::nullopt;
  return std::optional<std::string>(std::move(*s));
}

// A unit enumeration value: its name, its index as a non-negative integer, or an object with
// the name as its single key and null as the value.
template <std::size_t N>
std::optional<std::size_t> read_unit_enum(const JsonNode& v, const std::array<std::string_view, N>& names) {
  const auto by_name = [&](std::string_view s) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == s) return i;
    }
    return std::nullopt;
  };
  switch (v.kind) {
    case Kind::String: return by_name(v.text);
    case Kind::Unsigned:
      // The index counts from 0 in the order of `names`: for a mode, 1 means "rw" and 2 fails.
      if (v.unsigned_integer < N) return static_cast<std::size_t>(v.unsigned_integer);
      return std::nullopt;
    case Kind::Object:
      // Accepts the form {"rw": null}. The size test has to come first, as an empty object has no
      // items[0].
      if (v.keys.size() == 1 && is_null(v.items[0])) return by_name(v.keys[0]);
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<MountKind> read_kind(const JsonNode& v) {
  static constexpr std::array<std::string_view, 1> kNames{"repo"};
  // There is one name, so the index carries no information; "repo", 0 and {"repo": null} all give
  // the same kind.
  if (!read_unit_enum(v, kNames)) return std::nullopt;
  return MountKind::Repo;
}

std::optional<MountMode> read_mode(const JsonNode& v) {
  static constexpr std::array<std::string_view, 2> kNames{"ro", "rw"};
  auto i = read_unit_enum(v, kNames);
  if (!i) return std::nullopt;
  // Relies on the order of kNames: index 0 is "ro".
  return *i == 0 ? MountMode::Ro : MountMode::Rw;
}

// The members of an object as path to entry; a later duplicate key replaces the earlier one.
std::optional<MountEntries> read_entries(const JsonNode& v) {
  if (v.kind != Kind::Object) return std::nullopt;
  MountEntries out;
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    // For a repeated key, operator[] returns the entry already stored and read_entry overwrites
    // its value. A failure discards the whole map.
    if (!read_entry(v.items[i], out[v.keys[i]])) return std::nullopt;
  }
  return out;
}

// A record's fields read from an object (by key; unknown and repeated keys fail) or an array
// (by position, between `min` and the number of keys). `set(i, value)` reads field i.
template <class Set>
bool read_fields(const JsonNode& v, std::span<const std::string_view> keys, std::size_t min, Set set) {
  if (v.kind == Kind::Object) {
    std::vector<bool> seen(keys.size(), false);
    for (std::size_t m = 0; m < v.items.size(); ++m) {
      std::size_t i = 0;
      while (i < keys.size() && keys[i] != v.keys[m]) ++i;
      // Reaching keys.size() means that no key matched. The test has to precede seen[i], which
      // would otherwise be read out of range.
      if (i == keys.size() || seen[i]) return false;
      seen[i] = true;
      if (!set(i, v.items[m])) return false;
    }
    // Required fields are the first `min` keys, so a required key must be placed ahead of the
    // optional ones.
    for (std::size_t i = 0; i < min; ++i) {
      if (!seen[i]) return false;
    }
    return true;
  }
  if (v.kind == Kind::Array) {
    // Positions cannot be skipped, only left off at the end: with min 3 and seven keys, ["repo",
    // "a", "ro"] is a full record whose other four fields keep their defaults.
    if (v.items.size() < min || v.items.size() > keys.size()) return false;
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (!set(i, v.items[i])) return false;
    }
    return true;
  }
  return false;
}

// Stores an optional string field; false on a wrong type.
bool put_opt_string(std::optional<std::string>& field, const JsonNode& v) {
  auto s = read_opt_string(v);
  if (!s) return false;
  field = std::move(*s);
  return true;
}

std::optional<LayoutAtSpec> read_at(const JsonNode& v) {
  // The order fixes both the array positions and the index tested in the callback. Neither key is
  // required, so {} and [] succeed with both fields absent.
  static constexpr std::array<std::string_view, 2> kKeys{"bookmark", "changeId"};
  LayoutAtSpec out;
  const bool ok = read_fields(
      v, kKeys, 0, [&](std::size_t i, const JsonNode& f) { return put_opt_string(i == 0 ? out.bookmark : out.change_id, f); });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<LayoutBranchAs> read_branch_as(const JsonNode& v) {
  static constexpr std::array<std::string_view, 2> kKeys{"bookmark", "describe"};
  LayoutBranchAs out;
  const bool ok = read_fields(
      v, kKeys, 0, [&](std::size_t i, const JsonNode& f) { return put_opt_string(i == 0 ? out.bookmark : out.describe, f); });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<LayoutBranchSpec> read_branch(const JsonNode& v) {
  static constexpr std::array<std::string_view, 3> kKeys{"bookmark", "changeId", "as"};
  LayoutBranchSpec out;
  const bool ok = read_fields(v, kKeys, 0, [&](std::size_t i, const JsonNode& f) {
    if (i < 2) return put_opt_string(i == 0 ? out.bookmark : out.change_id, f);
    // A null "as" counts as absent, whereas {} yields a present LayoutBranchAs with empty fields.
    if (is_null(f)) {
      out.as.reset();
      return true;
    }
    out.as = read_branch_as(f);
    return out.as.has_value();
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<MountSpec> read_spec(const JsonNode& v) {
  // The switch below depends on this order, and so does the minimum of 3, which makes kind, name
  // and mode required.
  static constexpr std::array<std::string_view, 7> kKeys{"kind", "name", "mode", "at", "branchedFrom", "alias", "subPaths"};
  MountSpec out;
  const bool ok = read_fields(v, kKeys, 3, [&](std::size_t i, const JsonNode& f) -> bool {
    switch (i) {
      case 0: {
        auto kind = read_kind(f);
        if (kind) out.kind = *kind;
        return kind.has_value();
      }
      case 1: {
        auto name = read_string(f);
        if (name) out.name = std::move(*name);
        return name.has_value();
      }
      case 2: {
        auto mode = read_mode(f);
        if (mode) out.mode = *mode;
        return mode.has_value();
      }
      case 3:
        if (is_null(f)) {
          out.at.reset();
          return true;
        }
        out.at = read_at(f);
        return out.at.has_value();
      case 4:
        if (is_null(f)) {
          out.branched_from.reset();
          return true;
        }
        out.branched_from = read_branch(f);
        return out.branched_from.has_value();
      case 5: return put_opt_string(out.alias, f);
      // Index 6, "subPaths"; read_fields passes no index beyond the last key.
      default: {
        auto sub = read_entries(f);  // null is refused, like any non-object
        if (sub) out.sub_paths = std::move(*sub);
        return sub.has_value();
      }
    }
  });
  if (!ok) return std::nullopt;
  return out;
}

// A single spec first (object or array form); then, for an array, a list of specs. Replaces
// `out` on success.
bool read_entry(const JsonNode& v, MountEntry& out) {
  // The order decides how an array is read: ["repo", "a", "ro"] is one spec in array form, not a
  // list of three. An empty array is too short for a spec and becomes an empty list, which
  // compiles to no mounts.
  if (auto spec = read_spec(v)) {
    out.value.emplace<MountSpec>(std::move(*spec));
    return true;
  }
  if (v.kind != Kind::Array) return false;
  std::vector<MountSpec> list;
  list.reserve(v.items.size());
  for (const JsonNode& item : v.items) {
    auto spec = read_spec(item);
    // One bad element fails the whole entry, and `out` keeps its former value.
    if (!spec) return false;
    list.push_back(std::move(*spec));
  }
  out.value.emplace<std::vector<MountSpec>>(std::move(list));
  return true;
}

JsonReaderError positioned(std::string message, std::string_view text, std::size_t end) {
  const auto pos = orvix_dev::rest_model::position_after(text, end);
  return JsonReaderError{std::move(message), pos.line, pos.column};
}

}  // namespace

std::expected<MountEntries, JsonReaderError> read_layout_document(std::string_view text) {
  auto root = orvix_dev::rest_model::read_json_positioned(text);
  if (!root) return std::unexpected(std::move(root.error().error));
  if (root->kind != Kind::Object) {
    return std::unexpected(positioned("invalid type: " + root->unexpected() + ", expected a map", text, root->end));
  }
  MountEntries out;
  for (std::size_t i = 0; i < root->items.size(); ++i) {
    const JsonNode& value = root->items[i];
    // A repeated top-level key keeps the later value, as in read_entries. The position is that of
    // the top-level value's end even if the fault is in a nested sub-path.
    if (!read_entry(value, out[root->keys[i]])) {
      return std::unexpected(positioned("data did not match any variant of untagged enum MountEntry", text, value.end));
    }
  }
  // Checked last, so a bad entry is reported ahead of stray text after the closing brace.
  if (auto rest = orvix_dev::rest_model::expect_only_space_after(text, root->end); !rest) {
    return std::unexpected(std::move(rest.error()));
  }
  return out;
}

}  // namespace orvixfs_core::layout
