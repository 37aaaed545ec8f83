// Test-only bridge between our codec and other protobuf stacks.
//
//   wire_tool encode <RequestMessage>   JSON on stdin  -> hex of our encoding on stdout
//   wire_tool decode <ReplyMessage>     hex on stdin   -> JSON of our decoding on stdout
//   wire_tool list                      the message names each direction accepts
//
// JSON uses the field names of tests/fake-service/vcs.proto; bytes are lower-case hex, OidMsg and
// ChangeIdMsg are {"value": hex}, 64-bit numbers may be strings. Decoded JSON leaves out plain
// fields at their default, empty lists and absent messages. A decode failure prints
// {"error": {"code": N, "message": text}} and exits with 3.

#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "vcs-proto/requests/requests.h"
#include "vcs-proto/replies/response_decoder.h"

namespace {

using namespace vcs_proto;
using Json = nlohmann::ordered_json;

// ---- hex ----

std::string to_hex(std::span<const std::uint8_t> bytes) {
  // The high half of each byte comes first: 0x4f gives 4 and 15, so "4f".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// `hi` holds the first digit of a pair, or -1 between pairs. "4f" sets it to 4 and then pushes 4 *
// 16 + 15 = 79. Whitespace is skipped anywhere, even inside a pair, so the newline that ends the
// encode output is accepted. "abc" yields one byte, leaves 12 in `hi` and throws at the end; empty
// text gives no bytes.
Bytes from_hex(const std::string& text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  int hi = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    const int v = nibble(c);
    if (v < 0) throw std::runtime_error("bad hex digit");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::runtime_error("odd number of hex digits");
  return out;
}

// ---- JSON -> requests ----

bool has(const Json& j, const char* key) { return j.is_object() && j.contains(key) && !j.at(key).is_null(); }

// A missing or null key reads as the empty string. A value of another type makes get() throw,
// which main turns into exit code 2; the readers below treat wrong types the same way.
std::string str(const Json& j, const char* key) { return has(j, key) ? j.at(key).get<std::string>() : std::string(); }

// Strings are accepted because many JSON writers hold numbers as doubles, which are exact only up
// to 2^53. The string "9007199254740993" (2^53 + 1) arrives intact, while such a writer would
// round the plain number.
std::uint64_t u64(const Json& j, const char* key) {
  if (!has(j, key)) return 0;
  const Json& v = j.at(key);
  return v.is_string() ? std::stoull(v.get<std::string>()) : v.get<std::uint64_t>();
}

// The signed twin of u64(), for fields that may be negative, such as the seconds of a time before
// 1970.
std::int64_t i64(const Json& j, const char* key) {
  if (!has(j, key)) return 0;
  const Json& v = j.at(key);
  return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<std::int64_t>();
}

bool boolean(const Json& j, const char* key) { return has(j, key) && j.at(key).get<bool>(); }

// Missing and "" both give empty bytes; wrap the call in opt() where the two must differ.
Bytes bytes(const Json& j, const char* key) { return has(j, key) ? from_hex(j.at(key).get<std::string>()) : Bytes(); }

// Keeps the order and duplicates of the JSON array. A null array reads as empty, but a null
// element throws.
std::vector<std::string> strs(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (has(j, key)) {
    for (const auto& v : j.at(key)) out.push_back(v.get<std::string>());
  }
  return out;
}

// Keeps "absent" apart from "present with the default value", which the plain readers merge. With
// str as `get`, {"message": ""} gives an optional holding an empty string, and {} or {"message":
// null} gives nullopt. T follows from the reader's return type.
template <class T>
std::optional<T> opt(const Json& j, const char* key, T (*get)(const Json&, const char*)) {
  if (!has(j, key)) return std::nullopt;
  return get(j, key);
}

// `msg` is the {"value": hex} object itself, not its parent. The length must match exactly, as the
// copy below fills a fixed array: a short ID would leave zeros at the end and a long one would
// write past it. A missing "value" reads as 0 bytes and is rejected too.
template <std::size_t N>
std::array<std::uint8_t, N> id_bytes(const Json& msg) {
  Bytes b = bytes(msg, "value");
  if (b.size() != N) throw std::runtime_error("ID of wrong length");
  std::array<std::uint8_t, N> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// Only a missing key gives nullopt. An object that is present but has a bad "value" throws, so a
// mistyped ID can't pass for an absent one.
template <class Oid>
std::optional<Oid> oid(const Json& j, const char* key) {
  if (!has(j, key)) return std::nullopt;
  return Oid(id_bytes<kOidLen>(j.at(key)));
}

// For places where the ID object is already at hand, such as an array element. There is no absent
// case here.
template <class Oid>
Oid oid_value(const Json& msg) {
  return Oid(id_bytes<kOidLen>(msg));
}

std::optional<ChangeId> change_id(const Json& j, const char* key) {
  if (!has(j, key)) return std::nullopt;
  return ChangeId(id_bytes<kChangeIdLen>(j.at(key)));
}

// The view is one of two alternatives. If both keys are present, "change" wins because it is
// assigned last. The ID sits one level deeper, as in {"commit": {"commit_oid": {"value": hex}}}.
// {"commit": {}} still selects the commit view, only without an ID, and {} gives a ViewSpec with
// neither chosen.
std::optional<ViewSpec> view(const Json& j, const char* key) {
  if (!has(j, key)) return std::nullopt;
  const Json& v = j.at(key);
  ViewSpec view_spec;
  if (has(v, "commit")) view_spec.view = CommitView{oid<CommitOid>(v.at("commit"), "commit_oid")};
  if (has(v, "change")) view_spec.view = ChangeView{change_id(v.at("change"), "change_id")};
  return view_spec;
}

// An empty object gives a PageRequest with size 0 and no token, which differs from having no page
// at all. The cast is needed because brace initialisation rejects a narrowing conversion.
std::optional<PageRequest> page(const Json& j, const char* key) {
  if (!has(j, key)) return std::nullopt;
  const Json& p = j.at(key);
  return PageRequest{static_cast<std::uint32_t>(u64(p, "page_size")), bytes(p, "page_token")};
}

// {} gives a timestamp of 0 seconds and 0 nanos, while a missing key gives none.
std::optional<Timestamp> timestamp(const Json& j, const char* key) {
  if (!has(j, key)) return std::nullopt;
  const Json& t = j.at(key);
  return Timestamp{i64(t, "seconds"), static_cast<std::int32_t>(i64(t, "nanos"))};
}

// "blob_oid" takes precedence over "inline_data". An inline_data of "" still counts as content, of
// zero bytes; only when both keys are missing does the operation carry no content.
std::optional<FileContent> content(const Json& op) {
  if (has(op, "blob_oid")) return FileContent(oid_value<BlobOid>(op.at("blob_oid")));
  if (has(op, "inline_data")) return FileContent(bytes(op, "inline_data"));
  return std::nullopt;
}

// The operation's kind is the key that wraps its fields, as in {"remove": {"path": "a"}}. The
// first match in the order below wins, unlike in view(), where the later key does. With no known
// key, `kind` stays as ApplyOp's constructor left it and no error is raised.
ApplyOp apply_op(const Json& j) {
  ApplyOp op;
  if (has(j, "write_file")) {
    const Json& m = j.at("write_file");
    op.kind = WriteFileOp{str(m, "path"), content(m), static_cast<std::uint32_t>(u64(m, "mode"))};
  } else if (has(j, "remove")) {
    const Json& m = j.at("remove");
    op.kind = RemoveOp{str(m, "path"), boolean(m, "unnamed_2")};
  } else if (has(j, "rename")) {
    const Json& m = j.at("rename");
    op.kind = RenameOp{str(m, "old_path"), str(m, "new_path")};
  } else if (has(j, "set_mode")) {
    const Json& m = j.at("set_mode");
    op.kind = SetModeOp{str(m, "path"), static_cast<std::uint32_t>(u64(m, "mode"))};
  } else if (has(j, "symlink")) {
    const Json& m = j.at("symlink");
    op.kind = SymlinkOp{str(m, "path"), str(m, "target")};
  } else if (has(j, "write_content")) {
    const Json& m = j.at("write_content");
    op.kind = WriteContentOp{str(m, "path"), content(m)};
  }
  return op;
}

// The key names are parameters, so the caller decides which fields hold the text and the number.
// Text goes first, and an empty text still counts as a value; 0 is likewise a value, not an
// absence.
std::optional<CreateChangeUnnamed6::Scalar> scalar(const Json& j, const char* text_key, const char* number_key) {
  if (has(j, text_key)) return CreateChangeUnnamed6::Scalar(str(j, text_key));
  if (has(j, number_key)) return CreateChangeUnnamed6::Scalar(static_cast<std::int32_t>(i64(j, number_key)));
  return std::nullopt;
}

// "single" and "list" are alternatives for one value, and "list" wins when both are given.
// {"list": {}} sets an empty list, which is not the same as leaving `value` unset.
CreateChangeUnnamed6 create_change_unnamed_6(const Json& j) {
  CreateChangeUnnamed6 m;
  m.unnamed_1 = str(j, "unnamed_1");
  if (has(j, "single")) m.value = CreateChangeUnnamed6::Single{scalar(j.at("single"), "text", "number")};
  if (has(j, "list")) {
    CreateChangeUnnamed6::List list;
    if (has(j.at("list"), "items")) {
      for (const auto& item : j.at("list").at("items"))
        list.items.push_back({str(item, "unnamed_1"), scalar(item, "text", "number")});
    }
    m.value = list;
  }
  return m;
}

using Encoder = std::function<Bytes(const Json&)>;

// Maps a message name to a function that fills the request struct from JSON and encodes it. The
// table is built on the first call and then shared. Entries are written by hand, so a new request
// type can be encoded and listed only after it is added here; the reply table further down grows
// by itself.
const std::map<std::string, Encoder>& encoders() {
  static const std::map<std::string, Encoder> table = {
      {"OpenRepoRequest",
       [](const Json& j) {
         // Repository and revision are each a choice of one, set by up to two assignments, so the
         // later key wins: "unnamed_5" over "repo_name" and "change_id" over "bookmark". Here
         // "change_id" is plain text, not the {"value": hex} form that the other requests use.
         OpenRepoRequest m;
         m.org = str(j, "org");
         if (has(j, "repo_name")) m.repo = OpenRepoRequest::RepoName{str(j, "repo_name")};
         if (has(j, "unnamed_5")) m.repo = OpenRepoRequest::RepoUnnamed5{str(j, "unnamed_5")};
         if (has(j, "bookmark")) m.revision = OpenRepoRequest::Bookmark{str(j, "bookmark")};
         if (has(j, "change_id")) m.revision = OpenRepoRequest::ChangeIdText{str(j, "change_id")};
         return encode_to_bytes(m);
       }},
      {"GetChangeRequest",
       [](const Json& j) {
         // Through opt(), an explicit false is kept as a set field, whereas a plain boolean()
         // would merge it with a missing one.
         GetChangeRequest m{str(j, "repo_id"), change_id(j, "change_id"), opt(j, "unnamed_3", boolean)};
         return encode_to_bytes(m);
       }},
      {"GetCommitRequest",
       [](const Json& j) {
         return encode_to_bytes(GetCommitRequest{str(j, "repo_id"), oid<CommitOid>(j, "commit_oid")});
       }},
      {"ResolveRefRequest",
       [](const Json& j) {
         // The initialisers go by position, so they must follow the member order of the struct.
         // Two neighbouring strings swapped by mistake would still compile.
         return encode_to_bytes(ResolveRefRequest{str(j, "repo_id"), str(j, "ref_name")});
       }},
      {"ResolvePathRequest",
       [](const Json& j) {
         return encode_to_bytes(ResolvePathRequest{str(j, "repo_id"), view(j, "view"), str(j, "path"), boolean(j, "unnamed_4")});
       }},
      {"BatchStatRequest",
       [](const Json& j) {
         return encode_to_bytes(BatchStatRequest{str(j, "repo_id"), view(j, "view"), strs(j, "paths"), boolean(j, "unnamed_4")});
       }},
      {"ListTreeRequest",
       [](const Json& j) {
         return encode_to_bytes(ListTreeRequest{str(j, "repo_id"), oid<TreeOid>(j, "tree_oid"), boolean(j, "unnamed_3"),
                                                page(j, "page"), static_cast<std::uint32_t>(u64(j, "prefetch_depth"))});
       }},
      {"GetBlobRequest",
       [](const Json& j) {
         GetBlobRequest m{str(j, "repo_id"), oid<BlobOid>(j, "blob_oid"), std::nullopt};
         // A range that is present but empty becomes offset 0 and length 0, not "no range".
         if (has(j, "range")) m.range = BlobRange{u64(j.at("range"), "offset"), u64(j.at("range"), "length")};
         return encode_to_bytes(m);
       }},
      {"ListChangesRequest",
       [](const Json& j) {
         return encode_to_bytes(
             ListChangesRequest{str(j, "repo_id"), oid<CommitOid>(j, "commit_oid"), page(j, "page"), boolean(j, "unnamed_4")});
       }},
      {"ListRefsRequest",
       [](const Json& j) {
         return encode_to_bytes(ListRefsRequest{str(j, "repo_id"), str(j, "prefix"), page(j, "page"), opt(j, "unnamed_4", str)});
       }},
      {"GetXattrsRequest",
       [](const Json& j) {
         return encode_to_bytes(GetXattrsRequest{str(j, "repo_id"), str(j, "path")});
       }},
      {"GetApplyOpsPolicyRequest", [](const Json& j) { return encode_to_bytes(GetApplyOpsPolicyRequest{str(j, "repo_id")}); }},
      {"WatchEvoLogRequest",
       [](const Json& j) {
         return encode_to_bytes(WatchEvoLogRequest{str(j, "repo_id"), change_id(j, "change_id"), u64(j, "unnamed_3")});
       }},
      {"WatchChangeOpsRequest",
       [](const Json& j) {
         return encode_to_bytes(WatchChangeOpsRequest{str(j, "repo_id"), change_id(j, "change_id"), u64(j, "unnamed_3")});
       }},
      {"ApplyOpsRequest",
       [](const Json& j) {
         ApplyOpsRequest m;
         m.repo_id = str(j, "repo_id");
         m.change_id = change_id(j, "change_id");
         // An expected ID of 0 differs from no expectation, hence opt(). base_snapshot_op_id below
         // is a plain field, where 0 and missing are the same.
         m.expected_last_op_id = opt(j, "expected_last_op_id", u64);
         if (has(j, "ops")) {
           // Operations keep their order from the JSON. One with an unknown key is still appended,
           // so the count stays equal to the length of the input array.
           for (const auto& op : j.at("ops")) m.ops.push_back(apply_op(op));
         }
         m.idempotency_key = str(j, "idempotency_key");
         m.unnamed_6 = boolean(j, "unnamed_6");
         m.base_commit_oid = oid<CommitOid>(j, "base_commit_oid");
         m.base_snapshot_op_id = u64(j, "base_snapshot_op_id");
         return encode_to_bytes(m);
       }},
      {"CreateChangeRequest",
       [](const Json& j) {
         CreateChangeRequest m;
         m.repo_id = str(j, "repo_id");
         if (has(j, "parent_oids")) {
           // Each parent is an ID object directly in the array, so oid_value() is used and a
           // malformed one throws instead of being dropped.
           for (const auto& p : j.at("parent_oids")) m.parent_oids.push_back(oid_value<CommitOid>(p));
         }
         m.unnamed_5 = static_cast<std::int32_t>(i64(j, "unnamed_5"));
         if (has(j, "unnamed_6")) {
           for (const auto& e : j.at("unnamed_6")) m.unnamed_6.push_back(create_change_unnamed_6(e));
         }
         m.message = opt(j, "message", str);
         return encode_to_bytes(m);
       }},
      {"SnapshotChangeRequest",
       [](const Json& j) {
         SnapshotChangeRequest m;
         m.repo_id = str(j, "repo_id");
         m.change_id = change_id(j, "change_id");
         // Of these fields, only the ones read through opt(), change_id() or timestamp() can be
         // absent; the plain strings become empty when missing.
         m.expected_last_op_id = opt(j, "expected_last_op_id", u64);
         m.message = opt(j, "message", str);
         m.unnamed_5 = str(j, "unnamed_5");
         m.unnamed_6 = str(j, "unnamed_6");
         m.unnamed_7 = str(j, "unnamed_7");
         m.unnamed_8 = timestamp(j, "unnamed_8");
         m.unnamed_9 = str(j, "unnamed_9");
         m.unnamed_10 = str(j, "unnamed_10");
         m.unnamed_11 = timestamp(j, "unnamed_11");
         return encode_to_bytes(m);
       }},
      {"UpdateChangeMetadataRequest",
       [](const Json& j) {
         return encode_to_bytes(
             UpdateChangeMetadataRequest{str(j, "repo_id"), change_id(j, "change_id"), opt(j, "message", str)});
       }},
      {"CreateBookmarkRequest",
       [](const Json& j) {
         return encode_to_bytes(
             CreateBookmarkRequest{str(j, "repo_id"), str(j, "bookmark_name"), oid<CommitOid>(j, "target_commit_oid")});
       }},
      {"BatchMoveBookmarksRequest",
       [](const Json& j) {
         return encode_to_bytes(BatchMoveBookmarksRequest{str(j, "repo_id"), strs(j, "bookmark_names"),
                                                          oid<CommitOid>(j, "target_commit_oid"), boolean(j, "allow_backwards")});
       }},
      {"SetXattrsRequest",
       [](const Json& j) {
         SetXattrsRequest m{str(j, "repo_id"), str(j, "path"), {}};
         if (has(j, "entries")) {
           for (const auto& e : j.at("entries")) {
             // An attribute with "value": "" gets an optional that holds zero bytes, while one
             // without the key has no value at all.
             m.entries.push_back({str(e, "key"), opt(e, "value", bytes), static_cast<std::int32_t>(i64(e, "unnamed_3"))});
           }
         }
         return encode_to_bytes(m);
       }},
      {"ClearXattrsRequest",
       [](const Json& j) {
         return encode_to_bytes(ClearXattrsRequest{str(j, "repo_id"), str(j, "path")});
       }},
  };
  return table;
}

// ---- replies -> JSON ----

Json to_json(const std::string& s);
// These declarations have to stand before Obj. Its templates call to_json on their element type,
// and argument-dependent lookup searches the namespace of that type, not this unnamed one, so
// overloads declared later would not be found.
Json to_json(const OidBytes& oid);
template <ObjectKind K>
Json to_json(const ObjectOid<K>& oid);
Json to_json(const ChangeId& id);
// Declares one overload per type in the two lists, which also lets the definitions below call each
// other in any order. A reply type added to the list needs a definition too, because the decoder
// table uses every one of them.
#define VCS_PROTO_TOOL_DECLARE(T) Json to_json(const T& m);
VCS_PROTO_REPLY_TYPES(VCS_PROTO_TOOL_DECLARE)
VCS_PROTO_RECORD_TYPES(VCS_PROTO_TOOL_DECLARE)
#undef VCS_PROTO_TOOL_DECLARE

class Obj {
 public:
  // Each setter returns the builder so that calls can be chained. ordered_json keeps insertion
  // order, so the order of the calls is the order of the keys in the output.
  Obj& text(const char* key, const std::string& v) {
    if (!v.empty()) j_[key] = v;
    return *this;
  }
  // Writes an empty string if the optional holds one, unlike text(), so that "set to empty" and
  // "not set" stay distinct in the output.
  Obj& opt_text(const char* key, const std::optional<std::string>& v) {
    if (v) j_[key] = *v;
    return *this;
  }
  Obj& bytes(const char* key, const Bytes& v) {
    if (!v.empty()) j_[key] = to_hex(v);
    return *this;
  }
  // Numbers are written as decimal strings so that a reader that stores doubles doesn't round
  // 64-bit values. Small fields take the same form: a mode of 33188 prints as "33188". u64() reads
  // this form back.
  Obj& num(const char* key, std::uint64_t v) {
    if (v != 0) j_[key] = std::to_string(v);
    return *this;
  }
  // The signed form: -1 prints as "-1". Passed through num(), it would become
  // 18446744073709551615.
  Obj& inum(const char* key, std::int64_t v) {
    if (v != 0) j_[key] = std::to_string(v);
    return *this;
  }
  Obj& flag(const char* key, bool v) {
    if (v) j_[key] = true;
    return *this;
  }
  // Presence alone decides. A message that is set but has only default fields prints as {}, so a
  // timestamp of 0 seconds and 0 nanos still shows up.
  template <class T>
  Obj& msg(const char* key, const std::optional<T>& v) {
    if (v) j_[key] = to_json(*v);
    return *this;
  }
  // Elements with only default fields keep their place as {}, so the array length equals the
  // number of decoded elements.
  template <class T>
  Obj& list(const char* key, const std::vector<T>& v) {
    if (!v.empty()) {
      Json arr = Json::array();
      for (const auto& e : v) arr.push_back(to_json(e));
      j_[key] = std::move(arr);
    }
    return *this;
  }
  // Writes the value without a default check; the caller decides whether the key belongs in the
  // output.
  Obj& json(const char* key, Json v) {
    j_[key] = std::move(v);
    return *this;
  }
  // j_ is null until the first key is set, so a message with nothing to show would print as null
  // without this case. The content is moved out, so call this once, at the end of the chain.
  Json done() { return j_.is_null() ? Json::object() : std::move(j_); }

 private:
  Json j_;
};

// Lets list() take a vector of strings with the same loop as a vector of messages.
Json to_json(const std::string& s) { return s; }
// The same {"value": hex} shape that id_bytes() reads, so an ID from decoded output can be pasted
// into a request.
Json to_json(const OidBytes& oid) { return Json{{"value", to_hex(oid)}}; }
template <ObjectKind K>
Json to_json(const ObjectOid<K>& oid) {
  // The object kind exists only in the C++ type, so all kinds print alike and the field name must
  // tell them apart.
  return to_json(oid.value());
}
Json to_json(const ChangeId& id) { return Json{{"value", to_hex(id.bytes())}}; }
Json to_json(const Timestamp& t) { return Obj().inum("seconds", t.seconds).inum("nanos", t.nanos).done(); }

// The kind is printed as its number, not as a name, so a value this tool has no name for still
// shows up.
Json to_json(const TreeEntry& m) {
  return Obj()
      .text("name", m.name)
      .num("mode", m.mode)
      .inum("kind", m.kind)
      .msg("target_oid", m.target_oid)
      .num("size_bytes", m.size_bytes)
      .text("symlink_target", m.symlink_target)
      .done();
}
Json to_json(const BundledTree& m) { return Obj().msg("tree_oid", m.tree_oid).list("entries", m.entries).done(); }
// A missing "truncated" means false, as with each field written through flag().
Json to_json(const TreeBundle& m) { return Obj().list("trees", m.trees).flag("truncated", m.truncated).done(); }
Json to_json(const ListTreeResponse& m) {
  return Obj().list("entries", m.entries).bytes("next_page_token", m.next_page_token).msg("tree_bundle", m.tree_bundle).done();
}
// A chunk holding "hi" prints as {"data": "6869"}. A final chunk without data prints as {"eof":
// true}.
Json to_json(const BlobChunk& m) { return Obj().bytes("data", m.data).flag("eof", m.eof).done(); }
Json to_json(const NotFound& m) { return Obj().text("message", m.message).done(); }
Json to_json(const BatchStatResult& m) {
  Obj o;
  o.text("path", m.path);
  // The result is a choice of two types, which msg() can't express, so json() writes the one that
  // is set. A NotFound with an empty message still gives "not_found": {}, which keeps the outcome
  // visible; with no result, only the path is printed.
  if (m.result) {
    if (const auto* e = std::get_if<TreeEntry>(&*m.result)) {
      o.json("entry", to_json(*e));
    } else {
      o.json("not_found", to_json(std::get<NotFound>(*m.result)));
    }
  }
  return o.done();
}
Json to_json(const BatchStatResponse& m) { return Obj().list("results", m.results).done(); }
Json to_json(const ResolvePathResponse& m) { return Obj().msg("entry", m.entry).msg("tree_oid", m.tree_oid).done(); }
// The email can be present and empty, whereas an empty name is simply left out.
Json to_json(const CommitAuthor& m) { return Obj().text("name", m.name).opt_text("email", m.email).done(); }
Json to_json(const Commit& m) {
  return Obj()
      .msg("oid", m.oid)
      .msg("tree_oid", m.tree_oid)
      .list("parent_oids", m.parent_oids)
      .text("author_name", m.author_name)
      .text("author_email", m.author_email)
      .msg("author_time", m.author_time)
      .text("committer_name", m.committer_name)
      .text("committer_email", m.committer_email)
      .msg("committer_time", m.committer_time)
      .text("message", m.message)
      .flag("has_conflicts", m.has_conflicts)
      .list("authors", m.authors)
      .msg("authored_at", m.authored_at)
      .done();
}
// The current commit is nested in full through its own overload. The counters and operation IDs
// are left out at 0, so a consumer has to read a missing "last_op_id" as 0.
Json to_json(const Change& m) {
  return Obj()
      .msg("id", m.id)
      .msg("current_commit_oid", m.current_commit_oid)
      .msg("created_at", m.created_at)
      .msg("updated_at", m.updated_at)
      .num("last_op_id", m.last_op_id)
      .flag("is_conflicted", m.is_conflicted)
      .msg("current_commit", m.current_commit)
      .list("parent_change_ids", m.parent_change_ids)
      .num("evolog_id", m.evolog_id)
      .num("unique_prefix_len", m.unique_prefix_len)
      .num("compacted_through_op_id", m.compacted_through_op_id)
      .done();
}
Json to_json(const ConflictInfo& m) { return Obj().text("path", m.path).list("adds", m.adds).list("removes", m.removes).done(); }
Json to_json(const GetChangeResponse& m) {
  return Obj().msg("change", m.change).list("files", m.files).list("conflicts", m.conflicts).done();
}
Json to_json(const GetCommitResponse& m) { return Obj().msg("commit", m.commit).done(); }
Json to_json(const CreateChangeResponse& m) { return Obj().msg("change", m.change).done(); }
Json to_json(const ListChangesResponse& m) {
  return Obj().list("changes", m.changes).bytes("next_page_token", m.next_page_token).done();
}
Json to_json(const RefInfo& m) {
  return Obj()
      .text("ref_name", m.ref_name)
      .msg("target_oid", m.target_oid)
      .inum("kind", m.kind)
      .num("update_seq", m.update_seq)
      .msg("updated_at", m.updated_at)
      .msg("change_id", m.change_id)
      .done();
}
Json to_json(const ListRefsResponse& m) { return Obj().list("refs", m.refs).bytes("next_page_token", m.next_page_token).done(); }
Json to_json(const ResolveRefResponse& m) { return Obj().msg("ref", m.ref).done(); }
Json to_json(const BookmarkInfo& m) {
  return Obj()
      .text("bookmark_name", m.bookmark_name)
      .msg("commit_oid", m.commit_oid)
      .num("update_seq", m.update_seq)
      .msg("updated_at", m.updated_at)
      .done();
}
Json to_json(const CreateBookmarkResponse& m) { return Obj().msg("bookmark", m.bookmark).done(); }
Json to_json(const BatchMoveBookmarksResponse& m) { return Obj().list("bookmarks", m.bookmarks).done(); }
// A limit of 0 and a limit the service did not send look the same here: both keys are missing.
Json to_json(const GetApplyOpsPolicyResponse& m) {
  return Obj()
      .flag("inline_data_enabled", m.inline_data_enabled)
      .num("max_inline_data_bytes", m.max_inline_data_bytes)
      .num("max_ops_per_message", m.max_ops_per_message)
      .num("max_messages_per_stream", m.max_messages_per_stream)
      .num("max_total_ops_per_stream", m.max_total_ops_per_stream)
      .num("max_total_inline_data_bytes", m.max_total_inline_data_bytes)
      .num("max_request_message_bytes", m.max_request_message_bytes)
      .done();
}
// With a previous ID of 0 and a last ID of 3, the output has "last_op_id": "3" and no
// "previous_last_op_id".
Json to_json(const ApplyOpsResponse& m) {
  return Obj()
      .msg("change_id", m.change_id)
      .num("previous_last_op_id", m.previous_last_op_id)
      .num("last_op_id", m.last_op_id)
      .num("applied_ops_count", m.applied_ops_count)
      .done();
}
Json to_json(const SnapshotPathTreeState& m) { return Obj().text("path", m.path).msg("tree_oid", m.tree_oid).done(); }
Json to_json(const SnapshotChangeResponse& m) {
  return Obj()
      .msg("change_id", m.change_id)
      .msg("commit_oid", m.commit_oid)
      .num("evolog_id", m.evolog_id)
      .num("compacted_through_op_id", m.compacted_through_op_id)
      .msg("root_tree_oid", m.root_tree_oid)
      .list("path_tree_states", m.path_tree_states)
      .done();
}
Json to_json(const UpdateChangeMetadataResponse& m) {
  return Obj()
      .msg("change_id", m.change_id)
      .msg("commit_oid", m.commit_oid)
      .flag("unchanged", m.unchanged)
      .num("evolog_id", m.evolog_id)
      .done();
}
Json to_json(const GetXattrsResponse& m) {
  Obj o;
  if (!m.xattrs.empty()) {
    Json map = Json::object();
    // ordered_json keeps insertion order, so the attributes are copied into a sorted map first;
    // the output then doesn't depend on how m.xattrs iterates. An attribute with an empty value
    // stays in the output as "", since its name alone carries meaning.
    std::map<std::string, Bytes> sorted(m.xattrs.begin(), m.xattrs.end());
    for (const auto& [k, v] : sorted) map[k] = to_hex(v);
    o.json("xattrs", std::move(map));
  }
  return o.done();
}
Json to_json(const SetXattrsResponse& m) { return Obj().list("removed", m.removed).done(); }
Json to_json(const ClearXattrsResponse& m) { return Obj().flag("cleared", m.cleared).done(); }
Json to_json(const OpenRepoResponse& m) {
  return Obj()
      .text("repo_id", m.repo_id)
      .msg("change", m.change)
      .list("conflicts", m.conflicts)
      .text("repo_name", m.repo_name)
      .done();
}
Json to_json(const EvoLogEvent& m) {
  return Obj()
      .num("id", m.id)
      .msg("change_id", m.change_id)
      .msg("commit_oid", m.commit_oid)
      .msg("created_at", m.created_at)
      .num("compacted_through_op_id", m.compacted_through_op_id)
      .done();
}
Json to_json(const FsInvalidation& m) { return Obj().text("path", m.path).flag("recursive", m.recursive).done(); }
// Each invalidation takes one array slot, even one with an empty path that is not recursive, which
// prints as {}.
Json to_json(const OpEvent& m) {
  return Obj()
      .msg("change_id", m.change_id)
      .num("op_id", m.op_id)
      .msg("created_at", m.created_at)
      .list("invalidations", m.invalidations)
      .done();
}

using Decoder = std::function<Json(const Bytes&)>;

// Decodes a single payload with a fresh decoder, so nothing carries over between calls. On failure
// the result has just the top-level key "error", by which main() picks the exit code; a reply
// printed by to_json must therefore never use that name for a top-level field.
template <class Msg>
Json decode_json(const Bytes& payload) {
  ResponseDecoder<Msg> decoder;
  auto message = decoder.decode(payload);
  if (!message) return Json{{"error", {{"code", message.error().code}, {"message", message.error().message}}}};
  return to_json(*message);
}

// Built from the same type list as the declarations above, so the names and functions can't drift
// apart. #T turns the type name into the string that is matched against the command line.
const std::map<std::string, Decoder>& decoders() {
  static const std::map<std::string, Decoder> table = {
#define VCS_PROTO_TOOL_DECODER(T) {#T, decode_json<T>},
      VCS_PROTO_REPLY_TYPES(VCS_PROTO_TOOL_DECODER)
#undef VCS_PROTO_TOOL_DECODER
  };
  return table;
}

// Reads up to end of file. The stream buffer iterators skip no whitespace, so the parsers get the
// input unchanged.
std::string read_stdin() { return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()); }

// Returns 2, the code for a wrong call or unreadable input, so that main() can return it directly.
int usage() {
  std::cerr << "usage: wire_tool encode <RequestMessage> < json | decode <ReplyMessage> < hex | list\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string verb = argv[1];
  try {
    if (verb == "list") {
      Json out{{"requests", Json::array()}, {"replies", Json::array()}};
      // The tables are sorted maps, so the names come out in alphabetical order and the list is
      // stable between runs.
      for (const auto& [name, _] : encoders()) out["requests"].push_back(name);
      for (const auto& [name, _] : decoders()) out["replies"].push_back(name);
      std::cout << out.dump() << "\n";
      return 0;
    }
    // Checked only after "list", the one verb that needs no message name.
    if (argc != 3) return usage();
    const std::string type = argv[2];
    if (verb == "encode") {
      auto it = encoders().find(type);
      if (it == encoders().end()) {
        std::cerr << "unknown request message " << type << "\n";
        return 2;
      }
      // Parsing and encoding finish before the hex is written, so input that makes either throw
      // leaves stdout without partial output.
      std::cout << to_hex(it->second(Json::parse(read_stdin()))) << "\n";
      return 0;
    }
    if (verb == "decode") {
      auto it = decoders().find(type);
      if (it == decoders().end()) {
        std::cerr << "unknown reply message " << type << "\n";
        return 2;
      }
      // Bad hex throws here and ends in exit code 2, before the decoder sees anything. Empty input
      // is valid hex for a payload of zero bytes and does go to the decoder.
      Json out = it->second(from_hex(read_stdin()));
      std::cout << out.dump() << "\n";
      // Code 3 means that the hex was readable but the codec rejected the message, so a test can
      // tell it from a mistake in its own input.
      return out.contains("error") ? 3 : 0;
    }
    return usage();
  } catch (const std::exception& e) {
    // Malformed JSON, wrong field types, IDs of the wrong length and bad hex all end here, with
    // the reason on stderr and none of it on stdout.
    std::cerr << "wire_tool: " << e.what() << "\n";
    return 2;
  }
}
