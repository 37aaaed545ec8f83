#pragma once
// MethodError: the failure value of method bodies, encodings and configuration checks, and the
// names of the Node-API statuses that become a JavaScript error's `code`.

#include <js_native_api_types.h>

#include <optional>
#include <string>
#include <string_view>

#include "orvixfs-core/errors/error_class.h"
#include "orvixfs-core/layout/layout.h"
#include "orvixfs-core/layout/revision_spec.h"
#include "orvixfs-core/orvix_fs/fs_error.h"
#include "orvixfs-core/orvix_ll/inode/ll_error.h"

namespace orvixfs_napi {

using orvixfs_core::errors::ErrorClass;

struct MethodError {
  std::string message;
  napi_status status = napi_generic_failure;
  std::optional<ErrorClass> error_class;  // none: no `errorClass` property
};

// "Ok", "InvalidArg", ... "NoExternalBuffersAllowed"; "Unknown" for any other value.
[[nodiscard]] std::string_view status_name(napi_status status) noexcept;

// Status InvalidArg, class bad-input: refusals of arguments and configuration.
[[nodiscard]] MethodError bad_input(std::string message);
// Encoding failures are bad input too.
[[nodiscard]] inline MethodError encoding_error(std::string message) { return bad_input(std::move(message)); }

// A path-level or core error: its display text, GenericFailure, its own class.
[[nodiscard]] MethodError to_js_error(const orvixfs_core::orvix_fs::FsError& error);
[[nodiscard]] MethodError to_js_error(const orvixfs_core::orvix_ll::LlError& error);

// InvalidArg, bad-input: "bookmark and change_id are mutually exclusive" /
// "invalid reverse-hex change ID '{id}': {reason}".
[[nodiscard]] MethodError revision_error_to_js_error(const orvixfs_core::layout::RevisionSpecError& error);
// InvalidArg, bad-input: "layout must be a valid Layout JSON document: " + the reader's text, or
// the compilation error's text alone.
[[nodiscard]] MethodError layout_error_to_js_error(const orvixfs_core::layout::LayoutDocumentError& error);

}  // namespace orvixfs_napi
