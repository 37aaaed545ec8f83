/*
 * Converts gRPC statuses to and from the client's own form and renders them, along with the
 * payload limit error, as text. A status comes in through GrpcStatus::local or from_grpc, both of
 * which bring its code into the known range, and VcsError then holds it boxed. Names and
 * descriptions come from one table indexed by the numeric code.
 */
#include "orvix-dev/client/errors/vcs_error.h"

#include <array>

#include "orvix-dev/client/errors/debug_text.h"

namespace orvix_dev::client {

namespace {

// The three spellings of one code: name for grpc_code_name, debug_name for the debug record,
// description for display.
struct CodeInfo {
  std::string_view name;
  std::string_view debug_name;
  std::string_view description;
};

// Row position is the numeric gRPC code, 0 for OK to 16 for UNAUTHENTICATED, so rows must not be
// sorted or moved.
constexpr std::array<CodeInfo, 17> kCodes{{
    {"OK", "Ok", "The operation completed successfully"},
    {"CANCELLED", "Cancelled", "The operation was cancelled"},
    {"UNKNOWN", "Unknown", "Unknown error"},
    {"INVALID_ARGUMENT", "InvalidArgument", "Client specified an invalid argument"},
    {"DEADLINE_EXCEEDED", "DeadlineExceeded", "Deadline expired before operation could complete"},
    {"NOT_FOUND", "NotFound", "Some requested entity was not found"},
    {"ALREADY_EXISTS", "AlreadyExists", "Some entity that we attempted to create already exists"},
    {"PERMISSION_DENIED", "PermissionDenied", "The caller does not have permission to execute the specified operation"},
    {"RESOURCE_EXHAUSTED", "ResourceExhausted", "Some resource has been exhausted"},
    {"FAILED_PRECONDITION", "FailedPrecondition", "The system is not in a state required for the operation's execution"},
    {"ABORTED", "Aborted", "The operation was aborted"},
    {"OUT_OF_RANGE", "OutOfRange", "Operation was attempted past the valid range"},
    {"UNIMPLEMENTED", "Unimplemented", "Operation is not implemented or not supported"},
    {"INTERNAL", "Internal", "Internal error"},
    {"UNAVAILABLE", "Unavailable", "The service is currently unavailable"},
    {"DATA_LOSS", "DataLoss", "Unrecoverable data loss or corruption"},
    {"UNAUTHENTICATED", "Unauthenticated", "The request does not have valid authentication credentials"},
}};

// The lower bound matters as well as the upper: a code of -1 or 17 becomes UNKNOWN, which is 2.
grpc::StatusCode normalized(grpc::StatusCode code) {
  const int n = static_cast<int>(code);
  return n >= 0 && n < static_cast<int>(kCodes.size()) ? code : grpc::StatusCode::UNKNOWN;
}

// Normalizes again although the factories already did, because code is a public field and can be
// set to any value; the index therefore stays inside the table.
const CodeInfo& info(grpc::StatusCode code) { return kCodes[static_cast<int>(normalized(code))]; }

}  // namespace

std::string_view grpc_code_description(grpc::StatusCode code) { return info(code).description; }
std::string_view grpc_code_name(grpc::StatusCode code) { return info(code).name; }

GrpcStatus GrpcStatus::local(grpc::StatusCode code, std::string message) {
  GrpcStatus s;
  s.code = normalized(code);
  s.message = std::move(message);
  return s;
}

// metadata and source keep their empty defaults, as only code, message and details are read from
// the library's status.
GrpcStatus GrpcStatus::from_grpc(const grpc::Status& status) {
  GrpcStatus s;
  s.code = normalized(status.error_code());
  s.message = status.error_message();
  s.details = status.error_details();
  return s;
}

// The library status is built from three values, so metadata and source do not survive a round
// trip through it.
grpc::Status GrpcStatus::to_grpc() const { return grpc::Status(code, message, details); }

// UNAVAILABLE with message "down" and no source gives: code: 'The service is currently
// unavailable', message: "down". An empty message drops its whole part, while debug prints it as
// an empty quoted string.
std::string GrpcStatus::display() const {
  std::string out = "code: '";
  out += grpc_code_description(code);
  out += "'";
  if (!message.empty()) {
    out += ", message: ";
    out += debug_text::quoted(message);
  }
  if (source) {
    out += ", source: ";
    out += source->display();
  }
  return out;
}

std::string GrpcStatus::debug() const {
  return debug_text::DebugRecord("Status")
      .field("code", info(code).debug_name)
      .field("message", debug_text::quoted(message))
      .field("source", source ? debug_text::debug_tuple("Some", source->debug()) : "None")
      .finish();
}

const GrpcStatus* VcsError::status() const {
  // The pointer is borrowed from this error's box, so it must not outlive the error or an
  // assignment to it.
  if (const auto* g = std::get_if<Grpc>(&value_)) return g->status.get();
  return nullptr;
}

const VcsError::PayloadTooLarge* VcsError::as_payload_too_large() const { return std::get_if<PayloadTooLarge>(&value_); }

std::string VcsError::display() const {
  if (const auto* g = std::get_if<Grpc>(&value_)) return g->status->display();
  // Grpc was ruled out above, so std::get finds the other alternative.
  return "request exceeds VCS apply-ops limits: " + std::get<PayloadTooLarge>(value_).limit;
}

std::string VcsError::debug() const {
  if (const auto* g = std::get_if<Grpc>(&value_)) {
    return debug_text::debug_tuple("Grpc", g->status->debug());
  }
  return debug_text::debug_tuple("PayloadTooLarge", debug_text::quoted(std::get<PayloadTooLarge>(value_).limit));
}

VcsError status_error(grpc::StatusCode code, std::string_view message) {
  return VcsError::grpc(GrpcStatus::local(code, std::string(message)));
}

}  // namespace orvix_dev::client
