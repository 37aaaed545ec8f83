/*
 * Decodes a response body into a record in three steps: bytes to text, text to a `JsonNode` tree,
 * and the tree into the record's fields. Each record type describes itself with a `RecordShape`,
 * and `read_record` does the matching of keys or positions for all of them. One `Path` is shared
 * by the whole walk: a step is pushed before going into a value and popped after success. An error
 * copies the path where it arises, and the first error ends the decoding.
 */
#include "orvix-dev/rest_model/json_body.h"

#include <array>
#include <functional>

#include "orvix-dev/rest_model/body_text.h"

namespace orvix_dev::rest_model {

namespace {

using Path = std::vector<PathStep>;
using Kind = JsonNode::Kind;

// Owns a copy of the path, so the error keeps its place whatever happens to the shared path
// afterwards.
struct ReadError {
  Path path;
  std::string message;
};
using Read = std::expected<void, ReadError>;

std::unexpected<ReadError> fail(const Path& path, std::string message) {
  return std::unexpected(ReadError{path, std::move(message)});
}

std::unexpected<ReadError> invalid_type(const Path& path, const JsonNode& found, std::string_view expected) {
  return fail(path, "invalid type: " + found.unexpected() + ", expected " + std::string(expected));
}

// The reader of one record: its JSON keys (declaration order), which are required, how it is
// named in type and length errors, and how each field is read.
struct RecordShape {
  std::string_view object_desc;
  std::string_view array_desc;
  std::vector<std::string_view> keys;
  std::vector<bool> required;
  // Reads field `index` from `value` (path already at the field). Optional fields take null
  // as absent themselves.
  std::function<Read(std::size_t index, const JsonNode& value, Path& path)> read_field;
};

// `path` must be at the record itself on entry, and is back there on success; after a failure it
// may still hold deeper steps.
Read read_record(const RecordShape& shape, const JsonNode& node, Path& path) {
  const std::size_t n = shape.keys.size();
  if (node.kind == Kind::Object) {
    std::vector<bool> seen(n, false);
    for (std::size_t m = 0; m < node.items.size(); ++m) {
      const std::string& key = node.keys[m];
      // `n` stands for "no such key", as valid indexes end at n - 1.
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (shape.keys[i] == key) index = i;
      }
      if (index == n) continue;  // unknown keys are skipped
      // Tested before the step is pushed, so the error sits at the record, and the second value is
      // never read. Only known keys are tracked; a repeated unknown key is skipped like any other.
      if (seen[index]) return fail(path, "duplicate field `" + key + "`");
      seen[index] = true;
      path.emplace_back(key);
      if (auto r = shape.read_field(index, node.items[m], path); !r) return r;
      path.pop_back();
    }
    // Runs after every present key was read, so a wrong type is reported ahead of a missing field:
    // an error item {"code": 5} fails at `code`, not for its missing `message`.
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && shape.required[i]) {
        return fail(path, "missing field `" + std::string(shape.keys[i]) + "`");
      }
      if (!seen[i]) {
        static const JsonNode kNull;
        // An absent optional field still goes through its reader, which resets the output just as
        // an explicit null does.
        if (auto r = shape.read_field(i, kNull, path); !r) return r;
      }
    }
    return {};
  }
  if (node.kind == Kind::Array) {
    const std::size_t count = node.items.size();
    // Elements are read before the length is judged, so a wrong type in an early element wins over
    // a wrong length. For the 4 fields of an error item, 2 good texts end in "invalid length 2"
    // and 5 elements in "trailing characters". Optional fields need their place here too, as null.
    for (std::size_t i = 0; i < n && i < count; ++i) {
      path.emplace_back(i);
      if (auto r = shape.read_field(i, node.items[i], path); !r) return r;
      path.pop_back();
    }
    if (count < n) {
      return fail(path, "invalid length " + std::to_string(count) + ", expected " + std::string(shape.array_desc));
    }
    if (count > n) return fail(path, "trailing characters");
    return {};
  }
  return invalid_type(path, node, shape.object_desc);
}

Read read_text(const JsonNode& v, const Path& path, std::string& out) {
  if (v.kind != Kind::String) return invalid_type(path, v, "a string");
  out = v.text;
  return {};
}

Read read_optional_text(const JsonNode& v, const Path& path, std::optional<std::string>& out) {
  if (v.kind == Kind::Null) {
    out.reset();
    return {};
  }
  if (v.kind != Kind::String) return invalid_type(path, v, "a string");
  out = v.text;
  return {};
}

// Takes no path because it cannot fail: any JSON value is accepted.
Read read_optional_any(const JsonNode& v, std::optional<nlohmann::ordered_json>& out) {
  if (v.kind == Kind::Null) {
    out.reset();
  } else {
    out = v.to_json();
  }
  return {};
}

Read read_instant(const JsonNode& v, const Path& path, UtcInstant& out) {
  if (v.kind != Kind::String) {
    return invalid_type(path, v, "an RFC 3339 formatted date and time string");
  }
  auto parsed = parse_rfc3339(v.text);
  if (!parsed) return fail(path, parsed.error());
  out = *parsed;
  return {};
}

// Needs a mutable path, since each map key becomes a step while its value is read.
Read read_text_map(const JsonNode& v, Path& path, std::map<std::string, std::string>& out) {
  if (v.kind != Kind::Object) return invalid_type(path, v, "a map");
  out.clear();
  for (std::size_t m = 0; m < v.items.size(); ++m) {
    path.emplace_back(v.keys[m]);
    std::string text;
    if (auto r = read_text(v.items[m], path, text); !r) return r;
    path.pop_back();
    // A repeated map key keeps the later value, unlike a repeated record field, which is an error.
    out[v.keys[m]] = std::move(text);
  }
  return {};
}

Read read_optional_json_map(const JsonNode& v, const Path& path, std::optional<nlohmann::ordered_json>& out) {
  if (v.kind == Kind::Null) {
    out.reset();
    return {};
  }
  // Stricter than `read_optional_any`: besides null only an object is accepted, so a text or an
  // array is a type error.
  if (v.kind != Kind::Object) return invalid_type(path, v, "a map");
  out = v.to_json();
  return {};
}

Read read_repo(const JsonNode& node, Path& path, Repo200ResponseRepo& out) {
  const RecordShape shape{
      "struct Repo200ResponseRepo",
      "struct Repo200ResponseRepo with 8 elements",
      {"id", "org", "name", "default_bookmark", "head_change_id", "upstream", "created_at", "tags"},
      {true, true, true, true, true, false, true, true},
      [&out](std::size_t i, const JsonNode& v, Path& p) -> Read {
        // The case numbers are positions in `keys` above, and `required` follows the same order; a
        // new or moved field must change all three, and the element count in the text. `default`
        // serves the last index, 7.
        switch (i) {
          case 0: return read_text(v, p, out.id);
          case 1: return read_text(v, p, out.org);
          case 2: return read_text(v, p, out.name);
          case 3: return read_text(v, p, out.default_bookmark);
          case 4: return read_text(v, p, out.head_change_id);
          case 5: return read_optional_any(v, out.upstream);
          case 6: return read_instant(v, p, out.created_at);
          default: return read_text_map(v, p, out.tags);
        }
      },
  };
  return read_record(shape, node, path);
}

Read read_error_item(const JsonNode& node, Path& path, ErrorResponseItem& out) {
  const RecordShape shape{
      "struct ErrorResponseItem",
      "struct ErrorResponseItem with 4 elements",
      {"code", "message", "details", "trace_id"},
      {true, true, false, false},
      [&out](std::size_t i, const JsonNode& v, Path& p) -> Read {
        // Same pairing of case numbers and keys as in `read_repo`; `default` is index 3.
        switch (i) {
          case 0: return read_text(v, p, out.code);
          case 1: return read_text(v, p, out.message);
          case 2: return read_optional_json_map(v, p, out.details);
          default: return read_optional_text(v, p, out.trace_id);
        }
      },
  };
  return read_record(shape, node, path);
}

Read read_error_response(const JsonNode& node, Path& path, ErrorResponse& out) {
  const RecordShape shape{
      "struct ErrorResponse",
      "struct ErrorResponse with 1 element",
      {"error"},
      {true},
      [&out](std::size_t, const JsonNode& v, Path& p) -> Read { return read_error_item(v, p, out.error); },
  };
  return read_record(shape, node, path);
}

// Both failure sources, text that is not JSON and a tree that does not fit the record, come out as
// `RestBodyError::Decode` with a rendered path. The record is returned only after its reader
// succeeded, so a partly filled one never leaves.
template <class T, class Reader>
std::expected<T, RestBodyError> decode(std::string_view raw_body, Reader reader) {
  const std::string text = utf8_lossy(raw_body);
  auto tree = read_json(text);
  if (!tree) {
    return std::unexpected(RestBodyError::Decode{render_path(tree.error().path), std::move(tree.error().error)});
  }
  T record{};
  Path path;
  if (auto r = reader(*tree, path, record); !r) {
    return std::unexpected(RestBodyError::Decode{render_path(r.error().path), JsonReaderError{r.error().message}});
  }
  return record;
}

}  // namespace

// The primary template has no body, so each further record type needs its own specialisation,
// declared in the header and defined here with its reader.
template <>
std::expected<Repo200ResponseRepo, RestBodyError> decode_json_body(std::string_view raw_body) {
  return decode<Repo200ResponseRepo>(raw_body, read_repo);
}

template <>
std::expected<ErrorResponse, RestBodyError> decode_json_body(std::string_view raw_body) {
  return decode<ErrorResponse>(raw_body, read_error_response);
}

}  // namespace orvix_dev::rest_model
