/*
 * Builds the MethodError values that stand for refused arguments and core failures, and turns a
 * numeric Node-API status into its name. File-system and low-level errors keep their own class
 * under GenericFailure, while revision and layout errors go through bad_input and so share its
 * status and class.
 */
#include "orvixfs-napi/frame/method_error.h"

#include <array>

namespace orvixfs_napi {

std::string_view status_name(napi_status status) noexcept {
  // The position in this table is the status's numeric value, so the order must follow the
  // napi_status enum: napi_generic_failure is 9 and picks "GenericFailure".
  static constexpr std::array<std::string_view, 23> kNames = {
      "Ok",
      "InvalidArg",
      "ObjectExpected",
      "StringExpected",
      "NameExpected",
      "FunctionExpected",
      "NumberExpected",
      "BooleanExpected",
      "ArrayExpected",
      "GenericFailure",
      "PendingException",
      "Cancelled",
      "EscapeCalledTwice",
      "HandleScopeMismatch",
      "CallbackScopeMismatch",
      "QueueFull",
      "Closing",
      "BigintExpected",
      "DateExpected",
      "ArrayBufferExpected",
      "DetachableArraybufferExpected",
      "WouldDeadlock",
      "NoExternalBuffersAllowed",
  };
  // A negative value becomes a huge index through this cast, so it also ends at "Unknown".
  const auto index = static_cast<size_t>(status);
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

MethodError bad_input(std::string message) { return MethodError{std::move(message), napi_invalid_arg, ErrorClass::BadInput}; }

MethodError to_js_error(const orvixfs_core::orvix_fs::FsError& error) {
  return MethodError{error.display(), napi_generic_failure, error.error_class()};
}

MethodError revision_error_to_js_error(const orvixfs_core::layout::RevisionSpecError& error) {
  return bad_input(error.display());
}

MethodError layout_error_to_js_error(const orvixfs_core::layout::LayoutDocumentError& error) {
  if (error.json()) return bad_input("layout must be a valid Layout JSON document: " + error.display());
  return bad_input(error.display());
}

MethodError to_js_error(const orvixfs_core::orvix_ll::LlError& error) {
  return MethodError{error.display(), napi_generic_failure, error.error_class()};
}

}  // namespace orvixfs_napi
