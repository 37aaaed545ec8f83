#pragma once
// LlError: the error of every operation of the inode core. Variants in order, with texts:
//    0 NotRepoInterior(addr)             "inode {} is not a repo child"
//    1 OutsideRepoInterior(addr)         "inode {} is outside any repo interior"
//    2 PathNotFound{parent, name}        "'{name}' not found in inode {parent}"
//    3 NotEmpty{parent, name}            "'{name}' in inode {parent} is not empty"
//    4 SymlinkLoop                       "symlink loop"
//    5 IsDirectory(addr)                 "inode {} is a directory"
//    6 NotDirectory(addr)                "inode {} is not a directory"
//    7 Unsupported(feature)              "'{}' is not supported"
//    8 Posix(errno)                      "posix errno {}"
//    9 Stale{addr}                       "inode {addr} is stale (detached)"
//   10 StaleWrite                        "write is stale because the change was updated by another writer"
//   11 InvalidArgument(text)             "invalid argument: {}"
//   12 InvalidConfig(LayoutError)        the layout error's text
//   13 InvalidApiConfig(SdkBuildError)  "invalid API configuration: {}"
//   14 LayoutAncestorNotDirectory{path, kind}  "custom layout path '{path}' is not a directory ({kind})"
//   15 CrossDevice{source_mount, target_mount} "operation crosses repository mounts {} and {}"
//   16 LayoutBusy{parent, name}          "layout node '{name}' in inode {parent} is busy"
//   17 NotOnBookmark                     "checkpoint requires the current checkout to be on a bookmark"
//   18 CheckpointConflict(detail)        "checkpoint conflict: {}"
//   19 CheckpointCheckoutFailed{bookmarks, recovery_bookmark, active_change_id, detail}
//   20 Data(DataError)                   the data error's text
//   21 Fault(Fault)                      the fault's text
//   22 IgnoreRulesUnreadable{dir}        "ignore rules of {dir} could not be read" (transient; dir
//                                        is org/repo, then the directory's path when not the root)
//   23 UnsupportedEntry{path}            "unsupported tree entry at {path}" (path is org/repo/...: a
//                                        name the service holds but listings leave out)
//   24 KeptStaged{cause, cause_debug}    "{cause}; the bytes stay staged here and the background
//                                        publisher keeps sending them while this file system lives;
//                                        they are lost if it ends first; do not repeat an append"
//                                        (transient: a publication the service may hold or not)
// Debug form: the variant name, then named fields in braces or the single unnamed field in
// parentheses: PathNotFound { parent: 1, name: "a" }, Posix(11), SymlinkLoop.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include "orvix-dev/client/errors/sdk_build_error.h"
#include "orvix-dev/client/errors/sdk_error.h"
#include "orvix-dev/client/errors/vcs_error.h"
#include "orvixfs-core/layout/layout_error.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/errors/error_class.h"
#include "orvixfs-core/errors/fault.h"
#include "orvixfs-core/orvix_ll/inode/inode_kind.h"
#include "vcs-proto/ids/change_id.h"

namespace orvixfs_core::orvix_ll {

using errors::ErrorClass;

class LlError {
 public:
  struct NotRepoInterior {
    std::uint64_t addr;
  };
  struct OutsideRepoInterior {
    std::uint64_t addr;
  };
  struct PathNotFound {
    std::uint64_t parent;
    std::string name;
  };
  struct NotEmpty {
    std::uint64_t parent;
    std::string name;
  };
  struct SymlinkLoop {};
  struct IsDirectory {
    std::uint64_t addr;
  };
  struct NotDirectory {
    std::uint64_t addr;
  };
  struct Unsupported {
    std::string feature;
  };
  struct Posix {
    std::int32_t errno_value;
  };
  struct Stale {
    std::uint64_t addr;
  };
  struct StaleWrite {};
  struct InvalidArgument {
    std::string message;
  };
  struct InvalidConfig {
    layout::LayoutError error;
  };
  struct InvalidApiConfig {
    orvix_dev::client::SdkBuildError error;
  };
  struct LayoutAncestorNotDirectory {
    std::string path;
    InodeKind kind;
  };
  struct CrossDevice {
    std::uint64_t source_mount;
    std::uint64_t target_mount;
  };
  struct LayoutBusy {
    std::uint64_t parent;
    std::string name;
  };
  struct NotOnBookmark {};
  struct CheckpointConflict {
    std::string detail;
  };
  struct CheckpointCheckoutFailed {
    std::string bookmarks;  // already joined by the raiser
    std::string recovery_bookmark;
    vcs_proto::ChangeId active_change_id;
    std::string detail;
  };
  struct Data {
    orvix_data::DataError error;
  };
  struct Fault {
    errors::Fault fault;
  };
  struct IgnoreRulesUnreadable {
    std::string dir;
  };
  struct UnsupportedEntry {
    std::string path;
  };
  struct KeptStaged {
    std::string cause;        // the display text of what ended the publication
    std::string cause_debug;  // its debug form
  };
  using Variant =
      std::variant<NotRepoInterior, OutsideRepoInterior, PathNotFound, NotEmpty, SymlinkLoop, IsDirectory, NotDirectory,
                   Unsupported, Posix, Stale, StaleWrite, InvalidArgument, InvalidConfig, InvalidApiConfig,
                   LayoutAncestorNotDirectory, CrossDevice, LayoutBusy, NotOnBookmark, CheckpointConflict,
                   CheckpointCheckoutFailed, Data, Fault, IgnoreRulesUnreadable, UnsupportedEntry, KeptStaged>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> &&(!std::is_same_v<std::remove_cvref_t<V>, LlError>)LlError(V&& v)
      : value_(std::forward<V>(v)) {}
  // Conversions: each value is moved in unchanged.
  LlError(orvix_data::DataError e) : value_(Data{std::move(e)}) {}
  LlError(layout::LayoutError e) : value_(InvalidConfig{std::move(e)}) {}
  LlError(orvix_dev::client::SdkBuildError e) : value_(InvalidApiConfig{std::move(e)}) {}
  LlError(errors::Fault f) : value_(Fault{std::move(f)}) {}

  // `Fault` holding an internal fault; the message is copied.
  [[nodiscard]] static LlError internal(std::string_view message, std::source_location loc = std::source_location::current());
  // KeptStaged for a publication that ended with `cause` while its bytes stay staged.
  [[nodiscard]] static LlError kept_staged(const LlError& cause);
  // The same with a message built at run time, moved in.
  [[nodiscard]] static LlError internal_owned(std::string message, std::source_location loc = std::source_location::current());
  // The internal fault of a part the core's factory sets up but that is unset: "<part> must be
  // initialized in OrvixLL::new_core".
  [[nodiscard]] static LlError not_initialized(std::string_view part, std::source_location loc = std::source_location::current());

  [[nodiscard]] const Variant& value() const { return value_; }
  template <class V>
  [[nodiscard]] const V* get() const {
    return std::get_if<V>(&value_);
  }

  [[nodiscard]] ErrorClass error_class() const;
  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

 private:
  Variant value_;
};

// Classes of the service client's errors and of data errors, as LlError::error_class uses them.
[[nodiscard]] ErrorClass grpc_code_class(grpc::StatusCode code);
[[nodiscard]] ErrorClass sdk_error_class(const orvix_dev::client::SdkError& error);
[[nodiscard]] ErrorClass data_error_class(const orvix_data::DataError& error);

// The Linux error number of a failed service call: PayloadTooLarge gives E2BIG; a gRPC status
// gives the number of its code, and none for NOT_FOUND.
[[nodiscard]] std::optional<int> vcs_error_errno(const orvix_dev::client::VcsError& error);

// What the answer to a failed publication says of its bytes, after the client's own retries:
// Unknown when orvix_data::outcome_unknown says so of its data error (UNAVAILABLE,
// DEADLINE_EXCEEDED, UNKNOWN, CANCELLED, INTERNAL, ABORTED, OUT_OF_RANGE, DATA_LOSS, a transport
// failure or an unreadable reply), and for KeptStaged itself; NotApplied for the refusals
// (INVALID_ARGUMENT, NOT_FOUND, ALREADY_EXISTS, PERMISSION_DENIED, FAILED_PRECONDITION,
// RESOURCE_EXHAUSTED, UNAUTHENTICATED, UNIMPLEMENTED), a request refused before it was sent (too
// large), and any failure that is no service call's (nothing went out). Stale and StaleWrite are
// the caller's (they republish on the refreshed change).
enum class PublishOutcome : std::uint8_t { NotApplied, Unknown };
[[nodiscard]] PublishOutcome publish_outcome(const LlError& error);
// publish_outcome(error) == Unknown.
[[nodiscard]] bool outcome_unknown(const LlError& error);

}  // namespace orvixfs_core::orvix_ll
