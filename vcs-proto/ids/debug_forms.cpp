// Debug forms of the identifier types, as log fields show them.

#include "platform/debug_form.h"
#include "vcs-proto/ids/ids.h"

namespace vcs_proto {

namespace pf = orvix::platform;

namespace {

// Gives each log form the same decimal byte list, so bytes 0x00 0xFF are added as 0 and 255.
template <std::size_t N>
std::string byte_list(const std::array<std::uint8_t, N>& bytes) {
  pf::DebugList list;
  // The cast hands each byte over as a number; std::uint8_t is normally a character type, which
  // text code may print as a letter.
  for (std::uint8_t b : bytes) list.value(static_cast<unsigned>(b));
  return list.finish();
}

}  // namespace

// Not a template: ObjectOid<K>::debug_form passes its K as an argument, so one body serves every
// kind.
std::string object_oid_debug(ObjectKind kind, const OidBytes& value) {
  return pf::DebugStruct("ObjectOid").field("kind", object_kind_name(kind)).field("value", byte_list(value)).finish();
}

std::string ChangeId::debug_form() const { return pf::debug_tuple("ChangeId", {byte_list(bytes_)}); }

std::string ChangeId::debug_form_alternate() const { return orvix::platform::debug_alternate(debug_form()); }

std::string ViewSpec::debug_form() const {
  // Stays None when no view is set. A view whose ID is missing differs from that: it gives
  // Some(Commit(CommitView { commit_oid: None })).
  std::string inner = pf::debug_none();
  if (view) {
    if (const auto* commit = std::get_if<CommitView>(&*view)) {
      const std::string oid = commit->commit_oid ? pf::debug_some(commit->commit_oid->debug_form()) : pf::debug_none();
      inner = pf::debug_some(pf::debug_tuple("Commit", {pf::DebugStruct("CommitView").field("commit_oid", oid).finish()}));
    } else {
      // The variant has two alternatives, so once CommitView is ruled out this get finds a
      // ChangeView.
      const auto& change = std::get<ChangeView>(*view);
      const std::string id = change.change_id ? pf::debug_some(change.change_id->debug_form()) : pf::debug_none();
      inner = pf::debug_some(pf::debug_tuple("Change", {pf::DebugStruct("ChangeView").field("change_id", id).finish()}));
    }
  }
  return pf::DebugStruct("ViewSpec").field("view", inner).finish();
}

std::string ViewSpec::debug_form_alternate() const { return orvix::platform::debug_alternate(debug_form()); }

std::string RepoId::debug_form_alternate() const { return orvix::platform::debug_alternate(debug_form()); }

}  // namespace vcs_proto
