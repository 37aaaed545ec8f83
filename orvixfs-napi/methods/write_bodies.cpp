/*
 * Text and bytes share one route: text is encoded into a byte string, which is then handled like
 * binary data, and the append flag picks the core operation at the end. File system failures
 * become JavaScript errors in settle, and success yields a closure that produces undefined.
 */
#include "orvixfs-napi/methods/write_bodies.h"

#include <node_api.h>

#include <span>

#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "orvixfs-napi/values/encoding.h"
#include "orvixfs-napi/frame/js_error.h"
#include "orvixfs-napi/frame/method_error.h"

namespace orvixfs_napi {
namespace {

using orvixfs_core::orvix_fs::FsError;

ResultConverter undefined_result() {
  return [](napi_env env) {
    napi_value out = nullptr;
    check(napi_get_undefined(env, &out), "Failed to get undefined");
    return out;
  };
}

Outcome settle(const std::expected<void, FsError>& done) {
  if (!done) return std::unexpected(to_js_error(done.error()));
  return undefined_result();
}

// The span only borrows the caller's bytes, which must stay alive until the call returns.
Outcome write_or_append(OrvixFs& fs, const std::string& path, std::span<const std::uint8_t> bytes, bool append) {
  return settle(append ? fs.append_file(path, bytes) : fs.write_file(path, bytes));
}

}  // namespace

Outcome write_text_body(OrvixFs& fs, const std::string& path, const std::string& text, const std::optional<std::string>& encoding,
                        bool append) {
  auto bytes = string_to_bytes(text, encoding);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_bytes_body(fs, path, *bytes, append);
}

Outcome write_bytes_body(OrvixFs& fs, const std::string& path, const std::string& data, bool append) {
  // The string serves as a byte container: its size is passed explicitly, so NUL bytes are kept,
  // and empty data still reaches the core as an empty span.
  const auto* begin = reinterpret_cast<const std::uint8_t*>(data.data());
  return write_or_append(fs, path, std::span(begin, data.size()), append);
}

Outcome mkdir_body(OrvixFs& fs, const std::string& path, bool recursive) { return settle(fs.mkdir(path, recursive)); }

}  // namespace orvixfs_napi
