// Reply decoders of the wire layer. The first byte picks the reply message; the rest is its
// payload. Every decoded tree entry goes through tree_entry_from_proto, every decoded identifier
// must round-trip through its text form, and every failure must render its texts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "vcs-proto/replies/response_decoder.h"
#include "vcs-proto/replies/tree_item.h"

namespace {

using namespace vcs_proto;

void check_id(const ChangeId& id) {
  auto text = id.to_reverse_hex();
  FUZZ_CHECK(text.size() == 32);
  auto back = ChangeId::from_reverse_hex(text);
  FUZZ_CHECK(back.has_value() && *back == id);
  FUZZ_CHECK(!id.debug_form().empty());
}
// An absent identifier passes, so the walkers can hand over optional and plain fields alike.
void check_id(const std::optional<ChangeId>& id) {
  if (id) check_id(*id);
}
// K is deduced from the field, so each object kind is rebuilt as its own type. The trip back goes
// through the raw bytes, 20 of them giving 40 hex digits, and the two texts are compared.
template <ObjectKind K>
void check_id(const std::optional<ObjectOid<K>>& oid) {
  if (!oid) return;
  auto hex = oid->to_hex();
  FUZZ_CHECK(hex.size() == 40);
  auto again = ObjectOid<K>::from_slice(oid->value());
  FUZZ_CHECK(again.has_value() && again->to_hex() == hex);
}

// A refused entry is a valid outcome as long as its error renders; the name rules bind only
// entries that convert.
void check_entry(const TreeEntry& entry) {
  auto item = tree_entry_from_proto(entry);
  if (item) {
    FUZZ_CHECK(!item->name.empty() && item->name != "." && item->name != "..");
    FUZZ_CHECK(item->name.find('/') == std::string::npos && item->name.find('\0') == std::string::npos);
  } else {
    FUZZ_CHECK(!item.error().display().empty());
    FUZZ_CHECK(!item.error().debug().empty());
  }
}

void walk(const ListTreeResponse& m) {
  for (const auto& e : m.entries) check_entry(e);
  if (m.tree_bundle) {
    for (const auto& t : m.tree_bundle->trees) {
      check_id(t.tree_oid);
      for (const auto& e : t.entries) check_entry(e);
    }
  }
}
void walk(const BatchStatResponse& m) {
  for (const auto& r : m.results) {
    if (r.result) {
      // A result holding another alternative than TreeEntry is skipped.
      if (const auto* e = std::get_if<TreeEntry>(&*r.result)) check_entry(*e);
    }
  }
}
void walk(const ResolvePathResponse& m) {
  if (m.entry) check_entry(*m.entry);
  check_id(m.tree_oid);
}
void walk(const Change& c) {
  check_id(c.id);
  for (const auto& p : c.parent_change_ids) check_id(p);
}
void walk(const GetChangeResponse& m) {
  if (m.change) walk(*m.change);
}
void walk(const ListChangesResponse& m) {
  for (const auto& c : m.changes) walk(c);
}
void walk(const RefInfo& r) { check_id(r.change_id); }
void walk(const ListRefsResponse& m) {
  for (const auto& r : m.refs) walk(r);
}
void walk(const ApplyOpsResponse& m) { check_id(m.change_id); }
void walk(const SnapshotChangeResponse& m) { check_id(m.change_id); }
void walk(const UpdateChangeMetadataResponse& m) { check_id(m.change_id); }
void walk(const EvoLogEvent& m) {
  check_id(m.change_id);
  check_id(m.commit_oid);
}
void walk(const OpEvent& m) { check_id(m.change_id); }
// Catch-all for messages with nothing to check; an exact non-template overload wins over it.
// Overloads must stand above decode_one: argument-dependent lookup searches vcs_proto, not this
// namespace, so one added below would be missed and its message would silently land here.
template <class M>
void walk(const M&) {}

template <class Msg>
void decode_one(std::span<const std::uint8_t> payload) {
  auto decoded = decode_message<Msg>(payload);
  if (decoded) {
    walk(*decoded);
  } else {
    FUZZ_CHECK(!decoded.error().display().empty());
    FUZZ_CHECK(!decoded.error().debug().empty());
  }
  // The stream decoder agrees with the plain one.
  ResponseDecoder<Msg> stream;
  auto framed = stream.decode(payload);
  // Only success or failure is compared, not the decoded values; a stream failure must also carry
  // kStatusInternal and a message.
  FUZZ_CHECK(framed.has_value() == decoded.has_value());
  if (!framed) FUZZ_CHECK(framed.error().code == kStatusInternal && !framed.error().message.empty());
}

using Decoder = void (*)(std::span<const std::uint8_t>);
// The trailing comma lets the two type lists follow each other in one initialiser.
#define VCS_FUZZ_DECODER(T) &decode_one<T>,
constexpr Decoder kDecoders[] = {VCS_PROTO_REPLY_TYPES(VCS_FUZZ_DECODER) VCS_PROTO_RECORD_TYPES(VCS_FUZZ_DECODER)};
#undef VCS_FUZZ_DECODER

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without this return, data[0] would be read out of bounds and size - 1 would wrap. A single
  // byte is enough: it decodes an empty payload.
  if (size == 0) return 0;
  constexpr std::size_t n = sizeof(kDecoders) / sizeof(kDecoders[0]);
  // The remainder keeps the index in range: with 10 decoders, byte 23 would pick entry 3. Adding
  // or reordering types therefore changes which message a saved input reaches.
  kDecoders[data[0] % n](std::span<const std::uint8_t>(data + 1, size - 1));
  return 0;
}
