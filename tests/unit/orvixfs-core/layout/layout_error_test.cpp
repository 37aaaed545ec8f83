/*
 * Pins the two texts of a LayoutError: display(), the sentence for users, and debug(), which
 * spells out the variant with its field names and values. Each case builds one error by hand and
 * compares both strings exactly, so a change of wording, quoting or field order fails here.
 */
#include <gtest/gtest.h>

#include "orvixfs-core/layout/layout_error.h"

namespace orvixfs_core::layout {
namespace {

TEST(LayoutErrorText, EveryVariant) {
  using E = LayoutError;
  // `text` is the expected display() and `debug` the expected debug() of the same error.
  struct Case {
    LayoutError error;
    const char* text;
    const char* debug;
  };
  // In debug text, strings are double-quoted, variants without fields are a bare name, and an
  // optional shows as Some(...) or None. DuplicateRepository appears twice because its sentence
  // depends on the optional name: with "widgets" that name is shown, without it the ID "id-1"
  // takes its place.
  const Case cases[] = {
      {E::TopLevelPathNotAbsolute{"a/b"}, "top-level path 'a/b' must be absolute", "TopLevelPathNotAbsolute { path: \"a/b\" }"},
      {E::SubPathNotRelative{"/x"}, "subPath '/x' must be a non-empty relative path", "SubPathNotRelative { path: \"/x\" }"},
      {E::RootEndpoint{}, "layout path '/' cannot be a mount endpoint", "RootEndpoint"},
      {E::InvalidPathComponent{"/a/../b", ".."}, "path '/a/../b' contains invalid component '..'",
       "InvalidPathComponent { path: \"/a/../b\", component: \"..\" }"},
      {E::AliasOutsideArray{"/r"}, "'alias' is only valid on array elements; '/r' already names its mount",
       "AliasOutsideArray { path: \"/r\" }"},
      {E::EmptyRepositoryName{}, "repository name must not be empty", "EmptyRepositoryName"},
      {E::InvalidExpandedName{"", ""}, "expanded child name '' for repository '' is not a valid path component",
       "InvalidExpandedName { name: \"\", repo: \"\" }"},
      {E::InvalidRevision{"r", "at requires a bookmark or change_id"},
       "invalid revision for repository 'r': at requires a bookmark or change_id",
       "InvalidRevision { repo: \"r\", message: \"at requires a bookmark or change_id\" }"},
      {E::DuplicateSelector{"r"}, "repository 'r' is declared more than once", "DuplicateSelector { repo: \"r\" }"},
      {E::DuplicateRepository{"id-1", "widgets"}, "repository widgets is mounted more than once",
       "DuplicateRepository { id: \"id-1\", name: Some(\"widgets\") }"},
      {E::DuplicateRepository{"id-1", std::nullopt}, "repository id-1 is mounted more than once",
       "DuplicateRepository { id: \"id-1\", name: None }"},
      {E::DuplicateEndpoint{"/a"}, "duplicate mount endpoint '/a'", "DuplicateEndpoint { path: \"/a\" }"},
      {E::UnresolvedSelector{"r"}, "no resolution provided for repository 'r'", "UnresolvedSelector { repo: \"r\" }"},
      {E::OrganizationMismatch{"r", "other", "acme"},
       "repository 'r' resolved to organization 'other', not mount organization 'acme'",
       "OrganizationMismatch { repo: \"r\", resolved_org: \"other\", mount_org: \"acme\" }"},
  };
  // EXPECT rather than ASSERT, so one run reports each differing text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace orvixfs_core::layout
