/*
 * Pins the exact texts of DataError: display() as the message for users, debug() as the one-line
 * structural form and debug_pretty() as the same structure spread over indented lines. Errors from
 * the layout and client layers are wrapped in a DataError, so their own texts show up inside the
 * expected strings. A change of wording in those layers therefore fails here too.
 */
#include <gtest/gtest.h>

#include "orvixfs-core/orvix_data/data_error.h"

namespace orvixfs_core::orvix_data {
namespace {

using orvix_dev::client::RestError;
using orvix_dev::client::status_error;

// One repeated byte makes both renderings easy to check: display() prints it as hex ab, debug() as
// decimal 171.
vcs_proto::CommitOid all_ab() {
  vcs_proto::OidBytes v;
  v.fill(0xab);
  return vcs_proto::CommitOid(v);
}

TEST(DataErrorText, EveryVariant) {
  // In the Sdk case display() joins operation, resource and source text as "op on resource:
  // source", while debug() keeps the nesting. The Layout case shows the inner error's text with
  // nothing added.
  struct Case {
    const char* what;
    DataError error;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {"OrgNotFound", DataError::OrgNotFound{"acme"}, "org 'acme' not found", "OrgNotFound(\"acme\")"},
      {"RepoNotFound", DataError::RepoNotFound{"acme", "widgets"}, "repo 'acme/widgets' not found",
       "RepoNotFound(\"acme\", \"widgets\")"},
      {"ReadOnly", DataError::ReadOnly{}, "repo is read-only", "ReadOnly"},
      {"CommitHasConflicts", DataError::CommitHasConflicts{all_ab()},
       "commit 'abababababababababababababababababababab' has conflicts",
       "CommitHasConflicts(ObjectOid { kind: Commit, value: [171, 171, 171, 171, 171, 171, 171, "
       "171, 171, 171, 171, 171, 171, 171, 171, 171, 171, 171, 171, 171] })"},
      {"CannotDescribeRoot", DataError::CannotDescribeRoot{},
       "cannot describe the virtual root \u2014 target the current change or another non-root "
       "revision",
       "CannotDescribeRoot"},
      {"Layout", layout::LayoutError(layout::LayoutError::UnresolvedSelector{"r"}), "no resolution provided for repository 'r'",
       "Layout(UnresolvedSelector { repo: \"r\" })"},
      {"Sdk", DataError::sdk(RestError(RestError::ClientError{404, "{}"}), "list_bookmarks", "O/R"),
       "list_bookmarks on O/R: http 404: {}",
       "Sdk(ErrorWithContext { context: SdkContext { op: \"list_bookmarks\", resource: \"O/R\" }, "
       "source: Rest(ClientError { status: 404, body: \"{}\" }) })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text) << c.what;
    EXPECT_EQ(c.error.debug(), c.debug) << c.what;
  }
}

TEST(DataErrorText, CannotDescribeRootUsesOneEmDash) {
  const std::string text = DataError(DataError::CannotDescribeRoot{}).display();
  EXPECT_EQ(text.size(), 91u);  // 89 characters, the dash taking three bytes
  EXPECT_NE(text.find(" \xE2\x80\x94 "), std::string::npos);
  EXPECT_EQ(text.find("--"), std::string::npos);
}

TEST(DataErrorText, InternalFault) {
  // Has to stay directly above the call it describes, because the fault records the line of its
  // caller. A line put between the two breaks the expected text.
  const int line = __LINE__ + 1;
  // The column is taken from the error itself when the expected text is built, since its value
  // depends on the compiler.
  DataError e = DataError::internal("change missing id");
  EXPECT_EQ(e.display(),
            "internal orvix bug: change missing id (at "
            "tests/unit/orvixfs-core/orvix_data/data_error_test.cpp:" +
                std::to_string(line) + ":" + std::to_string(e.get<DataError::Fault>()->fault.location().column) + ")");
  EXPECT_TRUE(e.debug().starts_with("Fault(Internal(\"change missing id\", Location { file: ")) << e.debug();
}

TEST(DataErrorText, SdkResolveRevText) {
  // The resource is free text, so a revision can be named along with its repository. The gRPC code
  // appears as its description and the server's message in quotes.
  DataError e =
      DataError::sdk(status_error(grpc::StatusCode::NOT_FOUND, "no such bookmark"), "resolve_rev", "Bookmark(\"main\") in O/R");
  EXPECT_EQ(e.display(),
            "resolve_rev on Bookmark(\"main\") in O/R: code: 'Some requested entity was not "
            "found', message: \"no such bookmark\"");
}

TEST(DataErrorDebug, AlternateFormPutsEachFieldOnALine) {
  // The comma and brackets inside the quoted name must not cause line breaks or indentation, only
  // those of the structure may. Every field ends with a comma, the last one included.
  EXPECT_EQ(DataError(DataError::RepoNotFound{"o, (x)", "r"}).debug_pretty(), "RepoNotFound(\n    \"o, (x)\",\n    \"r\",\n)");
  EXPECT_EQ(DataError(DataError::ReadOnly{}).debug_pretty(), "ReadOnly");
  // UnexpectedResponse has no fields, so it stays a bare word even at the deepest level.
  EXPECT_EQ(DataError::sdk(RestError(RestError::UnexpectedResponse{}), "get", "o/r").debug_pretty(),
            "Sdk(\n"
            "    ErrorWithContext {\n"
            "        context: SdkContext {\n"
            "            op: \"get\",\n"
            "            resource: \"o/r\",\n"
            "        },\n"
            "        source: Rest(\n"
            "            UnexpectedResponse,\n"
            "        ),\n"
            "    },\n"
            ")");
}

}  // namespace
}  // namespace orvixfs_core::orvix_data
