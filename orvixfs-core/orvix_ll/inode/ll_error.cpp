/*
 * Sorts the core's errors into transient, bad input and fatal, and renders them as text. For a
 * service failure the class is found by descending from the data error to the client error and
 * then to an HTTP status or a gRPC code, whose table row also holds the errno. The two renderers
 * visit the same variant, one for a readable message and one for a structured form. A staged
 * publication's error stores both renderings of its cause in place of the cause itself, so later
 * decisions about it rest on its own kind.
 */
#include "orvixfs-core/orvix_ll/inode/ll_error.h"

#include <cerrno>

#include "orvix-dev/client/errors/debug_text.h"
#include "orvixfs-core/orvix_data/write_handle.h"
#include "platform/overloaded.h"

namespace orvixfs_core::orvix_ll {

namespace dt = orvix_dev::client::debug_text;
using orvix_dev::client::RestError;
using orvix_dev::client::SdkError;
using orvix_dev::client::VcsError;

namespace {

using orvix::platform::Overloaded;

std::string n(std::uint64_t v) { return std::to_string(v); }

// Keeps the class and the errno of a code side by side. An empty errno_value, found in the
// NOT_FOUND row, is passed on by vcs_error_errno, so its callers must be ready to get no number.
struct CodeRow {
  ErrorClass cls;
  std::optional<int> errno_value;
};

// Indexed by gRPC status code.
const CodeRow kCodeRows[17] = {
    {ErrorClass::Fatal, EIO},              // OK
    {ErrorClass::Transient, EAGAIN},       // CANCELLED
    {ErrorClass::Transient, EAGAIN},       // UNKNOWN
    {ErrorClass::BadInput, EINVAL},        // INVALID_ARGUMENT
    {ErrorClass::Transient, EAGAIN},       // DEADLINE_EXCEEDED
    {ErrorClass::BadInput, std::nullopt},  // NOT_FOUND
    {ErrorClass::BadInput, EEXIST},        // ALREADY_EXISTS
    {ErrorClass::BadInput, EPERM},         // PERMISSION_DENIED
    {ErrorClass::BadInput, EINVAL},        // RESOURCE_EXHAUSTED
    {ErrorClass::BadInput, EINVAL},        // FAILED_PRECONDITION
    {ErrorClass::Transient, EAGAIN},       // ABORTED
    {ErrorClass::BadInput, E2BIG},         // OUT_OF_RANGE
    {ErrorClass::Fatal, EIO},              // UNIMPLEMENTED
    {ErrorClass::Transient, EAGAIN},       // INTERNAL
    {ErrorClass::Transient, EAGAIN},       // UNAVAILABLE
    {ErrorClass::Fatal, EIO},              // DATA_LOSS
    {ErrorClass::BadInput, EPERM},         // UNAUTHENTICATED
};

// The range check guards the array index, since an enum object can hold a number that has no row.
// Code 16 reads the last row, while 17 or -1 falls back to UNKNOWN and so gives Transient with
// EAGAIN.
const CodeRow& code_row(grpc::StatusCode code) {
  const int i = static_cast<int>(code);
  return kCodeRows[i >= 0 && i <= 16 ? i : static_cast<int>(grpc::StatusCode::UNKNOWN)];
}

// There is no catch-all lambda, so a new kind of REST error does not compile here until somebody
// chooses its class.
ErrorClass rest_error_class(const RestError& e) {
  return std::visit(Overloaded{
                        [](const RestError::ClientError& c) {
                          // 408 (request timeout) and 429 (too many requests) can pass with time
                          // although they are 4xx answers, so they count as Transient; a 404 or
                          // 409 gives BadInput.
                          return c.status == 408 || c.status == 429 ? ErrorClass::Transient : ErrorClass::BadInput;
                        },
                        [](const RestError::ServerError&) { return ErrorClass::Transient; },
                        [](const RestError::UnexpectedResponse&) { return ErrorClass::Fatal; },
                        [](const RestError::InvalidRequest&) { return ErrorClass::BadInput; },
                        [](const RestError::Transport&) { return ErrorClass::Transient; },
                        [](const RestError::Client&) { return ErrorClass::Fatal; },
                    },
                    e.value());
}

}  // namespace

ErrorClass grpc_code_class(grpc::StatusCode code) { return code_row(code).cls; }

// An SdkError is taken to hold either a REST or a VCS error: once rest() is null, vcs() is
// dereferenced without a test. A third kind would need its own branch before that.
ErrorClass sdk_error_class(const SdkError& error) {
  if (const RestError* rest = error.rest()) return rest_error_class(*rest);
  const VcsError& vcs = *error.vcs();
  if (const auto* status = vcs.status()) return grpc_code_class(status->code);
  return ErrorClass::BadInput;  // PayloadTooLarge
}

// A wrapped client error keeps the class of its own cause, so a data error around UNAVAILABLE is
// Transient. Kinds without a branch here end as BadInput, including ones added later.
ErrorClass data_error_class(const orvix_data::DataError& error) {
  using orvix_data::DataError;
  if (const auto* sdk = error.get<DataError::Sdk>()) return sdk_error_class(sdk->error.source);
  if (error.get<DataError::Fault>()) return ErrorClass::Fatal;
  return ErrorClass::BadInput;
}

// E2BIG is also the number in the OUT_OF_RANGE row, so the errno alone does not tell an oversized
// request from that status.
std::optional<int> vcs_error_errno(const VcsError& error) {
  if (const auto* status = error.status()) return code_row(status->code).errno_value;
  return E2BIG;
}

// The default for loc is evaluated at the call site, so it names the caller's line; it is handed
// on to keep the fault from being placed here. The returned Fault becomes an LlError through the
// converting constructor.
LlError LlError::internal(std::string_view message, std::source_location loc) {
  return errors::Fault::internal(std::string(message), loc);
}

LlError LlError::internal_owned(std::string message, std::source_location loc) {
  return errors::Fault::internal(std::move(message), loc);
}

LlError LlError::not_initialized(std::string_view part, std::source_location loc) {
  std::string message(part);
  message += " must be initialized in OrvixLL::new_core";
  return errors::Fault::internal(std::move(message), loc);
}

// The generic lambda at the end takes the kinds that have no lambda of their own, because an exact
// non-template overload is preferred to it. A new variant therefore compiles without a change here
// and is classed as BadInput; add a lambda if a retry could help or if it is fatal.
ErrorClass LlError::error_class() const {
  return std::visit(Overloaded{
                        [](const Posix& e) {
                          // Matches the gRPC table, where the Transient rows carry EAGAIN and the
                          // Fatal rows EIO. A status that was turned into an errno and then into
                          // Posix thus keeps its class: ABORTED becomes EAGAIN and is still
                          // Transient.
                          if (e.errno_value == EAGAIN) return ErrorClass::Transient;
                          if (e.errno_value == EIO) return ErrorClass::Fatal;
                          return ErrorClass::BadInput;
                        },
                        [](const Stale&) { return ErrorClass::Transient; },
                        [](const StaleWrite&) { return ErrorClass::Transient; },
                        [](const CheckpointConflict&) { return ErrorClass::Transient; },
                        [](const IgnoreRulesUnreadable&) { return ErrorClass::Transient; },
                        [](const KeptStaged&) { return ErrorClass::Transient; },
                        [](const CheckpointCheckoutFailed&) { return ErrorClass::Fatal; },
                        [](const Fault&) { return ErrorClass::Fatal; },
                        [](const Data& e) { return data_error_class(e.error); },
                        [](const auto&) { return ErrorClass::BadInput; },
                    },
                    value_);
}

// Without a generic lambda, a new variant fails to compile until it has a text. std::visit needs
// one return type from all the lambdas, which is why the fixed messages are wrapped in std::string
// rather than returned as literals.
std::string LlError::display() const {
  return std::visit(
      Overloaded{
          [](const NotRepoInterior& e) { return "inode " + n(e.addr) + " is not a repo child"; },
          [](const OutsideRepoInterior& e) { return "inode " + n(e.addr) + " is outside any repo interior"; },
          [](const PathNotFound& e) { return "'" + e.name + "' not found in inode " + n(e.parent); },
          [](const NotEmpty& e) { return "'" + e.name + "' in inode " + n(e.parent) + " is not empty"; },
          [](const SymlinkLoop&) { return std::string("symlink loop"); },
          [](const IsDirectory& e) { return "inode " + n(e.addr) + " is a directory"; },
          [](const NotDirectory& e) { return "inode " + n(e.addr) + " is not a directory"; },
          [](const Unsupported& e) { return "'" + e.feature + "' is not supported"; },
          [](const Posix& e) { return "posix errno " + std::to_string(e.errno_value); },
          [](const Stale& e) { return "inode " + n(e.addr) + " is stale (detached)"; },
          [](const StaleWrite&) { return std::string("write is stale because the change was updated by another writer"); },
          [](const InvalidArgument& e) { return "invalid argument: " + e.message; },
          [](const InvalidConfig& e) { return e.error.display(); },
          [](const InvalidApiConfig& e) { return "invalid API configuration: " + e.error.display(); },
          [](const LayoutAncestorNotDirectory& e) {
            // The kind's name is a string_view, copied into a string so that + can join it. For
            // path "a/b" and a symlink the text ends in "'a/b' is not a directory (Symlink)".
            return "custom layout path '" + e.path + "' is not a directory (" + std::string(inode_kind_name(e.kind)) + ")";
          },
          [](const CrossDevice& e) {
            return "operation crosses repository mounts " + n(e.source_mount) + " and " + n(e.target_mount);
          },
          [](const LayoutBusy& e) { return "layout node '" + e.name + "' in inode " + n(e.parent) + " is busy"; },
          [](const NotOnBookmark&) { return std::string("checkpoint requires the current checkout to be on a bookmark"); },
          [](const CheckpointConflict& e) { return "checkpoint conflict: " + e.detail; },
          [](const CheckpointCheckoutFailed& e) {
            // The bookmarks have already moved when this error is reported, so the message names
            // the change they now point to and the command that finishes the switch. The ID is
            // written in reverse hex here, but in its own debug form by debug().
            return "checkpoint advanced bookmark(s) [" + e.bookmarks + "] onto change " + e.active_change_id.to_reverse_hex() +
                   " but failed to switch the working copy (" + e.detail + "). Recover with: orvix edit " + e.recovery_bookmark;
          },
          [](const Data& e) { return e.error.display(); },
          [](const Fault& e) { return e.fault.display(); },
          [](const IgnoreRulesUnreadable& e) { return "ignore rules of " + e.dir + " could not be read"; },
          [](const UnsupportedEntry& e) { return "unsupported tree entry at " + e.path; },
          [](const KeptStaged& e) {
            // The cause is the display text stored by kept_staged, so for Posix(11) the message
            // begins "posix errno 11; the bytes stay staged here".
            return e.cause +
                   "; the bytes stay staged here and the background publisher keeps sending them while this file system "
                   "lives; they are lost if it ends first; do not repeat an append";
          },
      },
      value_);
}

// Like display(), this has no generic lambda and must be extended for each new variant. Free text
// goes through quoted(), numbers do not, and nested errors supply their own debug form. KeptStaged
// prints just cause_debug, unquoted because it was rendered earlier: a cause of Posix(11) gives
// KeptStaged(Posix(11)).
std::string LlError::debug() const {
  using R = dt::DebugRecord;
  using dt::debug_tuple;
  using dt::quoted;
  return std::visit(
      Overloaded{
          [](const NotRepoInterior& e) { return debug_tuple("NotRepoInterior", n(e.addr)); },
          [](const OutsideRepoInterior& e) { return debug_tuple("OutsideRepoInterior", n(e.addr)); },
          [](const PathNotFound& e) {
            return R("PathNotFound").field("parent", n(e.parent)).field("name", quoted(e.name)).finish();
          },
          [](const NotEmpty& e) { return R("NotEmpty").field("parent", n(e.parent)).field("name", quoted(e.name)).finish(); },
          [](const SymlinkLoop&) { return std::string("SymlinkLoop"); },
          [](const IsDirectory& e) { return debug_tuple("IsDirectory", n(e.addr)); },
          [](const NotDirectory& e) { return debug_tuple("NotDirectory", n(e.addr)); },
          [](const Unsupported& e) { return debug_tuple("Unsupported", quoted(e.feature)); },
          [](const Posix& e) { return debug_tuple("Posix", std::to_string(e.errno_value)); },
          [](const Stale& e) { return R("Stale").field("addr", n(e.addr)).finish(); },
          [](const StaleWrite&) { return std::string("StaleWrite"); },
          [](const InvalidArgument& e) { return debug_tuple("InvalidArgument", quoted(e.message)); },
          [](const InvalidConfig& e) { return debug_tuple("InvalidConfig", e.error.debug()); },
          [](const InvalidApiConfig& e) { return debug_tuple("InvalidApiConfig", e.error.debug()); },
          [](const LayoutAncestorNotDirectory& e) {
            return R("LayoutAncestorNotDirectory").field("path", quoted(e.path)).field("kind", inode_kind_name(e.kind)).finish();
          },
          [](const CrossDevice& e) {
            // Mounts 3 and 7 give CrossDevice { source_mount: 3, target_mount: 7 }.
            return R("CrossDevice").field("source_mount", n(e.source_mount)).field("target_mount", n(e.target_mount)).finish();
          },
          [](const LayoutBusy& e) { return R("LayoutBusy").field("parent", n(e.parent)).field("name", quoted(e.name)).finish(); },
          [](const NotOnBookmark&) { return std::string("NotOnBookmark"); },
          [](const CheckpointConflict& e) { return debug_tuple("CheckpointConflict", quoted(e.detail)); },
          [](const CheckpointCheckoutFailed& e) {
            return R("CheckpointCheckoutFailed")
                .field("bookmarks", quoted(e.bookmarks))
                .field("recovery_bookmark", quoted(e.recovery_bookmark))
                .field("active_change_id", e.active_change_id.debug_form())
                .field("detail", quoted(e.detail))
                .finish();
          },
          [](const Data& e) { return debug_tuple("Data", e.error.debug()); },
          [](const Fault& e) { return debug_tuple("Fault", e.fault.debug()); },
          [](const IgnoreRulesUnreadable& e) { return R("IgnoreRulesUnreadable").field("dir", quoted(e.dir)).finish(); },
          [](const UnsupportedEntry& e) { return R("UnsupportedEntry").field("path", quoted(e.path)).finish(); },
          [](const KeptStaged& e) { return debug_tuple("KeptStaged", e.cause_debug); },
      },
      value_);
}

LlError LlError::kept_staged(const LlError& cause) {
  // An error that is already KeptStaged is returned as a copy; wrapping it again would repeat the
  // staged-bytes sentence in the message and nest the debug form.
  if (cause.get<KeptStaged>() != nullptr) {
    return cause;
  }
  // Both texts are rendered now and the cause is not kept, so its kind and errno can no longer be
  // queried. The class changes too: a cause that was Fatal or BadInput is reported as Transient
  // from here on.
  return KeptStaged{cause.display(), cause.debug()};
}

PublishOutcome publish_outcome(const LlError& error) {
  // Has to be tested by kind, since KeptStaged holds only text and no Data; further down it would
  // come out as NotApplied, although the service may have the bytes.
  if (error.get<LlError::KeptStaged>() != nullptr) {
    return PublishOutcome::Unknown;
  }
  // The data layer's table of the answer's status; an error that is no service call's sent
  // nothing, and one refused before it was sent (too large) carries no status.
  const auto* data = error.get<LlError::Data>();
  // get() gives null for an error of another kind, such as Posix or NotOnBookmark, and the null
  // test stops the expression before the dereference, so those end as NotApplied.
  return data != nullptr && orvix_data::outcome_unknown(data->error) ? PublishOutcome::Unknown : PublishOutcome::NotApplied;
}

bool outcome_unknown(const LlError& error) { return publish_outcome(error) == PublishOutcome::Unknown; }

}  // namespace orvixfs_core::orvix_ll
