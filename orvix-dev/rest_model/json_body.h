#pragma once
// decode_json_body: a response body (raw bytes) read into a record. The bytes become text with
// U+FFFD for invalid UTF-8, the first JSON value of the text is read (text after it is not
// examined) and walked into the record; a failure names the path of the value at which
// decoding stopped.
//
// Record rules: keys match exactly; unknown keys are skipped; a repeated key fails with
// "duplicate field `k`" and a missing required one with "missing field `k`" (both at the
// record's path); optional fields accept null; the array form (the field values in declaration
// order) is accepted; any other value fails with "invalid type: {found}, expected {what}".

#include <expected>
#include <string_view>

#include "orvix-dev/rest_model/error_response.h"
#include "orvix-dev/rest_model/repo200_response_repo.h"
#include "orvix-dev/rest_model/rest_body_error.h"

namespace orvix_dev::rest_model {

template <class T>
[[nodiscard]] std::expected<T, RestBodyError> decode_json_body(std::string_view raw_body);

template <>
[[nodiscard]] std::expected<Repo200ResponseRepo, RestBodyError> decode_json_body(std::string_view raw_body);
template <>
[[nodiscard]] std::expected<ErrorResponse, RestBodyError> decode_json_body(std::string_view raw_body);

}  // namespace orvix_dev::rest_model
