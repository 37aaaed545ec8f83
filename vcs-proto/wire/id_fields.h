#pragma once

// Writers for fields holding IDs, views and times (wrapped in OidMsg, ChangeIdMsg, ViewSpec,
// Timestamp). The ID bytes are always written, also when all zero.

#include <cstdint>

#include "vcs-proto/ids/ids.h"
#include "vcs-proto/wire/wire_writer.h"

namespace vcs_proto {

// key, 0x16, 0x0A 0x14, the 20 bytes.
template <class S>
void put_oid_field(S& s, std::uint32_t field, const OidBytes& oid) {
  put_message_field(s, field, [&](auto& inner) { put_bytes_field(inner, 1, oid); });
}

template <class S, ObjectKind K>
void put_oid_field(S& s, std::uint32_t field, const ObjectOid<K>& oid) {
  put_oid_field(s, field, oid.value());
}

// key, 0x12, 0x0A 0x10, the 16 bytes.
template <class S>
void put_change_id_field(S& s, std::uint32_t field, const ChangeId& id) {
  put_message_field(s, field, [&](auto& inner) { put_bytes_field(inner, 1, id.bytes()); });
}

template <class S>
void put_view_spec_body(S& s, const ViewSpec& view_spec) {
  if (!view_spec.view) return;
  if (const auto* commit = std::get_if<CommitView>(&*view_spec.view)) {
    put_message_field(s, 1, [&](auto& cv) {
      if (commit->commit_oid) put_oid_field(cv, 1, *commit->commit_oid);
    });
  } else {
    const auto& change = std::get<ChangeView>(*view_spec.view);
    put_message_field(s, 2, [&](auto& cv) {
      if (change.change_id) put_change_id_field(cv, 1, *change.change_id);
    });
  }
}

// A request's ViewSpec is always its field 2; an absent view still writes 0x12 0x00.
template <class S>
void encode_view_spec(S& s, const ViewSpec& view_spec) {
  put_message_field(s, 2, [&](auto& inner) { put_view_spec_body(inner, view_spec); });
}

// Seconds and nanos each only when not 0; nanos sign-extended.
template <class S>
void encode_timestamp(S& s, std::uint32_t field, std::int64_t seconds, std::int32_t nanos) {
  put_message_field(s, field, [&](auto& inner) {
    if (seconds != 0) put_varint_field(inner, 1, static_cast<std::uint64_t>(seconds));
    if (nanos != 0) put_int32_field(inner, 2, nanos);
  });
}

template <class S>
void encode_timestamp(S& s, std::uint32_t field, const Timestamp& t) {
  encode_timestamp(s, field, t.seconds, t.nanos);
}

}  // namespace vcs_proto
