/*
 * Builds a JsonNode tree by driving nlohmann's event parser with TreeBuilder, and turns failures
 * into a path plus a message. Parser events open a frame, close it into its parent or attach a
 * leaf; a value that completes with no frame open becomes the root. The positioned variant feeds
 * the parser through CountingIterator, whose shared ReadCursor tells the builder how many bytes
 * were read when each value completes. Finished nodes can be named for type errors or converted to
 * ordered JSON.
 */
#include "orvix-dev/rest_model/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "platform/debug_form.h"

namespace orvix_dev::rest_model {

std::string JsonReaderError::display() const {
  // Lines count from 1, so 0 marks an unknown position, as for a depth error from read_json, which
  // has no cursor to measure with.
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string render_path(const std::vector<PathStep>& steps) {
  if (steps.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& step : steps) {
    if (const auto* key = std::get_if<std::string>(&step)) {
      // The dot goes in front of a key rather than after a step, so index 0 then key id gives
      // [0].id. Keys are not escaped: one that contains a dot looks like two steps.
      if (!first) out += '.';
      out += *key;
    } else {
      out += '[' + std::to_string(std::get<std::size_t>(step)) + ']';
    }
    first = false;
  }
  return out;
}

namespace {

// Shortest round-trip digits in positional notation, never an exponent, with at least one
// decimal: 1.5, 100000000000000000000.0, 0.0000001.
std::string float_text(double v) {
  char buf[400];  // the longest double in fixed notation takes about 330 characters
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, ec == std::errc() ? end : buf);
  // The letters catch nan and inf, which must not get a decimal; a whole number such as 100 has
  // none of the three characters and becomes 100.0.
  if (s.find_first_of(".ni") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string JsonNode::unexpected() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Integer: return "integer `" + std::to_string(integer) + "`";
    case Kind::Unsigned: return "integer `" + std::to_string(unsigned_integer) + "`";
    case Kind::Float: return "floating point `" + float_text(number) + "`";
    case Kind::String: return "string " + orvix::platform::debug_quoted(text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

nlohmann::ordered_json JsonNode::to_json() const {
  switch (kind) {
    case Kind::Null: return nullptr;
    case Kind::Boolean: return boolean;
    case Kind::Integer: return integer;
    case Kind::Unsigned: return unsigned_integer;
    case Kind::Float: return number;
    case Kind::String: return text;
    case Kind::Array: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : items) out.push_back(item.to_json());
      return out;
    }
    case Kind::Object: {
      // Linear in the members: the ordered map's own lookup is a scan, so a repeated key is found
      // through a hash index instead; it keeps its first position and takes the later value.
      auto out = nlohmann::ordered_json::object();
      auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
      members.reserve(items.size());
      // The views point into this node's own keys, which stay unchanged while the map lives.
      std::unordered_map<std::string_view, std::size_t> position;
      position.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        // members.size() is the slot a new key is about to take. For keys a, b, a the map holds a
        // at 0 and b at 1, so the third member overwrites slot 0 and the result has two members.
        auto [at, fresh] = position.try_emplace(keys[i], members.size());
        if (fresh) {
          members.emplace_back(keys[i], items[i].to_json());
        } else {
          (members.begin() + static_cast<std::ptrdiff_t>(at->second))->second = items[i].to_json();
        }
      }
      return out;
    }
  }
  return nullptr;
}

namespace {

using Json = nlohmann::ordered_json;

// How far the lexer has read, for read_json_positioned: bytes consumed and whether it met the end.
struct ReadCursor {
  const char* base = nullptr;
  std::size_t consumed = 0;
  bool at_end = false;
};

// A character iterator that reports every step to its cursor.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, ReadCursor* cursor) : p_(p), cursor_(cursor) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    // The cursor is shared by pointer, so copies the parser makes of the iterator update the same
    // count. It is not checked for null here: a default-constructed iterator must not be advanced.
    cursor_->consumed = static_cast<std::size_t>(p_ - cursor_->base);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const {
    const bool same = p_ == other.p_;
    // The parser compares with the end iterator before it reads a character, so equality means it
    // asked for a byte past the last one. leaf needs this to tell a number ended by the text from
    // one ended by another byte.
    if (same && cursor_ != nullptr) cursor_->at_end = true;
    return same;
  }

 private:
  const char* p_ = nullptr;
  ReadCursor* cursor_ = nullptr;
};

// Builds the tree; keeps the path of the value being read for error reports.
class TreeBuilder final : public nlohmann::json_sax<Json> {
 public:
  TreeBuilder() = default;
  explicit TreeBuilder(const ReadCursor* cursor) : cursor_(cursor) {}

  bool null() override { return leaf(JsonNode{}); }
  bool boolean(bool v) override {
    JsonNode n;
    n.kind = JsonNode::Kind::Boolean;
    n.boolean = v;
    return leaf(std::move(n));
  }
  // Integers written with a minus sign arrive here, the others through number_unsigned; those too
  // large for 64 bits arrive as floats.
  bool number_integer(number_integer_t v) override {
    JsonNode n;
    n.kind = JsonNode::Kind::Integer;
    n.integer = v;
    return leaf(std::move(n), /*number=*/true);
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonNode n;
    n.kind = JsonNode::Kind::Unsigned;
    n.unsigned_integer = v;
    return leaf(std::move(n), /*number=*/true);
  }
  bool number_float(number_float_t v, const string_t&) override {
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    n.number = v;
    return leaf(std::move(n), /*number=*/true);
  }
  bool string(string_t& v) override {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.text = std::move(v);
    return leaf(std::move(n));
  }
  // JSON text has no binary values; the override is there because the interface is abstract.
  bool binary(binary_t&) override { return leaf(JsonNode{}); }
  bool start_object(std::size_t) override { return open(JsonNode::Kind::Object); }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    // The copy must come before k is moved into path_. Until the member's value is attached, keys
    // is one longer than items.
    f.node.keys.push_back(k);
    path_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonNode::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // The path is taken while the failed value's containers are still open; returning false then
    // stops the parse.
    failure_ = JsonReadFailure{value_path(), reader_error(ex.what())};
    return false;
  }

  std::optional<JsonReadFailure> failure_;
  std::optional<JsonNode> root_;

 private:
  struct Frame {
    JsonNode node;
  };

  // The path of the value about to be read: the open containers' steps.
  std::vector<PathStep> value_path() const {
    std::vector<PathStep> steps;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      const JsonNode& n = frames_[i].node;
      if (n.kind == JsonNode::Kind::Array) {
        // The count of finished elements is the index of the one being read: after {"a":[1,2, the
        // object gives a and the array gives 2, so the path renders as a[2].
        steps.emplace_back(n.items.size());
      } else if (!n.keys.empty()) {
        // path_ runs parallel to frames_, so one index fits both. An object whose first key has
        // not been read adds no step.
        steps.push_back(path_[i]);
      }
    }
    return steps;
  }

  // A number is reported after the lexer read one byte past it, unless the text ended there.
  bool leaf(JsonNode n, bool number = false) {
    if (cursor_ != nullptr) {
      // Strings, literals and brackets end on their own last byte, but a number ends only when
      // another byte or the end of text is seen. For 12 followed by a space, three bytes are
      // consumed and end is 2; for 12 ending the text, consumed is already 2 and nothing is taken
      // off.
      n.end = cursor_->consumed - (number && !cursor_->at_end && cursor_->consumed > 0 ? 1 : 0);
    }
    if (frames_.empty()) {
      root_ = std::move(n);
      return true;
    }
    frames_.back().node.items.push_back(std::move(n));
    return true;
  }

  bool open(JsonNode::Kind kind) {
    // Tested before the push, so 127 containers may be open and the 128th is refused. This also
    // bounds the recursion of to_json.
    if (frames_.size() >= kMaxJsonDepth) {
      failure_ = JsonReadFailure{value_path(), JsonReaderError{"recursion limit exceeded"}};
      if (cursor_ != nullptr) {
        // consumed already includes the opening bracket, so the reported column is that of the
        // bracket itself.
        const TextPosition pos = position_after(std::string_view(cursor_->base, cursor_->consumed), cursor_->consumed);
        failure_->error.line = pos.line;
        failure_->error.column = pos.column;
      }
      return false;
    }
    JsonNode n;
    n.kind = kind;
    frames_.push_back(Frame{std::move(n)});
    // Arrays get an empty entry too, which keeps path_ the same length as frames_.
    path_.emplace_back(std::string());
    return true;
  }

  bool close() {
    // The node is moved out before its frame is popped, because leaf must find the parent on top,
    // or no frame at all for the root.
    JsonNode n = std::move(frames_.back().node);
    frames_.pop_back();
    path_.pop_back();
    return leaf(std::move(n), /*number=*/false);
  }

  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
  static JsonReaderError reader_error(std::string_view what) {
    JsonReaderError e;
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    std::size_t line = 0, column = 0;
    // Both numbers must parse, otherwise the text is kept whole and the line stays 0. sscanf needs
    // a terminated string, hence the copy of the view.
    if (auto at = what.find(" at line ");
        at != std::string_view::npos &&
        std::sscanf(std::string(what.substr(at)).c_str(), " at line %zu, column %zu", &line, &column) == 2) {
      std::string_view rest = what.substr(at);
      if (auto colon = rest.find(": "); colon != std::string_view::npos) {
        e.message = std::string(what.substr(0, at)) + ": " + std::string(rest.substr(colon + 2));
      } else {
        e.message = std::string(what.substr(0, at));
      }
      e.line = line;
      e.column = column;
    } else {
      e.message = std::string(what);
    }
    return e;
  }

  const ReadCursor* cursor_ = nullptr;
  std::vector<Frame> frames_;
  std::vector<std::string> path_;  // current key of each open object frame
};

// Exactly the four white space characters of the JSON grammar; std::isspace would also accept
// vertical tab and form feed.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::expected<JsonNode, JsonReadFailure> read_json(std::string_view text) {
  // With no cursor, every node's end stays 0, so this tree cannot be used with
  // expect_only_space_after.
  TreeBuilder builder;
  const bool ok = Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/false);
  if (!ok || !builder.root_) {
    if (builder.failure_) return std::unexpected(std::move(*builder.failure_));
    return std::unexpected(JsonReadFailure{{}, JsonReaderError{"EOF while parsing a value"}});
  }
  return std::move(*builder.root_);
}

}  // namespace orvix_dev::rest_model

namespace orvix_dev::rest_model {

TextPosition position_after(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  TextPosition pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = offset - line_start;
  return pos;
}

std::expected<JsonNode, JsonReadFailure> read_json_positioned(std::string_view text) {
  // Both iterators and the builder point at this cursor, so it must outlive the parse; the
  // returned tree holds byte offsets only.
  ReadCursor cursor{text.data(), 0, false};
  TreeBuilder builder(&cursor);
  const bool ok = Json::sax_parse(CountingIterator(text.data(), &cursor), CountingIterator(text.data() + text.size(), &cursor),
                                  &builder, Json::input_format_t::json, /*strict=*/false);
  if (!ok || !builder.root_) {
    if (builder.failure_) return std::unexpected(std::move(*builder.failure_));
    return std::unexpected(JsonReadFailure{{}, JsonReaderError{"EOF while parsing a value"}});
  }
  return std::move(*builder.root_);
}

std::expected<void, JsonReaderError> expect_only_space_after(std::string_view text, std::size_t end) {
  // end must come from read_json_positioned on this same text, so that it lies within it.
  std::size_t i = end;
  while (i < text.size() && is_json_space(text[i])) ++i;
  if (i == text.size()) return {};
  const TextPosition pos = position_after(text, i + 1);
  return std::unexpected(JsonReaderError{"trailing characters", pos.line, pos.column});
}

}  // namespace orvix_dev::rest_model
