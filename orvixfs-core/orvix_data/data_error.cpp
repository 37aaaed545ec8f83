/*
 * Builds the data layer's errors and turns them into text. Failed client calls and internal faults
 * are wrapped with their context, and vcs_status digs the gRPC status back out of a wrapped call.
 * display and debug each visit the variant without a catch-all, so a new alternative does not
 * compile until both give it a text.
 */
#include "orvixfs-core/orvix_data/data_error.h"

#include "orvix-dev/client/errors/debug_text.h"
#include "platform/overloaded.h"

namespace orvixfs_core::orvix_data {

namespace dt = orvix_dev::client::debug_text;

namespace {

using orvix::platform::Overloaded;

}  // namespace

// Callers put the repository into `resource`, so a failed get_commit reads as "get_commit on <hex>
// in o/r: " followed by the client's text.
DataError DataError::sdk(orvix_dev::client::SdkError error, std::string_view op, std::string resource) {
  return Sdk{errors::ErrorWithContext{orvix_dev::client::SdkContext{op, std::move(resource)}, std::move(error)}};
}

// The default argument is evaluated where internal is called, so `loc` names the raising line. It
// has to be passed on, or that place would be lost.
DataError DataError::internal(std::string message, std::source_location loc) {
  return Fault{errors::Fault::internal(std::move(message), loc)};
}

// Null at any step ends the search: another alternative, an Sdk error whose source is not a vcs
// error, or a vcs error without a status.
const orvix_dev::client::GrpcStatus* DataError::vcs_status() const {
  const auto* sdk = get<Sdk>();
  const auto* vcs = sdk != nullptr ? sdk->error.source.vcs() : nullptr;
  return vcs != nullptr ? vcs->status() : nullptr;
}

// std::visit needs one result type from all branches, which is why the plain literals are wrapped
// in std::string. Layout, Sdk and Fault hand over to the text of the error they hold.
std::string DataError::display() const {
  return std::visit(Overloaded{
                        [](const OrgNotFound& e) { return "org '" + e.org + "' not found"; },
                        [](const RepoNotFound& e) { return "repo '" + e.org + "/" + e.repo + "' not found"; },
                        [](const ReadOnly&) { return std::string("repo is read-only"); },
                        [](const CommitHasConflicts& e) { return "commit '" + e.commit.to_hex() + "' has conflicts"; },
                        [](const CannotDescribeRoot&) {
                          return std::string(
                              "cannot describe the virtual root \u2014 target the current change or another "
                              "non-root revision");
                        },
                        [](const Layout& e) { return e.error.display(); },
                        [](const Sdk& e) { return e.error.display(); },
                        [](const Fault& e) { return e.fault.display(); },
                    },
                    value_);
}

// Alternatives without fields give their bare name. Strings are quoted here, and a commit appears
// in its debug form rather than as the hex that display uses.
std::string DataError::debug() const {
  return std::visit(
      Overloaded{
          [](const OrgNotFound& e) { return dt::debug_tuple("OrgNotFound", dt::quoted(e.org)); },
          [](const RepoNotFound& e) { return dt::debug_tuple("RepoNotFound", dt::quoted(e.org) + ", " + dt::quoted(e.repo)); },
          [](const ReadOnly&) { return std::string("ReadOnly"); },
          [](const CommitHasConflicts& e) { return dt::debug_tuple("CommitHasConflicts", e.commit.debug_form()); },
          [](const CannotDescribeRoot&) { return std::string("CannotDescribeRoot"); },
          [](const Layout& e) { return dt::debug_tuple("Layout", e.error.debug()); },
          [](const Sdk& e) { return dt::debug_tuple("Sdk", e.error.debug()); },
          [](const Fault& e) { return dt::debug_tuple("Fault", e.fault.debug()); },
      },
      value_);
}

// Works on the finished debug text, so a change to that text's form shows up here too.
std::string DataError::debug_pretty() const { return dt::pretty(debug()); }

}  // namespace orvixfs_core::orvix_data
