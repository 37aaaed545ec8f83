/*
 * Encodes the requests that read or watch a repository as Protobuf messages. Each request has a
 * write_body template that runs on two sinks: encoded_len passes one that counts bytes, and encode
 * first calls encoded_len to reserve room, then passes one that appends. Both passes must
 * therefore write the same fields. The order of the calls is the order of the bytes, and an unset
 * optional writes nothing.
 */
#include "vcs-proto/requests/read_requests.h"

#include "vcs-proto/wire/encode_support.h"
#include "vcs-proto/wire/id_fields.h"

namespace vcs_proto {

namespace {

// A page nested in another request goes through encode_page_request in the header, which repeats
// these two field numbers, so change both together.
template <class S>
void write_body(S& s, const PageRequest& m) {
  put_plain_varint(s, 1, m.page_size);
  put_plain_bytes(s, 2, m.page_token);
}

// Field order 1, 2, 5, 3, 4: the repo choice, then the revision choice.
template <class S>
void write_body(S& s, const OpenRepoRequest& m) {
  put_plain_string(s, 1, m.org);
  if (m.repo) {
    if (const auto* name = std::get_if<OpenRepoRequest::RepoName>(&*m.repo)) {
      put_string_field(s, 2, name->name);
    } else {
      // With two alternatives, a failed get_if leaves just this one. A third alternative would
      // need its own branch, or std::get would throw here.
      put_string_field(s, 5, std::get<OpenRepoRequest::RepoUnnamed5>(*m.repo).value);
    }
  }
  if (m.revision) {
    if (const auto* bookmark = std::get_if<OpenRepoRequest::Bookmark>(&*m.revision)) {
      put_string_field(s, 3, bookmark->name);
    } else {
      put_string_field(s, 4, std::get<OpenRepoRequest::ChangeIdText>(*m.revision).reverse_hex);
    }
  }
}

template <class S>
void write_body(S& s, const GetChangeRequest& m) {
  put_plain_string(s, 1, m.repo_id);
  if (m.change_id) put_change_id_field(s, 2, *m.change_id);
  // Three states: unset writes nothing, false writes 0x18 0x00 and true writes 0x18 0x01.
  if (m.unnamed_3) put_varint_field(s, 3, *m.unnamed_3 ? 1 : 0);
}

template <class S>
void write_body(S& s, const GetCommitRequest& m) {
  put_plain_string(s, 1, m.repo_id);
  // A set ID takes 24 bytes: key 0x12, length 0x16, then 0x0A 0x14 and the 20 ID bytes.
  if (m.commit_oid) put_oid_field(s, 2, *m.commit_oid);
}

// ResolveRefRequest, GetXattrsRequest and ClearXattrsRequest: two plain texts.
template <class S>
void write_two_texts(S& s, const std::string& first, const std::string& second) {
  put_plain_string(s, 1, first);
  put_plain_string(s, 2, second);
}

template <class S>
void write_body(S& s, const ResolveRefRequest& m) {
  write_two_texts(s, m.repo_id, m.ref_name);
}

template <class S>
void write_body(S& s, const GetXattrsRequest& m) {
  write_two_texts(s, m.repo_id, m.path);
}

template <class S>
void write_body(S& s, const ResolvePathRequest& m) {
  put_plain_string(s, 1, m.repo_id);
  // encode_view_spec fixes the field number at 2, so none is passed. A set ViewSpec with no view
  // inside still writes 0x12 0x00.
  if (m.view) encode_view_spec(s, *m.view);
  put_plain_string(s, 3, m.path);
  put_plain_bool(s, 4, m.unnamed_4);
}

template <class S>
void write_body(S& s, const BatchStatRequest& m) {
  put_plain_string(s, 1, m.repo_id);
  if (m.view) encode_view_spec(s, *m.view);
  // Each path gets its own key, in vector order: "a" and "" become 0x1A 0x01 0x61 0x1A 0x00.
  for (const auto& path : m.paths) put_string_field(s, 3, path);
  put_plain_bool(s, 4, m.unnamed_4);
}

template <class S>
void write_body(S& s, const ListTreeRequest& m) {
  put_plain_string(s, 1, m.repo_id);
  if (m.tree_oid) put_oid_field(s, 2, *m.tree_oid);
  put_plain_bool(s, 3, m.unnamed_3);
  if (m.page) encode_page_request(s, 4, *m.page);
  put_plain_varint(s, 5, m.prefetch_depth);
}

template <class S>
void write_body(S& s, const GetBlobRequest& m) {
  put_plain_string(s, 1, m.repo_id);
  if (m.blob_oid) put_oid_field(s, 2, *m.blob_oid);
  // The range is set by default, so field 3 is left out only after a caller resets the optional.
  if (m.range) {
    put_message_field(s, 3, [&](auto& inner) {
      put_plain_varint(inner, 1, m.range->offset);
      put_plain_varint(inner, 2, m.range->length);
    });
  }
}

template <class S>
void write_body(S& s, const ListChangesRequest& m) {
  put_plain_string(s, 1, m.repo_id);
  if (m.commit_oid) put_oid_field(s, 2, *m.commit_oid);
  if (m.page) encode_page_request(s, 3, *m.page);
  put_plain_bool(s, 4, m.unnamed_4);
}

template <class S>
void write_body(S& s, const ListRefsRequest& m) {
  put_plain_string(s, 1, m.repo_id);
  put_plain_string(s, 2, m.prefix);
  if (m.page) encode_page_request(s, 3, *m.page);
  if (m.unnamed_4) put_string_field(s, 4, *m.unnamed_4);
}

template <class S>
void write_body(S& s, const GetApplyOpsPolicyRequest& m) {
  put_plain_string(s, 1, m.repo_id);
}

// Shared by two unrelated structs with equal member names; a field added to only one of them must
// be written outside this helper.
template <class S, class Watch>
void write_watch(S& s, const Watch& m) {
  put_plain_string(s, 1, m.repo_id);
  if (m.change_id) put_change_id_field(s, 2, *m.change_id);
  put_plain_varint(s, 3, m.unnamed_3);
}

template <class S>
void write_body(S& s, const WatchEvoLogRequest& m) {
  write_watch(s, m);
}

template <class S>
void write_body(S& s, const WatchChangeOpsRequest& m) {
  write_watch(s, m);
}

}  // namespace

// These expand to ordinary functions, so the matching write_body must be declared above this
// point.
VCS_PROTO_DEFINE_ENCODE(PageRequest)
VCS_PROTO_DEFINE_ENCODE(OpenRepoRequest)
VCS_PROTO_DEFINE_ENCODE(GetChangeRequest)
VCS_PROTO_DEFINE_ENCODE(GetCommitRequest)
VCS_PROTO_DEFINE_ENCODE(ResolveRefRequest)
VCS_PROTO_DEFINE_ENCODE(ResolvePathRequest)
VCS_PROTO_DEFINE_ENCODE(BatchStatRequest)
VCS_PROTO_DEFINE_ENCODE(ListTreeRequest)
VCS_PROTO_DEFINE_ENCODE(GetBlobRequest)
VCS_PROTO_DEFINE_ENCODE(ListChangesRequest)
VCS_PROTO_DEFINE_ENCODE(ListRefsRequest)
VCS_PROTO_DEFINE_ENCODE(GetXattrsRequest)
VCS_PROTO_DEFINE_ENCODE(GetApplyOpsPolicyRequest)
VCS_PROTO_DEFINE_ENCODE(WatchEvoLogRequest)
VCS_PROTO_DEFINE_ENCODE(WatchChangeOpsRequest)

}  // namespace vcs_proto
