/*
 * Writes the mutating requests as protobuf fields. Each write_body or write_member template emits
 * one message into a sink, and nested messages go through put_message_field, whose callback writes
 * the inner fields to the sink it is handed. Optional members are tested first and written only
 * when set. The literal field numbers are the wire contract, so they must not be renumbered to
 * follow the order of the struct members.
 */
#include "vcs-proto/requests/mutation_requests.h"

#include "vcs-proto/wire/encode_support.h"
#include "vcs-proto/wire/id_fields.h"

namespace vcs_proto {

namespace {

// The chosen content member is written even when empty.
template <class S>
void write_content(S& s, const FileContent& content, std::uint32_t inline_field) {
  // A blob ID goes to field 2 for both callers, but inline bytes go to field 4 in WriteFileOp and
  // field 3 in WriteContentOp, hence the parameter.
  if (const auto* blob = std::get_if<BlobOid>(&content)) {
    put_oid_field(s, 2, *blob);
  } else {
    put_bytes_field(s, inline_field, std::get<Bytes>(content));
  }
}

template <class S>
void write_member(S& s, const WriteFileOp& op) {
  put_plain_string(s, 1, op.path);
  // Inline content, field 4, goes out ahead of field 3. Protobuf readers accept any order, but
  // swapping these lines would change the encoded bytes.
  if (op.content) write_content(s, *op.content, 4);
  put_plain_varint(s, 3, op.mode);
}

template <class S>
void write_member(S& s, const RemoveOp& op) {
  put_plain_string(s, 1, op.path);
  put_plain_bool(s, 2, op.unnamed_2);
}

template <class S>
void write_member(S& s, const RenameOp& op) {
  put_plain_string(s, 1, op.old_path);
  put_plain_string(s, 2, op.new_path);
}

template <class S>
void write_member(S& s, const SetModeOp& op) {
  put_plain_string(s, 1, op.path);
  put_plain_varint(s, 2, op.mode);
}

template <class S>
void write_member(S& s, const SymlinkOp& op) {
  put_plain_string(s, 1, op.path);
  put_plain_string(s, 2, op.target);
}

template <class S>
void write_member(S& s, const WriteContentOp& op) {
  put_plain_string(s, 1, op.path);
  if (op.content) write_content(s, *op.content, 3);
}

template <class S>
void write_body(S& s, const ApplyOp& op) {
  if (!op.kind) return;
  // The field number comes from the position in the variant: the first alternative is field 1, the
  // third is field 3. The order of alternatives is therefore part of the wire format, and
  // inserting one in the middle would renumber those after it.
  const auto field = static_cast<std::uint32_t>(op.kind->index() + 1);
  // The member's type selects the write_member overload, so a new alternative needs its own
  // overload to compile.
  std::visit([&](const auto& member) { put_message_field(s, field, [&](auto& inner) { write_member(inner, member); }); },
             *op.kind);
}

template <class S>
void write_body(S& s, const ApplyOpsRequest& m) {
  put_plain_string(s, 1, m.repo_id);
  if (m.change_id) put_change_id_field(s, 2, *m.change_id);
  // Tested for presence, not for zero, so an expected op ID of 0 is still passed on and stays
  // distinct from no expectation.
  if (m.expected_last_op_id) put_varint_field(s, 3, *m.expected_last_op_id);
  for (const auto& op : m.ops) put_message_field(s, 4, [&](auto& inner) { write_body(inner, op); });
  put_plain_string(s, 5, m.idempotency_key);
  put_plain_bool(s, 6, m.unnamed_6);
  if (m.base_commit_oid) put_oid_field(s, 7, *m.base_commit_oid);
  put_plain_varint(s, 8, m.base_snapshot_op_id);
}

// A choice member is written whenever set, even when empty or 0.
template <class S>
void write_scalar_choice(S& s, const CreateChangeUnnamed6::Scalar& value, std::uint32_t text_field) {
  // Text takes the given number and the integer the next one. Single passes 1, giving fields 1 and
  // 2; a list item passes 2, giving 2 and 3, because its field 1 is already taken.
  if (const auto* text = std::get_if<std::string>(&value)) {
    put_string_field(s, text_field, *text);
  } else {
    put_int32_field(s, text_field + 1, std::get<std::int32_t>(value));
  }
}

template <class S>
void write_body(S& s, const CreateChangeUnnamed6& m) {
  put_plain_string(s, 1, m.unnamed_1);
  if (!m.value) return;
  if (const auto* single = std::get_if<CreateChangeUnnamed6::Single>(&*m.value)) {
    put_message_field(s, 2, [&](auto& inner) {
      // A Single without a value still opens field 2 with nothing inside, so the receiver can tell
      // which choice was made.
      if (single->value) write_scalar_choice(inner, *single->value, 1);
    });
  } else {
    const auto& list = std::get<CreateChangeUnnamed6::List>(*m.value);
    // The list is a message of its own: field 3 wraps it, and each item is a repeated field 1
    // inside. Writing the items straight into field 3 would make each look like a separate list.
    put_message_field(s, 3, [&](auto& inner) {
      for (const auto& item : list.items) {
        put_message_field(inner, 1, [&](auto& element) {
          put_plain_string(element, 1, item.unnamed_1);
          if (item.value) write_scalar_choice(element, *item.value, 2);
        });
      }
    });
  }
}

template <class S>
void write_body(S& s, const CreateChangeRequest& m) {
  put_plain_string(s, 1, m.repo_id);
  // One field 4 per parent, in vector order; an empty vector writes nothing.
  for (const auto& parent : m.parent_oids) put_oid_field(s, 4, parent);
  put_plain_int32(s, 5, m.unnamed_5);
  for (const auto& element : m.unnamed_6) put_message_field(s, 6, [&](auto& inner) { write_body(inner, element); });
  if (m.message) put_string_field(s, 7, *m.message);
}

template <class S>
void write_body(S& s, const SnapshotChangeRequest& m) {
  put_plain_string(s, 1, m.repo_id);
  if (m.change_id) put_change_id_field(s, 2, *m.change_id);
  if (m.expected_last_op_id) put_varint_field(s, 3, *m.expected_last_op_id);
  if (m.message) put_string_field(s, 4, *m.message);
  put_plain_string(s, 5, m.unnamed_5);
  put_plain_string(s, 6, m.unnamed_6);
  put_plain_string(s, 7, m.unnamed_7);
  if (m.unnamed_8) encode_timestamp(s, 8, *m.unnamed_8);
  put_plain_string(s, 9, m.unnamed_9);
  put_plain_string(s, 10, m.unnamed_10);
  if (m.unnamed_11) encode_timestamp(s, 11, *m.unnamed_11);
}

template <class S>
void write_body(S& s, const UpdateChangeMetadataRequest& m) {
  put_plain_string(s, 1, m.repo_id);
  if (m.change_id) put_change_id_field(s, 2, *m.change_id);
  // An unset message leaves field 3 out, while a set but empty one is still handed to the writer,
  // so the two cases are kept apart.
  if (m.message) put_string_field(s, 3, *m.message);
}

template <class S>
void write_body(S& s, const CreateBookmarkRequest& m) {
  put_plain_string(s, 1, m.repo_id);
  put_plain_string(s, 2, m.bookmark_name);
  if (m.target_commit_oid) put_oid_field(s, 3, *m.target_commit_oid);
}

template <class S>
void write_body(S& s, const BatchMoveBookmarksRequest& m) {
  put_plain_string(s, 1, m.repo_id);
  // Repeated elements use the writer without the plain prefix, as each name is an element of the
  // list whatever its content.
  for (const auto& name : m.bookmark_names) put_string_field(s, 2, name);
  if (m.target_commit_oid) put_oid_field(s, 3, *m.target_commit_oid);
  put_plain_bool(s, 4, m.allow_backwards);
}

template <class S>
void write_body(S& s, const XattrEntry& m) {
  put_plain_string(s, 1, m.key);
  // Presence decides here, not length: a value that is set but has no bytes is still handed to the
  // writer.
  if (m.value) put_bytes_field(s, 2, *m.value);
  put_plain_int32(s, 3, m.unnamed_3);
}

template <class S>
void write_body(S& s, const SetXattrsRequest& m) {
  put_plain_string(s, 1, m.repo_id);
  put_plain_string(s, 2, m.path);
  for (const auto& entry : m.entries) put_message_field(s, 3, [&](auto& inner) { write_body(inner, entry); });
}

template <class S>
void write_body(S& s, const ClearXattrsRequest& m) {
  put_plain_string(s, 1, m.repo_id);
  put_plain_string(s, 2, m.path);
}

}  // namespace

// A new request needs both a write_body overload above and a line here. XattrEntry and
// CreateChangeUnnamed6 have no line, since they are written only inside their parent requests.
VCS_PROTO_DEFINE_ENCODE(ApplyOp)
VCS_PROTO_DEFINE_ENCODE(ApplyOpsRequest)
VCS_PROTO_DEFINE_ENCODE(CreateChangeRequest)
VCS_PROTO_DEFINE_ENCODE(SnapshotChangeRequest)
VCS_PROTO_DEFINE_ENCODE(UpdateChangeMetadataRequest)
VCS_PROTO_DEFINE_ENCODE(CreateBookmarkRequest)
VCS_PROTO_DEFINE_ENCODE(BatchMoveBookmarksRequest)
VCS_PROTO_DEFINE_ENCODE(SetXattrsRequest)
VCS_PROTO_DEFINE_ENCODE(ClearXattrsRequest)

std::size_t apply_op_field_len(const ApplyOp& op) {
  const std::size_t body = encoded_len(op);
  // Size of one op as an element of ApplyOpsRequest: tag, length prefix, body. The tag is one byte
  // because field 4 is below 16. A body of 200 bytes needs a two-byte length, so the result is 1 +
  // 2 + 200 = 203.
  return 1 + varint_len(body) + body;
}

}  // namespace vcs_proto
