/*
 * Pins down what users and logs see of an LlError: its display text, its debug text, its class
 * (transient, bad input or fatal) and, for RPC failures, the errno. Most tests walk a table of
 * cases, build the error in the row and compare the result with a literal, streaming the row's
 * label or code so that a failure names its row. Client library errors go through one helper that
 * wraps them in a DataError, so their rows check that the class survives both layers. The tests
 * share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "orvixfs-core/orvix_ll/inode/ll_error.h"

namespace orvixfs_core::orvix_ll {
namespace {

using errors::ErrorWithContext;
using errors::Fault;
using grpc::StatusCode;
using orvix_data::DataError;
using orvix_dev::client::GeneralError;
using orvix_dev::client::HttpError;
using orvix_dev::client::RestError;
using orvix_dev::client::SdkBuildError;
using orvix_dev::client::SdkError;
using orvix_dev::client::status_error;
using orvix_dev::client::VcsError;

// Sixteen different bytes make a swapped or dropped byte visible in both renderings. The debug
// text lists them as 0 to 15. The display text writes two letters per byte, one per hex digit,
// counting down from z for 0 to k for 15: byte 0 is "zz", byte 1 "zy" and byte 15 "zk".
vcs_proto::ChangeId change_0_to_15() {
  vcs_proto::ChangeId::Raw raw{};
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<std::uint8_t>(i);
  return vcs_proto::ChangeId(raw);
}

// Takes SdkError by value so that a VcsError or a RestError can be passed directly and converts at
// the call. The operation and resource are fixed, since callers look only at the class of the
// result.
LlError sdk(SdkError e) { return DataError::sdk(std::move(e), "resolve_rev", "main in o/r"); }

// One row of the text table. The error field accepts whatever converts to LlError, so a row can
// hold one of its own variants or a bare LayoutError, SdkBuildError, DataError or Fault, and the
// conversion is tested along with the text.
struct TextCase {
  const char* what;
  LlError error;
  std::string text;
  // Empty means the debug text is not compared. The system fault row needs this because its debug
  // text includes the source location where the fault was raised.
  std::string debug;
};

// Display text leaves inner quotes as they are, while debug text escapes them, which the
// InvalidArgument row shows. The largest 64-bit inode number is used once, because a signed
// conversion would print it as -1. Layout and data errors display their own text without a prefix,
// but their debug text still names the wrapping variant.
TEST(LlErrorText, EveryVariant) {
  const TextCase cases[] = {
      {"NotRepoInterior", LlError::NotRepoInterior{7}, "inode 7 is not a repo child", "NotRepoInterior(7)"},
      {"OutsideRepoInterior", LlError::OutsideRepoInterior{7}, "inode 7 is outside any repo interior", "OutsideRepoInterior(7)"},
      {"PathNotFound", LlError::PathNotFound{1, "a.txt"}, "'a.txt' not found in inode 1",
       "PathNotFound { parent: 1, name: \"a.txt\" }"},
      {"NotEmpty", LlError::NotEmpty{3, "d"}, "'d' in inode 3 is not empty", "NotEmpty { parent: 3, name: \"d\" }"},
      {"SymlinkLoop", LlError::SymlinkLoop{}, "symlink loop", "SymlinkLoop"},
      {"IsDirectory", LlError::IsDirectory{18446744073709551615ull}, "inode 18446744073709551615 is a directory",
       "IsDirectory(18446744073709551615)"},
      {"NotDirectory", LlError::NotDirectory{2}, "inode 2 is not a directory", "NotDirectory(2)"},
      {"Unsupported", LlError::Unsupported{"hard links"}, "'hard links' is not supported", "Unsupported(\"hard links\")"},
      {"Posix", LlError::Posix{-5}, "posix errno -5", "Posix(-5)"},
      {"Stale", LlError::Stale{9}, "inode 9 is stale (detached)", "Stale { addr: 9 }"},
      {"StaleWrite", LlError::StaleWrite{}, "write is stale because the change was updated by another writer", "StaleWrite"},
      {"InvalidArgument", LlError::InvalidArgument{"bad \"mode\""}, "invalid argument: bad \"mode\"",
       "InvalidArgument(\"bad \\\"mode\\\"\")"},
      {"InvalidConfig: the layout text alone", layout::LayoutError(layout::LayoutError::DuplicateEndpoint{"/a"}),
       "duplicate mount endpoint '/a'", "InvalidConfig(DuplicateEndpoint { path: \"/a\" })"},
      {"InvalidApiConfig", SdkBuildError(SdkBuildError::InvalidHeader{}),
       "invalid API configuration: invalid HTTP header value: failed to parse header value",
       "InvalidApiConfig(InvalidHeader(InvalidHeaderValue))"},
      {"LayoutAncestorNotDirectory", LlError::LayoutAncestorNotDirectory{"/x/y", InodeKind::File},
       "custom layout path '/x/y' is not a directory (File)", "LayoutAncestorNotDirectory { path: \"/x/y\", kind: File }"},
      {"CrossDevice", LlError::CrossDevice{4, 5}, "operation crosses repository mounts 4 and 5",
       "CrossDevice { source_mount: 4, target_mount: 5 }"},
      {"LayoutBusy", LlError::LayoutBusy{1, "repos"}, "layout node 'repos' in inode 1 is busy",
       "LayoutBusy { parent: 1, name: \"repos\" }"},
      {"NotOnBookmark", LlError::NotOnBookmark{}, "checkpoint requires the current checkout to be on a bookmark",
       "NotOnBookmark"},
      {"CheckpointConflict", LlError::CheckpointConflict{"moved"}, "checkpoint conflict: moved", "CheckpointConflict(\"moved\")"},
      {"IgnoreRulesUnreadable", LlError::IgnoreRulesUnreadable{"acme/widgets/d"},
       "ignore rules of acme/widgets/d could not be read", "IgnoreRulesUnreadable { dir: \"acme/widgets/d\" }"},
      {"CheckpointCheckoutFailed", LlError::CheckpointCheckoutFailed{"main", "main", change_0_to_15(), "x"},
       "checkpoint advanced bookmark(s) [main] onto change zzzyzxzwzvzuztzszrzqzpzoznzmzlzk but "
       "failed to switch the working copy (x). Recover with: orvix edit main",
       "CheckpointCheckoutFailed { bookmarks: \"main\", recovery_bookmark: \"main\", "
       "active_change_id: ChangeId([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]), "
       "detail: \"x\" }"},
      {"Data: the data text alone", DataError(DataError::ReadOnly{}), "repo is read-only", "Data(ReadOnly)"},
      {"Fault: system", Fault::system_errno(ENOENT), "system error: No such file or directory (os error 2)", ""},
  };
  // Expectations do not stop the loop, so one run reports every row that differs.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text) << c.what;
    if (!c.debug.empty()) {
      EXPECT_EQ(c.error.debug(), c.debug) << c.what;
    }
  }
}

TEST(LlErrorText, InternalFaultCarriesTheRaisingLocation) {
  // Must stay directly above the statement that raises the fault. The expected line is this one
  // plus one, so anything inserted between the two makes the location checks fail.
  const int line = __LINE__ + 1;
  LlError e = LlError::internal("flush: repo-interior file has parent=None");
  // Compared right after "(at ", so the recorded location has to be this relative path, not an
  // absolute one. Moving or renaming the file means changing this string.
  const std::string file = "tests/unit/orvixfs-core/orvix_ll/ll_error_test.cpp";
  // The comparison stops at the colon after the line number. The column follows it and is left
  // open, because its exact value can differ between compilers.
  EXPECT_TRUE(e.display().starts_with("internal orvix bug: flush: repo-interior file has parent=None (at " + file + ":" +
                                      std::to_string(line) + ":"))
      << e.display();
  EXPECT_TRUE(e.display().ends_with(")"));
  EXPECT_TRUE(e.debug().starts_with("Fault(Internal(\"flush: repo-interior file has parent=None\", Location { file: \"" + file +
                                    "\", line: " + std::to_string(line) + ", column: "))
      << e.debug();
  EXPECT_EQ(e.error_class(), ErrorClass::Fatal);

  // Here the message is put together at run time. Only the part up to "(at " is checked, as no
  // line number was taken for this statement.
  LlError owned = LlError::internal_owned("failed to publish ephemeral rename: " + std::string("boom"));
  EXPECT_TRUE(owned.display().starts_with("internal orvix bug: failed to publish ephemeral rename: boom (at "));
}

// The display text is compared whole, so an added location would fail the test. The debug text
// keeps the location, which makes it the place to look for where a system fault was raised.
TEST(LlErrorText, SystemFaultNeverShowsItsLocation) {
  LlError e = Fault::system(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(e.display(), "system error: Permission denied (os error 13)");
  EXPECT_TRUE(e.debug().starts_with("Fault(System(Os { code: 13, message: \"Permission denied\" }, Location { file: "))
      << e.debug();
  // A system fault can also carry a library error that has no OS code; its text then has no "(os
  // error N)" suffix.
  LlError lib = Fault::system_error(GeneralError::msg("mmap failed"));
  EXPECT_EQ(lib.display(), "system error: mmap failed");
}

TEST(ErrorClassTest, Names) {
  EXPECT_EQ(error_class_name(ErrorClass::Transient), "transient");
  EXPECT_EQ(error_class_name(ErrorClass::BadInput), "bad-input");
  EXPECT_EQ(error_class_name(ErrorClass::Fatal), "fatal");
  // The numeric values are fixed as well as the names, so reordering the enumerators or inserting
  // one before the last fails here.
  EXPECT_EQ(static_cast<int>(ErrorClass::Transient), 0);
  EXPECT_EQ(static_cast<int>(ErrorClass::BadInput), 1);
  EXPECT_EQ(static_cast<int>(ErrorClass::Fatal), 2);
}

// A Posix error has no class of its own; its errno decides. EAGAIN is transient, EIO fatal and
// ENOENT bad input. Data errors likewise take their class from what they hold: a missing
// repository is bad input, an internal data fault is fatal.
TEST(ErrorClassTest, CoreVariants) {
  struct Case {
    const char* what;
    LlError error;
    ErrorClass cls;
  };
  const Case cases[] = {
      {"EAGAIN", LlError::Posix{EAGAIN}, ErrorClass::Transient},
      {"EIO", LlError::Posix{EIO}, ErrorClass::Fatal},
      {"ENOENT", LlError::Posix{ENOENT}, ErrorClass::BadInput},
      {"Stale", LlError::Stale{1}, ErrorClass::Transient},
      {"StaleWrite", LlError::StaleWrite{}, ErrorClass::Transient},
      {"CheckpointConflict", LlError::CheckpointConflict{""}, ErrorClass::Transient},
      {"IgnoreRulesUnreadable", LlError::IgnoreRulesUnreadable{"acme/widgets"}, ErrorClass::Transient},
      {"CheckpointCheckoutFailed", LlError::CheckpointCheckoutFailed{"", "", {}, ""}, ErrorClass::Fatal},
      {"Fault", Fault::internal("x"), ErrorClass::Fatal},
      {"PathNotFound", LlError::PathNotFound{1, "a"}, ErrorClass::BadInput},
      {"SymlinkLoop", LlError::SymlinkLoop{}, ErrorClass::BadInput},
      {"NotOnBookmark", LlError::NotOnBookmark{}, ErrorClass::BadInput},
      {"InvalidConfig", layout::LayoutError(layout::LayoutError::RootEndpoint{}), ErrorClass::BadInput},
      {"InvalidApiConfig", SdkBuildError(SdkBuildError::InvalidHeader{}), ErrorClass::BadInput},
      {"Data OrgNotFound", DataError(DataError::OrgNotFound{"o"}), ErrorClass::BadInput},
      {"Data RepoNotFound", DataError(DataError::RepoNotFound{"o", "r"}), ErrorClass::BadInput},
      {"Data ReadOnly", DataError(DataError::ReadOnly{}), ErrorClass::BadInput},
      {"Data CommitHasConflicts", DataError(DataError::CommitHasConflicts{}), ErrorClass::BadInput},
      {"Data CannotDescribeRoot", DataError(DataError::CannotDescribeRoot{}), ErrorClass::BadInput},
      {"Data Layout", DataError(layout::LayoutError(layout::LayoutError::EmptyRepositoryName{})), ErrorClass::BadInput},
      {"Data Fault", DataError::internal("repo state not initialized"), ErrorClass::Fatal},
      {"Data Sdk PayloadTooLarge", sdk(VcsError::payload_too_large("x")), ErrorClass::BadInput},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.error_class(), c.cls) << c.what;
}

// Class and errno have to agree row by row: transient codes give 11 (EAGAIN) and fatal ones 5
// (EIO), using Linux numbering. Bad input has no single errno and varies by code.
// RESOURCE_EXHAUSTED counts as bad input, unlike HTTP status 429 in the REST table, so the two
// mappings cannot be merged by analogy.
TEST(ErrorClassTest, EveryGrpcCodeClassAndErrno) {
  struct Case {
    StatusCode code;
    ErrorClass cls;
    // Empty where the mapping yields no errno, as for NOT_FOUND. The result must then be empty
    // too; an errno of 0 would not match.
    std::optional<int> errno_value;
  };
  const Case cases[] = {
      {StatusCode::OK, ErrorClass::Fatal, 5},
      {StatusCode::CANCELLED, ErrorClass::Transient, 11},
      {StatusCode::UNKNOWN, ErrorClass::Transient, 11},
      {StatusCode::INVALID_ARGUMENT, ErrorClass::BadInput, 22},
      {StatusCode::DEADLINE_EXCEEDED, ErrorClass::Transient, 11},
      {StatusCode::NOT_FOUND, ErrorClass::BadInput, std::nullopt},
      {StatusCode::ALREADY_EXISTS, ErrorClass::BadInput, 17},
      {StatusCode::PERMISSION_DENIED, ErrorClass::BadInput, 1},
      {StatusCode::RESOURCE_EXHAUSTED, ErrorClass::BadInput, 22},
      {StatusCode::FAILED_PRECONDITION, ErrorClass::BadInput, 22},
      {StatusCode::ABORTED, ErrorClass::Transient, 11},
      {StatusCode::OUT_OF_RANGE, ErrorClass::BadInput, 7},
      {StatusCode::UNIMPLEMENTED, ErrorClass::Fatal, 5},
      {StatusCode::INTERNAL, ErrorClass::Transient, 11},
      {StatusCode::UNAVAILABLE, ErrorClass::Transient, 11},
      {StatusCode::DATA_LOSS, ErrorClass::Fatal, 5},
      {StatusCode::UNAUTHENTICATED, ErrorClass::BadInput, 1},
  };
  for (const auto& c : cases) {
    // The same error is checked along two paths: wrapped for its class, and directly for its
    // errno.
    const VcsError vcs = status_error(c.code, "m");
    // Reaches the core inside a data error; its context does not matter.
    EXPECT_EQ(sdk(vcs).error_class(), c.cls) << int(c.code);
    EXPECT_EQ(vcs_error_errno(vcs), c.errno_value) << int(c.code);
  }
  // This error is built without a status code, so the table cannot cover it. It shares errno 7
  // with OUT_OF_RANGE.
  EXPECT_EQ(vcs_error_errno(VcsError::payload_too_large("x")), 7);
}

// Client errors are split by status: 408 and 429 are transient, while 400 and 404 are bad input.
// Server errors and transport failures are transient; an unexpected response or a failure in the
// client itself is fatal.
TEST(ErrorClassTest, RestErrors) {
  struct Case {
    const char* what;
    RestError error;
    ErrorClass cls;
  };
  const Case cases[] = {
      {"408", RestError::ClientError{408, ""}, ErrorClass::Transient},
      {"429", RestError::ClientError{429, ""}, ErrorClass::Transient},
      {"404", RestError::ClientError{404, ""}, ErrorClass::BadInput},
      {"400", RestError::ClientError{400, ""}, ErrorClass::BadInput},
      {"500", RestError::ServerError{500, ""}, ErrorClass::Transient},
      {"503", RestError::ServerError{503, ""}, ErrorClass::Transient},
      {"unexpected", RestError::UnexpectedResponse{}, ErrorClass::Fatal},
      {"invalid request", RestError::InvalidRequest{GeneralError::msg("x")}, ErrorClass::BadInput},
      {"transport", RestError::Transport{HttpError(HttpError::Kind::Request, 7, "")}, ErrorClass::Transient},
      {"client", RestError::Client{GeneralError::msg("x")}, ErrorClass::Fatal},
  };
  for (const auto& c : cases) EXPECT_EQ(sdk(c.error).error_class(), c.cls) << c.what;
}

TEST(ErrorWithContextTest, TextAndDebug) {
  // The status message is left empty on purpose: the display text then falls back to a description
  // of the code, while the debug text still shows the empty message.
  ErrorWithContext e{{"list_bookmarks", "o/r"}, status_error(StatusCode::UNAVAILABLE, "")};
  EXPECT_EQ(e.display(), "list_bookmarks on o/r: code: 'The service is currently unavailable'");
  EXPECT_EQ(e.debug(),
            "ErrorWithContext { context: SdkContext { op: \"list_bookmarks\", resource: \"o/r\" "
            "}, source: Vcs(Grpc(Status { code: Unavailable, message: \"\", source: None })) }");
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll
