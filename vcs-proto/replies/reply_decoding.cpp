// Merge rules of every reply message: one merge_field per message, dispatched by a shared loop.

#include <utility>

#include "vcs-proto/replies/responses.h"

namespace vcs_proto {

namespace {

using Status = DecodeResult<void>;

// A failure of a known field, before the enclosing message adds its name.
struct FieldError {
  // A view, not a copy: the names passed in are string literals, which outlive the failure.
  std::string_view field;
  DecodeFailure failure;
};
// true: the field was known and merged; false: unknown, to be skipped.
using FieldResult = std::expected<bool, FieldError>;

// Joins a reader's status to the field's name. Success becomes true, so merge_region knows the
// field has been consumed and must not be skipped.
FieldResult in(std::string_view field, Status status) {
  if (!status) return std::unexpected(FieldError{field, std::move(status.error())});
  return true;
}

// Reads nothing, which leaves the value in place for merge_region to skip.
FieldResult unknown() { return false; }

// Called before the value is read. A known field number with the wrong wire type is therefore a
// decode failure, not an unknown field to skip.
Status expect_type(FieldKey key, WireType expected) {
  if (key.type != expected) return std::unexpected(DecodeFailure::wire_type_mismatch(key.type, expected));
  return {};
}

// Returns the failure from the enclosing function, and continues on success. std::unexpected
// converts to any result type with the same error, so it works in functions returning Status and
// in those returning a DecodeResult with a value. The do/while makes it one statement, usable
// after an if without braces.
#define VCS_TRY(expr)                                                               \
  do {                                                                              \
    auto vcs_try_status = (expr);                                                   \
    if (!vcs_try_status) return std::unexpected(std::move(vcs_try_status.error())); \
  } while (0)

DecodeResult<std::uint64_t> read_varint_value(WireReader& r, FieldKey key) {
  VCS_TRY(expect_type(key, WireType::Varint));
  return r.read_varint();
}

Status read_u64(WireReader& r, FieldKey key, std::uint64_t& out) {
  auto v = read_varint_value(r, key);
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

Status read_u32(WireReader& r, FieldKey key, std::uint32_t& out) {
  auto v = read_varint_value(r, key);
  if (!v) return std::unexpected(std::move(v.error()));
  // Keeps the low 32 bits and does not fail on larger values: 0x100000005 becomes 5.
  out = static_cast<std::uint32_t>(*v);
  return {};
}

Status read_i32(WireReader& r, FieldKey key, std::int32_t& out) {
  auto v = read_varint_value(r, key);
  if (!v) return std::unexpected(std::move(v.error()));
  // Protobuf sends a negative int32 sign-extended to 64 bits, so -1 arrives as 0xFFFFFFFFFFFFFFFF.
  // Cutting it to 0xFFFFFFFF and then reinterpreting the sign gives -1 again.
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
  return {};
}

Status read_i64(WireReader& r, FieldKey key, std::int64_t& out) {
  auto v = read_varint_value(r, key);
  if (!v) return std::unexpected(std::move(v.error()));
  // Plain two's complement, not zigzag: 2^64 - 1 becomes -1.
  out = static_cast<std::int64_t>(*v);
  return {};
}

Status read_bool(WireReader& r, FieldKey key, bool& out) {
  auto v = read_varint_value(r, key);
  if (!v) return std::unexpected(std::move(v.error()));
  // Any nonzero varint counts as true, not just 1.
  out = *v != 0;
  return {};
}

Status read_string(WireReader& r, FieldKey key, std::string& out) {
  VCS_TRY(expect_type(key, WireType::LengthDelimited));
  auto bytes = r.read_length_delimited();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Bad text empties the target, so a value from an earlier occurrence does not survive the
  // failure. The failures above this point leave the target untouched.
  if (!is_valid_utf8(*bytes)) {
    out.clear();
    return std::unexpected(DecodeFailure::invalid_utf8());
  }
  // Replaces the old text, so the last occurrence of a singular string wins.
  out.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return {};
}

Status read_optional_string(WireReader& r, FieldKey key, std::optional<std::string>& out) {
  // Engaged before reading, so an empty string on the wire gives an engaged optional holding "",
  // while a field that never occurs leaves it empty.
  if (!out) out.emplace();
  return read_string(r, key, *out);
}

Status read_strings(WireReader& r, FieldKey key, std::vector<std::string>& out) {
  // Read into a local first, so a failed element is never appended.
  std::string value;
  VCS_TRY(read_string(r, key, value));
  out.push_back(std::move(value));
  return {};
}

Status read_bytes(WireReader& r, FieldKey key, Bytes& out) {
  VCS_TRY(expect_type(key, WireType::LengthDelimited));
  auto bytes = r.read_length_delimited();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Copies the bytes out of the reader and replaces what was there; unlike read_string, there is
  // no UTF-8 check.
  out.assign(bytes->begin(), bytes->end());
  return {};
}

// Opens the region of a nested message: wire type, depth, length.
DecodeResult<std::size_t> open_region(WireReader& r, FieldKey key, int depth) {
  VCS_TRY(expect_type(key, WireType::LengthDelimited));
  // depth is the number of nested levels still allowed. It is tested before the length is read, so
  // a message nested too deeply is refused without entering its content.
  if (depth <= 0) return std::unexpected(DecodeFailure::recursion_limit());
  auto len = r.read_length();
  if (!len) return std::unexpected(std::move(len.error()));
  // An absolute end position, taken after the length itself was consumed: with the content
  // starting at 12 and a length of 5, the region ends at 17.
  return r.pos() + *len;
}

// The readers are not told where a region ends, so its last field may run past it. The loop then
// stops with the position beyond the end, for example 19 instead of 17, and this check turns that
// into a failure.
Status close_region(const WireReader& r, std::size_t end) {
  if (r.pos() != end) return std::unexpected(DecodeFailure::delimited_length_exceeded());
  return {};
}

// Field 1 of an OidMsg or ChangeIdMsg: exactly N bytes; other fields skipped.
template <std::size_t N>
Status merge_id_region(std::array<std::uint8_t, N>& out, WireReader& r, std::size_t end, int depth) {
  // An empty region leaves out as the caller set it: zero bytes for a first occurrence, the
  // earlier ID for a later one.
  while (r.pos() < end) {
    auto key = r.read_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->number != 1) {
      // Skipping unknown fields lets an ID message gain fields without breaking this decoder.
      VCS_TRY(r.skip_field(*key, depth));
      continue;
    }
    VCS_TRY(expect_type(*key, WireType::LengthDelimited));
    // Read as a bare varint, so that a wrong length is reported as an ID length mismatch before
    // the available bytes are considered. A length of 0 is a mismatch too.
    auto len = r.read_varint();
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len != N) return std::unexpected(DecodeFailure::oid_length_mismatch(N, *len));
    // Must come before take. It looks at what the reader has left, not at the region; an ID that
    // crosses the region's end is caught by close_region.
    if (r.remaining() < N) return std::unexpected(DecodeFailure::oid_buffer_underrun());
    auto bytes = r.take(N);
    // Overwrites all N bytes, so if field 1 is repeated, the last one wins.
    std::copy(bytes.begin(), bytes.end(), out.begin());
  }
  return close_region(r, end);
}

// The fields of an OidMsg (20 bytes) and of a ChangeIdMsg (16 bytes).
Status decode_oid(OidBytes& out, WireReader& r, std::size_t end, int depth) { return merge_id_region(out, r, end, depth); }

// Has the same body as decode_oid; the array type fixes N, and with it the accepted length.
Status decode_change_id(ChangeId::Raw& out, WireReader& r, std::size_t end, int depth) {
  return merge_id_region(out, r, end, depth);
}

// An ID field: the first occurrence starts from zero bytes, later ones merge into it.
template <std::size_t N>
Status read_id(WireReader& r, FieldKey key, std::array<std::uint8_t, N>& out, int depth) {
  auto end = open_region(r, key, depth);
  if (!end) return std::unexpected(std::move(end.error()));
  // The array length picks the decoder at compile time, and the assertion stops the build for a
  // length other than these two. Both get depth - 1, because the ID is itself a nested message.
  if constexpr (N == kOidLen) {
    return decode_oid(out, r, *end, depth - 1);
  } else {
    static_assert(N == kChangeIdLen);
    return decode_change_id(out, r, *end, depth - 1);
  }
}

// Overload for IDs of no fixed kind. It engages the optional before reading, so after a failure it
// may hold zero bytes; decode_message drops the whole message in that case.
Status read_oid(WireReader& r, FieldKey key, std::optional<OidBytes>& out, int depth) {
  if (!out) out.emplace();
  return read_id(r, key, *out, depth);
}

template <ObjectKind K>
Status read_oid(WireReader& r, FieldKey key, std::optional<ObjectOid<K>>& out, int depth) {
  // Works on a copy, since ObjectOid has no mutable access to its bytes. Starting from the held
  // value makes a second occurrence merge: an empty one keeps the earlier ID instead of zeroing
  // it. The field is assigned only after success.
  OidBytes value = out ? out->value() : OidBytes{};
  VCS_TRY(read_id(r, key, value, depth));
  out = ObjectOid<K>(value);
  return {};
}

// Unlike the optional forms, each occurrence starts from zero bytes and becomes its own element,
// so an empty ID message appends an all-zero ID.
Status read_oids(WireReader& r, FieldKey key, std::vector<OidBytes>& out, int depth) {
  OidBytes value{};
  VCS_TRY(read_id(r, key, value, depth));
  out.push_back(value);
  return {};
}

template <ObjectKind K>
Status read_oids(WireReader& r, FieldKey key, std::vector<ObjectOid<K>>& out, int depth) {
  OidBytes value{};
  VCS_TRY(read_id(r, key, value, depth));
  // emplace_back is needed because the ObjectOid constructor from bytes is explicit.
  out.emplace_back(value);
  return {};
}

// Follows the merge rule of the typed read_oid, with the array length of ChangeId::Raw selecting
// the change ID decoder.
Status read_change_id(WireReader& r, FieldKey key, std::optional<ChangeId>& out, int depth) {
  ChangeId::Raw value = out ? out->bytes() : ChangeId::Raw{};
  VCS_TRY(read_id(r, key, value, depth));
  out = ChangeId(value);
  return {};
}

// Appends one ID per occurrence, in wire order, and nothing on failure.
Status read_change_ids(WireReader& r, FieldKey key, std::vector<ChangeId>& out, int depth) {
  ChangeId::Raw value{};
  VCS_TRY(read_id(r, key, value, depth));
  out.emplace_back(value);
  return {};
}

// ---- per-message field tables ----

// clang-format off
#define VCS_PROTO_MESSAGES(X) \
  X(Timestamp) \
  X(TreeEntry) \
  X(BundledTree) \
  X(TreeBundle) \
  X(ListTreeResponse) \
  X(BlobChunk) \
  X(NotFound) \
  X(BatchStatResult) \
  X(BatchStatResponse) \
  X(ResolvePathResponse) \
  X(CommitAuthor) \
  X(Commit) \
  X(Change) \
  X(ConflictInfo) \
  X(GetChangeResponse) \
  X(GetCommitResponse) \
  X(CreateChangeResponse) \
  X(ListChangesResponse) \
  X(RefInfo) \
  X(ListRefsResponse) \
  X(ResolveRefResponse) \
  X(BookmarkInfo) \
  X(CreateBookmarkResponse) \
  X(BatchMoveBookmarksResponse) \
  X(GetApplyOpsPolicyResponse) \
  X(ApplyOpsResponse) \
  X(SnapshotPathTreeState) \
  X(SnapshotChangeResponse) \
  X(UpdateChangeMetadataResponse) \
  X(GetXattrsResponse) \
  X(SetXattrsResponse) \
  X(ClearXattrsResponse) \
  X(OpenRepoResponse) \
  X(EvoLogEvent) \
  X(FsInvalidation) \
  X(OpEvent)
// clang-format on

#define VCS_PROTO_DECLARE_MERGE(T)                                 \
  constexpr std::string_view message_name(const T*) { return #T; } \
  FieldResult merge_field(T& m, FieldKey key, WireReader& r, int depth);
// Declares a name function and a merge_field for each message ahead of the templates that call
// them. The order matters: these overloads sit in an unnamed namespace, which argument-dependent
// lookup does not search, so merge_region sees only those declared before it. A new message needs
// a line in the list and a merge_field definition below.
VCS_PROTO_MESSAGES(VCS_PROTO_DECLARE_MERGE)
#undef VCS_PROTO_DECLARE_MERGE

// Reads fields until the region ends; a failing known field adds (message, field) to the stack.
template <class Msg>
Status merge_region(Msg& m, WireReader& r, std::size_t end, int depth) {
  // An empty region runs no step and succeeds, leaving m unchanged.
  while (r.pos() < end) {
    auto key = r.read_key();
    if (!key) return std::unexpected(std::move(key.error()));
    auto known = merge_field(m, *key, r, depth);
    if (!known) {
      DecodeFailure failure = std::move(known.error().failure);
      // Runs once per level as the failure travels outwards, innermost first: a bad time in a
      // commit pushes (Timestamp, seconds), then (Commit, author_time), then the message holding
      // the commit. The null pointer only selects the message_name overload and is not read.
      // Failures from read_key, skip_field and close_region get no entry at this level, as no
      // known field is involved.
      failure.push(message_name(static_cast<const Msg*>(nullptr)), known.error().field);
      return std::unexpected(std::move(failure));
    }
    // merge_field consumed only the key's number, not the value, so the value must be skipped here
    // or the next read_key would start inside it.
    if (!*known) VCS_TRY(r.skip_field(*key, depth));
  }
  return close_region(r, end);
}

// Merges into m without resetting it; the callers decide whether m is fresh or already holds
// earlier data. The depth drops by one for each level entered.
template <class Msg>
Status merge_nested(Msg& m, WireReader& r, FieldKey key, int depth) {
  auto end = open_region(r, key, depth);
  if (!end) return std::unexpected(std::move(end.error()));
  return merge_region(m, r, *end, depth - 1);
}

// A single message field: created on first occurrence, later occurrences merge into it.
template <class Msg>
Status read_message(WireReader& r, FieldKey key, std::optional<Msg>& out, int depth) {
  // Presence comes from the field occurring at all: a nested message of length 0 still gives an
  // engaged optional with default members.
  if (!out) out.emplace();
  return merge_nested(*out, r, key, depth);
}

template <class Msg>
Status read_repeated(WireReader& r, FieldKey key, std::vector<Msg>& out, int depth) {
  // A fresh element each time, so occurrences of a repeated field do not merge, and one that fails
  // is not appended.
  Msg element{};
  VCS_TRY(merge_nested(element, r, key, depth));
  out.push_back(std::move(element));
  return {};
}

// As in the other overloads, the case labels are the wire field numbers, and the quoted names
// serve only for failure reports. The depth is unnamed because no field here is a nested message.
FieldResult merge_field(Timestamp& m, FieldKey key, WireReader& r, int) {
  switch (key.number) {
    case 1: return in("seconds", read_i64(r, key, m.seconds));
    case 2: return in("nanos", read_i32(r, key, m.nanos));
    default: return unknown();
  }
}

FieldResult merge_field(TreeEntry& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("name", read_string(r, key, m.name));
    case 2: return in("mode", read_u32(r, key, m.mode));
    // Stored as the raw number; no check against known kinds is made here.
    case 3: return in("kind", read_i32(r, key, m.kind));
    case 4: return in("target_oid", read_oid(r, key, m.target_oid, depth));
    case 5: return in("size_bytes", read_u64(r, key, m.size_bytes));
    case 6: return in("symlink_target", read_string(r, key, m.symlink_target));
    default: return unknown();
  }
}

FieldResult merge_field(BundledTree& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("tree_oid", read_oid(r, key, m.tree_oid, depth));
    // Each entry opens its own region one level deeper, and entries keep their wire order.
    case 2: return in("entries", read_repeated(r, key, m.entries, depth));
    default: return unknown();
  }
}

FieldResult merge_field(TreeBundle& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("trees", read_repeated(r, key, m.trees, depth));
    case 2: return in("truncated", read_bool(r, key, m.truncated));
    default: return unknown();
  }
}

FieldResult merge_field(ListTreeResponse& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("entries", read_repeated(r, key, m.entries, depth));
    case 2: return in("next_page_token", read_bytes(r, key, m.next_page_token));
    // Merges when repeated, so the trees of a second bundle are appended to those of the first.
    case 3: return in("tree_bundle", read_message(r, key, m.tree_bundle, depth));
    default: return unknown();
  }
}

FieldResult merge_field(BlobChunk& m, FieldKey key, WireReader& r, int) {
  switch (key.number) {
    case 1: return in("data", read_bytes(r, key, m.data));
    case 2: return in("eof", read_bool(r, key, m.eof));
    default: return unknown();
  }
}

FieldResult merge_field(NotFound& m, FieldKey key, WireReader& r, int) {
  switch (key.number) {
    case 1: return in("message", read_string(r, key, m.message));
    default: return unknown();
  }
}

// Oneof `result`: the held member merges, another member replaces it.
template <class Member>
Status merge_oneof_member(WireReader& r, FieldKey key, std::optional<BatchStatResult::Result>& out, int depth) {
  // Shows the oneof rule with fields 2, 3, 2 of BatchStatResult: the TreeEntry is replaced by a
  // NotFound, which is replaced by a TreeEntry holding only the data of the last field. With 2, 2
  // the second merges into the first.
  if (out) {
    if (auto* held = std::get_if<Member>(&*out)) return merge_nested(*held, r, key, depth);
  }
  // Decoded apart and moved in at the end, so a failure leaves the member held before in place.
  Member fresh{};
  VCS_TRY(merge_nested(fresh, r, key, depth));
  out = std::move(fresh);
  return {};
}

FieldResult merge_field(BatchStatResult& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("path", read_string(r, key, m.path));
    // Both alternatives report the oneof's name, so a failure says "result" for field 2 as well as
    // 3.
    case 2: return in("result", merge_oneof_member<TreeEntry>(r, key, m.result, depth));
    case 3: return in("result", merge_oneof_member<NotFound>(r, key, m.result, depth));
    default: return unknown();
  }
}

FieldResult merge_field(BatchStatResponse& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("results", read_repeated(r, key, m.results, depth));
    default: return unknown();
  }
}

FieldResult merge_field(ResolvePathResponse& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("entry", read_message(r, key, m.entry, depth));
    case 2: return in("tree_oid", read_oid(r, key, m.tree_oid, depth));
    default: return unknown();
  }
}

FieldResult merge_field(CommitAuthor& m, FieldKey key, WireReader& r, int) {
  switch (key.number) {
    case 1: return in("name", read_string(r, key, m.name));
    // The one string here that keeps its presence: a missing email stays an empty optional, a sent
    // empty one becomes "".
    case 2: return in("email", read_optional_string(r, key, m.email));
    default: return unknown();
  }
}

FieldResult merge_field(Commit& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("oid", read_oid(r, key, m.oid, depth));
    case 2: return in("tree_oid", read_oid(r, key, m.tree_oid, depth));
    // The overload is chosen by the member's type, here the template for ObjectOid lists, so the
    // same call also fits the raw lists in ConflictInfo.
    case 3: return in("parent_oids", read_oids(r, key, m.parent_oids, depth));
    case 4: return in("author_name", read_string(r, key, m.author_name));
    case 5: return in("author_email", read_string(r, key, m.author_email));
    case 6: return in("author_time", read_message(r, key, m.author_time, depth));
    case 7: return in("committer_name", read_string(r, key, m.committer_name));
    case 8: return in("committer_email", read_string(r, key, m.committer_email));
    case 9: return in("committer_time", read_message(r, key, m.committer_time, depth));
    case 10: return in("message", read_string(r, key, m.message));
    case 11: return in("has_conflicts", read_bool(r, key, m.has_conflicts));
    case 12: return in("authors", read_repeated(r, key, m.authors, depth));
    case 13: return in("authored_at", read_message(r, key, m.authored_at, depth));
    default: return unknown();
  }
}

FieldResult merge_field(Change& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("id", read_change_id(r, key, m.id, depth));
    case 2: return in("current_commit_oid", read_oid(r, key, m.current_commit_oid, depth));
    case 3: return in("created_at", read_message(r, key, m.created_at, depth));
    case 4: return in("updated_at", read_message(r, key, m.updated_at, depth));
    case 5: return in("last_op_id", read_u64(r, key, m.last_op_id));
    case 6: return in("is_conflicted", read_bool(r, key, m.is_conflicted));
    // Costs one nesting level, and the times and IDs inside the commit cost another.
    case 7: return in("current_commit", read_message(r, key, m.current_commit, depth));
    case 8: return in("parent_change_ids", read_change_ids(r, key, m.parent_change_ids, depth));
    case 9: return in("evolog_id", read_u64(r, key, m.evolog_id));
    case 10: return in("unique_prefix_len", read_u32(r, key, m.unique_prefix_len));
    case 11: return in("compacted_through_op_id", read_u64(r, key, m.compacted_through_op_id));
    default: return unknown();
  }
}

FieldResult merge_field(ConflictInfo& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("path", read_string(r, key, m.path));
    // The member is a list of raw OidBytes, so the non-template read_oids is used.
    case 2: return in("adds", read_oids(r, key, m.adds, depth));
    case 3: return in("removes", read_oids(r, key, m.removes, depth));
    default: return unknown();
  }
}

FieldResult merge_field(GetChangeResponse& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("change", read_message(r, key, m.change, depth));
    case 2: return in("files", read_strings(r, key, m.files));
    // There is no case for number 3; such a field falls to the default and is skipped.
    case 4: return in("conflicts", read_repeated(r, key, m.conflicts, depth));
    default: return unknown();
  }
}

FieldResult merge_field(GetCommitResponse& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("commit", read_message(r, key, m.commit, depth));
    default: return unknown();
  }
}

FieldResult merge_field(CreateChangeResponse& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("change", read_message(r, key, m.change, depth));
    default: return unknown();
  }
}

FieldResult merge_field(ListChangesResponse& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("changes", read_repeated(r, key, m.changes, depth));
    case 2: return in("next_page_token", read_bytes(r, key, m.next_page_token));
    default: return unknown();
  }
}

FieldResult merge_field(RefInfo& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("ref_name", read_string(r, key, m.ref_name));
    case 2: return in("target_oid", read_oid(r, key, m.target_oid, depth));
    // Compared elsewhere as a plain number, such as kRefKindCommit; other values pass through
    // unchanged.
    case 3: return in("kind", read_i32(r, key, m.kind));
    case 4: return in("update_seq", read_u64(r, key, m.update_seq));
    case 5: return in("updated_at", read_message(r, key, m.updated_at, depth));
    case 6: return in("change_id", read_change_id(r, key, m.change_id, depth));
    default: return unknown();
  }
}

FieldResult merge_field(ListRefsResponse& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("refs", read_repeated(r, key, m.refs, depth));
    case 2: return in("next_page_token", read_bytes(r, key, m.next_page_token));
    default: return unknown();
  }
}

FieldResult merge_field(ResolveRefResponse& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    // Failure reports carry the name as r#ref, the Rust spelling of an identifier that is a
    // keyword there, while the member is plain ref.
    case 1: return in("r#ref", read_message(r, key, m.ref, depth));
    default: return unknown();
  }
}

FieldResult merge_field(BookmarkInfo& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("bookmark_name", read_string(r, key, m.bookmark_name));
    case 2: return in("commit_oid", read_oid(r, key, m.commit_oid, depth));
    case 3: return in("update_seq", read_u64(r, key, m.update_seq));
    case 4: return in("updated_at", read_message(r, key, m.updated_at, depth));
    default: return unknown();
  }
}

FieldResult merge_field(CreateBookmarkResponse& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("bookmark", read_message(r, key, m.bookmark, depth));
    default: return unknown();
  }
}

FieldResult merge_field(BatchMoveBookmarksResponse& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("bookmarks", read_repeated(r, key, m.bookmarks, depth));
    default: return unknown();
  }
}

FieldResult merge_field(GetApplyOpsPolicyResponse& m, FieldKey key, WireReader& r, int) {
  switch (key.number) {
    // Fields that never arrive keep their defaults, so a missing limit ends as 0, the same as a
    // limit sent as 0.
    case 1: return in("inline_data_enabled", read_bool(r, key, m.inline_data_enabled));
    case 2: return in("max_inline_data_bytes", read_u64(r, key, m.max_inline_data_bytes));
    case 3: return in("max_ops_per_message", read_u32(r, key, m.max_ops_per_message));
    case 4: return in("max_messages_per_stream", read_u32(r, key, m.max_messages_per_stream));
    case 5: return in("max_total_ops_per_stream", read_u32(r, key, m.max_total_ops_per_stream));
    case 6: return in("max_total_inline_data_bytes", read_u64(r, key, m.max_total_inline_data_bytes));
    case 7: return in("max_request_message_bytes", read_u64(r, key, m.max_request_message_bytes));
    default: return unknown();
  }
}

FieldResult merge_field(ApplyOpsResponse& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("change_id", read_change_id(r, key, m.change_id, depth));
    case 2: return in("previous_last_op_id", read_u64(r, key, m.previous_last_op_id));
    case 3: return in("last_op_id", read_u64(r, key, m.last_op_id));
    case 4: return in("applied_ops_count", read_u32(r, key, m.applied_ops_count));
    default: return unknown();
  }
}

FieldResult merge_field(SnapshotPathTreeState& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("path", read_string(r, key, m.path));
    case 2: return in("tree_oid", read_oid(r, key, m.tree_oid, depth));
    default: return unknown();
  }
}

FieldResult merge_field(SnapshotChangeResponse& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("change_id", read_change_id(r, key, m.change_id, depth));
    case 2: return in("commit_oid", read_oid(r, key, m.commit_oid, depth));
    case 3: return in("evolog_id", read_u64(r, key, m.evolog_id));
    case 4: return in("compacted_through_op_id", read_u64(r, key, m.compacted_through_op_id));
    case 5: return in("root_tree_oid", read_oid(r, key, m.root_tree_oid, depth));
    // Each state is a nested message whose tree ID is nested again, so the ID is read two levels
    // below this reply.
    case 6: return in("path_tree_states", read_repeated(r, key, m.path_tree_states, depth));
    default: return unknown();
  }
}

FieldResult merge_field(UpdateChangeMetadataResponse& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("change_id", read_change_id(r, key, m.change_id, depth));
    case 2: return in("commit_oid", read_oid(r, key, m.commit_oid, depth));
    case 3: return in("unchanged", read_bool(r, key, m.unchanged));
    case 4: return in("evolog_id", read_u64(r, key, m.evolog_id));
    default: return unknown();
  }
}

// One map entry: field 1 the key, field 2 the value, others skipped; a later key wins.
Status read_xattr_entry(WireReader& r, FieldKey key, std::unordered_map<std::string, Bytes>& out, int depth) {
  auto end = open_region(r, key, depth);
  if (!end) return std::unexpected(std::move(end.error()));
  // Map entries may omit either part. A missing key then stands for the empty string and a missing
  // value for no bytes, and the entry is still stored.
  std::string entry_key;
  Bytes entry_value;
  while (r.pos() < *end) {
    auto inner = r.read_key();
    if (!inner) return std::unexpected(std::move(inner.error()));
    if (inner->number == 1) {
      // A failure in here adds no name of its own; the report shows just the xattrs field of
      // GetXattrsResponse.
      VCS_TRY(read_string(r, *inner, entry_key));
    } else if (inner->number == 2) {
      VCS_TRY(read_bytes(r, *inner, entry_value));
    } else {
      // depth - 1, because the entry is a nested message and its fields lie one level below the
      // caller.
      VCS_TRY(r.skip_field(*inner, depth - 1));
    }
  }
  // Must precede the insert, so an entry that runs past its length never reaches the map.
  VCS_TRY(close_region(r, *end));
  // insert would keep the first value for a repeated key; insert_or_assign lets the last entry
  // replace it.
  out.insert_or_assign(std::move(entry_key), std::move(entry_value));
  return {};
}

FieldResult merge_field(GetXattrsResponse& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("xattrs", read_xattr_entry(r, key, m.xattrs, depth));
    default: return unknown();
  }
}

FieldResult merge_field(SetXattrsResponse& m, FieldKey key, WireReader& r, int) {
  switch (key.number) {
    case 1: return in("removed", read_strings(r, key, m.removed));
    default: return unknown();
  }
}

FieldResult merge_field(ClearXattrsResponse& m, FieldKey key, WireReader& r, int) {
  switch (key.number) {
    case 1: return in("cleared", read_bool(r, key, m.cleared));
    default: return unknown();
  }
}

FieldResult merge_field(OpenRepoResponse& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("repo_id", read_string(r, key, m.repo_id));
    // Uses the shared Change decoder, so a repeated change field merges by the same rules as in
    // GetChangeResponse.
    case 2: return in("change", read_message(r, key, m.change, depth));
    case 3: return in("conflicts", read_repeated(r, key, m.conflicts, depth));
    case 4: return in("repo_name", read_string(r, key, m.repo_name));
    default: return unknown();
  }
}

FieldResult merge_field(EvoLogEvent& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("id", read_u64(r, key, m.id));
    case 2: return in("change_id", read_change_id(r, key, m.change_id, depth));
    case 3: return in("commit_oid", read_oid(r, key, m.commit_oid, depth));
    case 4: return in("created_at", read_message(r, key, m.created_at, depth));
    case 5: return in("compacted_through_op_id", read_u64(r, key, m.compacted_through_op_id));
    default: return unknown();
  }
}

FieldResult merge_field(FsInvalidation& m, FieldKey key, WireReader& r, int) {
  switch (key.number) {
    case 1: return in("path", read_string(r, key, m.path));
    case 2: return in("recursive", read_bool(r, key, m.recursive));
    default: return unknown();
  }
}

FieldResult merge_field(OpEvent& m, FieldKey key, WireReader& r, int depth) {
  switch (key.number) {
    case 1: return in("change_id", read_change_id(r, key, m.change_id, depth));
    case 2: return in("op_id", read_u64(r, key, m.op_id));
    // Numbers 3 and 4 have no case and are skipped as unknown.
    case 5: return in("created_at", read_message(r, key, m.created_at, depth));
    case 6: return in("invalidations", read_repeated(r, key, m.invalidations, depth));
    default: return unknown();
  }
}

}  // namespace

// Decodes a payload that is one bare message, with no length in front: the whole buffer is the
// region. An empty payload succeeds and gives a message with default members.
template <class Msg>
DecodeResult<Msg> decode_message(std::span<const std::uint8_t> payload) {
  WireReader reader(payload);
  Msg message{};
  // The top message spends no depth itself; each nested region takes one. With a limit of 2, two
  // nested levels open and a third is refused.
  auto status = merge_region(message, reader, reader.size(), kRecursionLimit);
  // The partly filled message is dropped, which is why the field readers need not undo their work
  // on failure.
  if (!status) return std::unexpected(std::move(status.error()));
  return message;
}

#define VCS_PROTO_INSTANTIATE_DECODE(T) template DecodeResult<T> decode_message<T>(std::span<const std::uint8_t>);
// The template body is visible only in this source file, so callers elsewhere can link only the
// types instantiated here. A new top-level type must be added to one of the two lists.
VCS_PROTO_REPLY_TYPES(VCS_PROTO_INSTANTIATE_DECODE)
VCS_PROTO_RECORD_TYPES(VCS_PROTO_INSTANTIATE_DECODE)
#undef VCS_PROTO_INSTANTIATE_DECODE

}  // namespace vcs_proto
