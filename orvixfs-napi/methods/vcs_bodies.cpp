/*
 * Arguments are checked and converted first, then a single core operation runs, and its result is
 * captured in a closure that builds the JavaScript value. A refused argument returns before the
 * core is called, so it has no effect on the repository. Identifiers are turned into text before
 * the closure is made, which then holds only plain strings and needs neither the file system nor
 * the core's result. The methods that create or move a bookmark resolve to undefined.
 */
#include "orvixfs-napi/methods/vcs_bodies.h"

#include <node_api.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "orvixfs-core/layout/revision_spec.h"
#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-napi/values/create_checks.h"
#include "orvixfs-napi/frame/js_error.h"
#include "orvixfs-napi/frame/method_error.h"
#include "orvixfs-napi/methods/results.h"
#include "vcs-proto/ids/change_id.h"

namespace orvixfs_napi {
namespace {

using orvixfs_core::orvix_fs::FsError;
using orvixfs_core::orvix_ll::Revision;

constexpr std::uint64_t kDefaultChangeListLimit = 50;
// Gives the properties the attributes that ordinary assignment would. Without these flags
// napi_define_properties makes them read-only, hidden from enumeration and not configurable. The
// cast is needed because combining C enum values yields an integer in C++.
constexpr auto kAttributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

napi_value js_string(napi_env env, const std::string& text) {
  napi_value out = nullptr;
  check(napi_create_string_utf8(env, text.data(), text.size(), &out), "Failed to create a string");
  return out;
}

// A plain object of string properties, defined in the order given.
napi_value string_object(napi_env env, std::initializer_list<std::pair<const char*, const std::string*>> fields) {
  std::vector<napi_property_descriptor> props;
  props.reserve(fields.size());
  for (const auto& [name, text] : fields) {
    // The slots are utf8name, name, method, getter, setter, value, attributes and data. Only the
    // UTF-8 name, the value and the attributes are used, which makes a plain data property.
    props.push_back({name, nullptr, nullptr, nullptr, nullptr, js_string(env, *text), kAttributes, nullptr});
  }
  napi_value object = nullptr;
  check(napi_create_object(env, &object), "Failed to create an object");
  check(napi_define_properties(env, object, props.size(), props.data()), "Failed to define object properties");
  return object;
}

// Holds C++ strings and no JavaScript handles, so it can be filled before an environment is at
// hand and kept in a closure; to_napi_value makes the object later.
struct JsChangeRef {
  std::string change_id;
  std::string commit_oid;

  [[nodiscard]] napi_value to_napi_value(napi_env env) const {
    return string_object(env, {{"changeId", &change_id}, {"commitOid", &commit_oid}});
  }
};

Outcome undefined_result() {
  return [](napi_env env) {
    napi_value out = nullptr;
    check(napi_get_undefined(env, &out), "Failed to get undefined");
    return out;
  };
}

// Shared by newChange and editChange. It takes the whole expected so that both can pass the core's
// answer straight in, and it renders the ID at once, so the closure keeps only text.
Outcome change_oid_result(const std::expected<vcs_proto::ChangeId, FsError>& id) {
  if (!id) return refuse(to_js_error(id.error()));
  return [text = id->to_reverse_hex()](napi_env env) { return string_object(env, {{"changeOid", &text}}); };
}

// newChange / editChange: exactly one of a bookmark and a change ID, checked before anything
// reaches the core.
std::expected<Revision, MethodError> revision_argument(std::optional<std::string> bookmark,
                                                       std::optional<std::string> change_id) {
  // The result has two layers: an outer error when the arguments are refused, and an empty
  // optional when they yield no revision at all. Both must be ruled out before the double
  // dereference below.
  auto spec = orvixfs_core::layout::parse_revision_spec(std::move(bookmark), std::move(change_id));
  if (!spec) return std::unexpected(revision_error_to_js_error(spec.error()));
  if (!*spec) return std::unexpected(bad_input("specify either bookmark or changeId"));
  return orvixfs_core::orvix_ll::to_rev(**spec);
}

}  // namespace

std::expected<std::uint64_t, MethodError> change_list_limit(std::optional<double> limit) {
  if (!limit) return kDefaultChangeListLimit;
  const double x = *limit;
  // NaN needs its own test because it compares false with everything and would pass both range
  // checks, and converting it to an integer is undefined. The sign is tested before truncation, so
  // -0.5 is refused and does not become 0. Infinity is refused too, not saturated.
  if (std::isnan(x) || std::isinf(x) || x < 0) {
    return std::unexpected(bad_input("limit must be a non-negative finite number, got " + plain_decimal(x)));
  }
  // 2^64 is exact as a double; every smaller double truncates to a representable count.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // Converting a double outside the target's range is undefined behaviour, so this must come
  // before the cast. A limit of 1e20 becomes 18446744073709551615, while 2.9 reaches the cast and
  // becomes 2.
  if (x >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

Outcome checkpoint_body(OrvixFs& fs, const std::string& org, const std::string& repo, const std::optional<std::string>& message) {
  auto ids = fs.checkpoint(org, repo, message);
  if (!ids) return refuse(to_js_error(ids.error()));
  // The order of the pair matters: first is the saved change and second the active one. Both have
  // the same type, so swapping them would still compile.
  return [saved = ids->first.to_reverse_hex(), active = ids->second.to_reverse_hex()](napi_env env) {
    return string_object(env, {{"savedChangeOid", &saved}, {"activeChangeOid", &active}});
  };
}

Outcome new_change_body(OrvixFs& fs, const std::string& org, const std::string& repo, std::optional<std::string> bookmark,
                        std::optional<std::string> change_id, const std::optional<std::string>& message) {
  // The optionals are moved from here and must not be read afterwards.
  auto rev = revision_argument(std::move(bookmark), std::move(change_id));
  if (!rev) return refuse(std::move(rev.error()));
  return change_oid_result(fs.new_change(org, repo, *rev, message));
}

Outcome edit_change_body(OrvixFs& fs, const std::string& org, const std::string& repo, std::optional<std::string> bookmark,
                         std::optional<std::string> change_id) {
  auto rev = revision_argument(std::move(bookmark), std::move(change_id));
  if (!rev) return refuse(std::move(rev.error()));
  return change_oid_result(fs.edit_change(org, repo, *rev));
}

Outcome current_change_body(OrvixFs& fs, const std::string& org, const std::string& repo) {
  auto current = fs.current_change(org, repo);
  if (!current) return refuse(to_js_error(current.error()));
  // The two IDs use different spellings: the change ID is written in reverse hex, the commit ID in
  // ordinary hex.
  return [ref = JsChangeRef{current->first.to_reverse_hex(), current->second.to_hex()}](napi_env env) {
    return ref.to_napi_value(env);
  };
}

Outcome list_changes_body(OrvixFs& fs, const std::string& org, const std::string& repo, std::optional<double> limit) {
  // A limit of 0 is valid and is passed on to the core as 0.
  auto count = change_list_limit(limit);
  if (!count) return refuse(std::move(count.error()));
  auto listed = fs.list_changes(org, repo, *count);
  if (!listed) return refuse(to_js_error(listed.error()));
  std::vector<JsChangeRef> refs;
  refs.reserve(listed->size());
  // Takes the strings out of the core's entries without copying them; the entries are not used
  // again.
  for (auto& entry : *listed) refs.push_back({std::move(entry.change_id), std::move(entry.commit_oid)});
  return [refs = std::move(refs)](napi_env env) {
    // An empty listing gives an empty array, as the loop then does not run.
    napi_value array = nullptr;
    check(napi_create_array_with_length(env, refs.size(), &array), "Failed to create an array");
    for (std::size_t i = 0; i < refs.size(); ++i) {
      check(napi_set_element(env, array, static_cast<std::uint32_t>(i), refs[i].to_napi_value(env)),
            "Failed to set an array element");
    }
    return array;
  };
}

Outcome create_bookmark_body(OrvixFs& fs, const std::string& org, const std::string& repo, const std::string& bookmark) {
  if (auto created = fs.create_bookmark(org, repo, bookmark); !created) {
    return refuse(to_js_error(created.error()));
  }
  return undefined_result();
}

Outcome move_bookmark_body(OrvixFs& fs, const std::string& org, const std::string& repo, const std::string& bookmark,
                           const std::string& change_id, bool allow_backwards) {
  // Only a change ID is accepted as the target here, not a bookmark, so it is parsed directly and
  // not through revision_argument. The failure is wrapped as a RevisionSpecError to share the
  // error conversion used there.
  auto id = vcs_proto::ChangeId::from_reverse_hex(change_id);
  if (!id) {
    return refuse(revision_error_to_js_error(orvixfs_core::layout::RevisionSpecError::InvalidChangeId{change_id, id.error()}));
  }
  if (auto moved = fs.move_bookmark(org, repo, bookmark, Revision::change(*id), allow_backwards); !moved) {
    return refuse(to_js_error(moved.error()));
  }
  return undefined_result();
}

Outcome list_bookmarks_body(OrvixFs& fs, const std::string& org, const std::string& repo) {
  auto names = fs.list_bookmarks(org, repo);
  if (!names) return refuse(to_js_error(names.error()));
  // The names move into the closure, which owns them until the array is built. With no bookmarks
  // the result is an empty array.
  return [names = std::move(*names)](napi_env env) { return string_list_value(env, names); };
}

}  // namespace orvixfs_napi
