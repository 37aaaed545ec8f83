/*
 * Turns a LayoutError into text in two ways. display() writes a sentence with the offending values
 * mostly in single quotes, and debug() writes the alternative's name with its fields through the
 * debug_text helpers. Both run a std::visit over the same variant with one lambda per alternative,
 * so a new alternative in the header does not compile until both methods handle it.
 */
#include "orvixfs-core/layout/layout_error.h"

#include "orvix-dev/client/errors/debug_text.h"
#include "platform/overloaded.h"

namespace orvixfs_core::layout {

namespace dt = orvix_dev::client::debug_text;

namespace {

using orvix::platform::Overloaded;

// Adds the quotes without escaping, so a quote or line break inside the value appears as it is;
// debug() goes through dt::quoted instead.
std::string q(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// std::visit needs one common return type from its lambdas, which is why a fixed message is
// wrapped in std::string: a bare literal would return const char* and the call would not compile.
// A path of "a" in TopLevelPathNotAbsolute gives: top-level path 'a' must be absolute.
std::string LayoutError::display() const {
  return std::visit(
      Overloaded{
          [](const TopLevelPathNotAbsolute& e) { return "top-level path " + q(e.path) + " must be absolute"; },
          [](const SubPathNotRelative& e) { return "subPath " + q(e.path) + " must be a non-empty relative path"; },
          [](const RootEndpoint&) { return std::string("layout path '/' cannot be a mount endpoint"); },
          [](const InvalidPathComponent& e) { return "path " + q(e.path) + " contains invalid component " + q(e.component); },
          [](const AliasOutsideArray& e) {
            return "'alias' is only valid on array elements; " + q(e.path) + " already names its mount";
          },
          [](const EmptyRepositoryName&) { return std::string("repository name must not be empty"); },
          [](const InvalidExpandedName& e) {
            return "expanded child name " + q(e.name) + " for repository " + q(e.repo) + " is not a valid path component";
          },
          [](const InvalidRevision& e) { return "invalid revision for repository " + q(e.repo) + ": " + e.message; },
          [](const DuplicateSelector& e) { return "repository " + q(e.repo) + " is declared more than once"; },
          [](const DuplicateRepository& e) { return "repository " + e.name.value_or(e.id) + " is mounted more than once"; },
          [](const DuplicateEndpoint& e) { return "duplicate mount endpoint " + q(e.path); },
          [](const UnresolvedSelector& e) { return "no resolution provided for repository " + q(e.repo); },
          [](const OrganizationMismatch& e) {
            // Layout::build_tree fills repo with the selector, resolved_org with the resolution's
            // org and mount_org with the org the tree is built for.
            return "repository " + q(e.repo) + " resolved to organization " + q(e.resolved_org) + ", not mount organization " +
                   q(e.mount_org);
          },
      },
      value_);
}

// Alternatives without fields return their bare name; the others list their fields in member
// order. The names are string literals, so renaming a struct or member in the header leaves this
// text as it was.
std::string LayoutError::debug() const {
  using R = dt::DebugRecord;
  return std::visit(
      Overloaded{
          [](const TopLevelPathNotAbsolute& e) {
            return R("TopLevelPathNotAbsolute").field("path", dt::quoted(e.path)).finish();
          },
          [](const SubPathNotRelative& e) { return R("SubPathNotRelative").field("path", dt::quoted(e.path)).finish(); },
          [](const RootEndpoint&) { return std::string("RootEndpoint"); },
          [](const InvalidPathComponent& e) {
            return R("InvalidPathComponent")
                .field("path", dt::quoted(e.path))
                .field("component", dt::quoted(e.component))
                .finish();
          },
          [](const AliasOutsideArray& e) { return R("AliasOutsideArray").field("path", dt::quoted(e.path)).finish(); },
          [](const EmptyRepositoryName&) { return std::string("EmptyRepositoryName"); },
          [](const InvalidExpandedName& e) {
            return R("InvalidExpandedName").field("name", dt::quoted(e.name)).field("repo", dt::quoted(e.repo)).finish();
          },
          [](const InvalidRevision& e) {
            return R("InvalidRevision").field("repo", dt::quoted(e.repo)).field("message", dt::quoted(e.message)).finish();
          },
          [](const DuplicateSelector& e) { return R("DuplicateSelector").field("repo", dt::quoted(e.repo)).finish(); },
          [](const DuplicateRepository& e) {
            // Keeps both values, where display() shows the name or, without one, the id. A present
            // name is quoted inside Some and a missing one is a bare None, so a repository named
            // "None" stays distinguishable.
            return R("DuplicateRepository")
                .field("id", dt::quoted(e.id))
                .field("name", e.name ? dt::debug_tuple("Some", dt::quoted(*e.name)) : "None")
                .finish();
          },
          [](const DuplicateEndpoint& e) { return R("DuplicateEndpoint").field("path", dt::quoted(e.path)).finish(); },
          [](const UnresolvedSelector& e) { return R("UnresolvedSelector").field("repo", dt::quoted(e.repo)).finish(); },
          [](const OrganizationMismatch& e) {
            return R("OrganizationMismatch")
                .field("repo", dt::quoted(e.repo))
                .field("resolved_org", dt::quoted(e.resolved_org))
                .field("mount_org", dt::quoted(e.mount_org))
                .finish();
          },
      },
      value_);
}

}  // namespace orvixfs_core::layout
