#pragma once
// DataError: the one error type of the data layer and the write handle.
//   OrgNotFound{org}            "org '{org}' not found"
//   RepoNotFound{org, repo}     "repo '{org}/{repo}' not found"
//   ReadOnly                    "repo is read-only"
//   CommitHasConflicts{commit}  "commit '{40 hex digits}' has conflicts"
//   CannotDescribeRoot          "cannot describe the virtual root — target the current change or
//                                another non-root revision"
//   Layout(LayoutError)         the layout error's text
//   Sdk(ErrorWithContext)       "{op} on {resource}: {client error}"
//   Fault(Fault)                the fault's text
// Debug form: the variant name, then its values in parentheses: RepoNotFound("o", "r").

#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include "orvix-dev/client/errors/sdk_error.h"
#include "orvixfs-core/layout/layout_error.h"
#include "orvixfs-core/errors/error_with_context.h"
#include "orvixfs-core/errors/fault.h"
#include "vcs-proto/ids/object_oid.h"

namespace orvixfs_core::orvix_data {

class DataError {
 public:
  struct OrgNotFound {
    std::string org;
  };
  struct RepoNotFound {
    std::string org;
    std::string repo;
  };
  struct ReadOnly {};
  struct CommitHasConflicts {
    vcs_proto::CommitOid commit;
  };
  struct CannotDescribeRoot {};
  struct Layout {
    layout::LayoutError error;
  };
  struct Sdk {
    errors::ErrorWithContext error;
  };
  struct Fault {
    errors::Fault fault;
  };
  using Variant = std::variant<OrgNotFound, RepoNotFound, ReadOnly, CommitHasConflicts, CannotDescribeRoot, Layout, Sdk, Fault>;

  DataError(OrgNotFound v) : value_(std::move(v)) {}
  DataError(RepoNotFound v) : value_(std::move(v)) {}
  DataError(ReadOnly v) : value_(v) {}
  DataError(CommitHasConflicts v) : value_(v) {}
  DataError(CannotDescribeRoot v) : value_(v) {}
  DataError(Layout v) : value_(std::move(v)) {}
  DataError(Sdk v) : value_(std::move(v)) {}
  DataError(Fault v) : value_(std::move(v)) {}
  // Conversions used when raising.
  DataError(layout::LayoutError e) : value_(Layout{std::move(e)}) {}
  DataError(errors::ErrorWithContext e) : value_(Sdk{std::move(e)}) {}
  DataError(errors::Fault f) : value_(Fault{std::move(f)}) {}

  // `Sdk` for a failed client call: op is a static label, resource names what it addressed.
  [[nodiscard]] static DataError sdk(orvix_dev::client::SdkError error, std::string_view op, std::string resource);
  // `Fault` holding an internal fault with the message and the raising location.
  [[nodiscard]] static DataError internal(std::string message, std::source_location loc = std::source_location::current());

  [[nodiscard]] const Variant& value() const { return value_; }
  template <class V>
  [[nodiscard]] const V* get() const {
    return std::get_if<V>(&value_);
  }

  // The gRPC status of a failed service call (an Sdk error from one), else null.
  [[nodiscard]] const orvix_dev::client::GrpcStatus* vcs_status() const;

  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }
  // The alternate form: each field on a line of its own.
  [[nodiscard]] std::string debug_pretty() const;

 private:
  Variant value_;
};

}  // namespace orvixfs_core::orvix_data
