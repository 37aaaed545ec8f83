/*
 * Each read follows one path: a body asks the file system for data, returns a failure as a
 * converted error, and otherwise returns a closure that owns the finished C++ result. The bodies
 * make no Node-API calls themselves; those sit in the closures, which run later with an
 * environment. Decoding, validation and the joining of directory names are therefore done before
 * the closure exists, leaving it only the building of the JavaScript value.
 */
#include "orvixfs-napi/methods/read_bodies.h"

#include <span>
#include <string_view>
#include <utility>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-napi/values/encoding.h"
#include "orvixfs-napi/frame/js_error.h"
#include "orvixfs-napi/frame/method_error.h"

namespace orvixfs_napi {
namespace {

using orvixfs_core::orvix_fs::FsError;
using orvixfs_core::orvix_ll::DirEntry;
using orvixfs_core::orvix_ll::InodeKind;
using Bytes = std::vector<std::uint8_t>;

Outcome refuse(const FsError& error) { return std::unexpected(to_js_error(error)); }

// Borrows the vector's storage, so the result is valid only while that vector lives and is not
// resized.
std::string_view view(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

napi_value string_of(napi_env env, std::string_view text) {
  napi_value out = nullptr;
  check(napi_create_string_utf8(env, text.data(), text.size(), &out), "Failed to create a string");
  return out;
}

// The closure owns the text, since the body's locals are gone by the time it runs.
ResultConverter string_result(std::string text) {
  return [text = std::move(text)](napi_env env) { return string_of(env, text); };
}

// The Buffer's memory belongs to a heap-allocated vector, so the finaliser deletes that vector,
// passed as the hint, and ignores the data pointer.
void free_bytes(napi_env, void*, void* hint) { delete static_cast<Bytes*>(hint); }

}  // namespace

Outcome read_text_body(OrvixFs& fs, const std::string& path, const std::optional<std::string>& encoding_name) {
  auto encoding = parse_encoding(encoding_name);
  if (!encoding) return refuse(std::move(encoding.error()));
  // Encodings whose text equals the file's bytes skip decoding and only need validation. The rest
  // go through bytes_to_string below.
  if (text_is_bytes(*encoding)) {
    auto bytes = fs.read_file(path);
    if (!bytes) return refuse(bytes.error());
    // Validation has to happen here: napi_create_string_utf8 does not report malformed input but
    // substitutes replacement characters. It also has to precede the move of the bytes into the
    // closure.
    if (auto error = text_error(view(*bytes), *encoding)) return refuse(std::move(*error));
    // The validated bytes are the string's text: no second copy on this side.
    return [bytes = std::move(*bytes)](napi_env env) { return string_of(env, view(bytes)); };
  }
  auto bytes = fs.read_whole_file(path);
  if (!bytes) return refuse(bytes.error());
  auto text = bytes_to_string(view(*bytes), *encoding);
  if (!text) return refuse(std::move(text.error()));
  return string_result(std::move(*text));
}

Outcome read_bytes_body(OrvixFs& fs, const std::string& path) {
  auto bytes = fs.read_file(path);
  if (!bytes) return refuse(bytes.error());
  // The closure is mutable because it gives its bytes away to buffer_value, so it can produce the
  // Buffer only once.
  return [bytes = std::move(*bytes)](napi_env env) mutable { return buffer_value(env, std::move(bytes)); };
}

Outcome exists_body(OrvixFs& fs, const std::string& path) {
  auto resolved = fs.resolve(path);
  bool found = true;
  if (!resolved) {
    // Only the BadInput class counts as an answer of false; an error of another class is passed on
    // as a failure.
    if (resolved.error().error_class() != ErrorClass::BadInput) return refuse(resolved.error());
    found = false;
  }
  return [found](napi_env env) {
    napi_value out = nullptr;
    check(napi_get_boolean(env, found, &out), "Failed to create a boolean");
    return out;
  };
}

Outcome stat_body(OrvixFs& fs, const std::string& path, bool follow) {
  auto attr = follow ? fs.stat(path) : fs.lstat(path);
  if (!attr) return refuse(attr.error());
  // The capture initialiser converts the attributes now, so the closure holds a plain record and
  // no reference to attr.
  return [result = stat_result(*attr)](napi_env env) { return stat_result_value(env, result); };
}

namespace {
// Returns a reference because NameList::assign calls it at least twice per entry, first to measure
// and then to append; returning by value would copy the name each time.
const std::string& entry_name(const DirEntry& entry) { return entry.name; }
}  // namespace

Outcome readdir_body(OrvixFs& fs, const std::string& path) {
  auto entries = fs.read_dir(path);
  if (!entries) return refuse(entries.error());
  NameList names;
  names.assign(*entries, entry_name);
  return [names = std::move(names)](napi_env env) { return string_list_value(env, names); };
}

Outcome readdir_with_file_types_body(OrvixFs& fs, const std::string& path) {
  auto entries = fs.read_dir(path);
  if (!entries) return refuse(entries.error());
  DirentList out;
  out.names.assign(*entries, entry_name);
  out.kinds.reserve(entries->size());
  // Walks the entries in the same order as assign did, because names and kinds are matched by
  // position and the JavaScript side takes its count from kinds. A file "a" followed by a
  // directory "b" gives the names "a", NUL, "b" and the kinds "fd". A '-' leaves all three type
  // flags false.
  for (const auto& entry : *entries) {
    const InodeKind kind = entry.attr.kind;
    out.kinds.push_back(kind == InodeKind::File        ? 'f'
                        : kind == InodeKind::Directory ? 'd'
                        : kind == InodeKind::Symlink   ? 'l'
                                                       : '-');
  }
  return [out = std::move(out)](napi_env env) { return dirent_list_value(env, out); };
}

Outcome readlink_body(OrvixFs& fs, const std::string& path) {
  auto target = fs.readlink(path);
  if (!target) return refuse(target.error());
  return string_result(std::string(view(*target)));
}

Outcome realpath_body(OrvixFs& fs, const std::string& path) {
  auto resolved = fs.realpath(path);
  if (!resolved) return refuse(resolved.error());
  return string_result(std::move(*resolved));
}

// For example, 1 second and 500000000 nanoseconds give (1 + 0.5) * 1000 = 1500. Negative seconds
// give 0 whatever the nanoseconds are.
double epoch_millis(const orvixfs_core::orvix_ll::Timestamp& time) {
  if (time.secs < 0) return 0.0;
  const double seconds = static_cast<double>(time.secs);
  const double fraction = static_cast<double>(time.nanos) / 1e9;
  return (seconds + fraction) * 1000.0;
}

StatResult stat_result(const orvixfs_core::orvix_ll::InodeAttr& attr) {
  StatResult out;
  out.is_file = attr.kind == InodeKind::File;
  out.is_directory = attr.kind == InodeKind::Directory;
  out.is_symbolic_link = attr.kind == InodeKind::Symlink;
  out.mode = attr.mode;
  // JavaScript numbers are doubles, so sizes are exact up to 2^53 bytes and may be rounded above
  // that.
  out.size = static_cast<double>(attr.size);
  out.mtime = epoch_millis(attr.modified);
  return out;
}

napi_value buffer_value(napi_env env, Bytes bytes) {
  napi_value out = nullptr;
  if (bytes.empty()) {
    void* data = nullptr;
    check(napi_create_buffer(env, 0, &data, &out), "Failed to create a Buffer");
    return out;
  }
  // The vector moves to the heap so that its storage can outlive this call. Until the Buffer takes
  // over, the unique_ptr frees it on each other way out, including the throw and the copy below.
  auto owned = std::make_unique<Bytes>(std::move(bytes));
  const napi_status status = napi_create_external_buffer(env, owned->size(), owned->data(), &free_bytes, owned.get(), &out);
  if (status == napi_ok) {
    owned.release();  // the Buffer's finaliser frees it
    return out;
  }
  // Only this status leads to the copying fallback; other failures throw.
  if (status != napi_no_external_buffers_allowed) throw FrameError(status, "Failed to create a Buffer");
  void* copied = nullptr;
  check(napi_create_buffer_copy(env, owned->size(), owned->data(), &copied, &out), "Failed to copy into a Buffer");
  return out;
}

}  // namespace orvixfs_napi
