/*
 * Holds one layout failure as a variant of small structs that carry the strings for its message.
 * Failing code returns one of these structs, which converts to LayoutError; callers then branch
 * with get() or value(), or turn it into text with display() or debug().
 */
#pragma once
// LayoutError: the error of layout compilation and of building the layout tree.

#include <optional>
#include <string>
#include <variant>

namespace orvixfs_core::layout {

class LayoutError {
 public:
  struct TopLevelPathNotAbsolute {
    std::string path;
  };
  struct SubPathNotRelative {
    std::string path;
  };
  struct RootEndpoint {};
  struct InvalidPathComponent {
    std::string path;
    std::string component;
  };
  struct AliasOutsideArray {
    std::string path;
  };
  struct EmptyRepositoryName {};
  struct InvalidExpandedName {
    std::string name;
    std::string repo;
  };
  struct InvalidRevision {
    std::string repo;
    std::string message;
  };
  struct DuplicateSelector {
    std::string repo;
  };
  // Reported when a second selector resolves to an id already seen; display() shows id only if
  // name is absent.
  struct DuplicateRepository {
    std::string id;
    std::optional<std::string> name;
  };
  struct DuplicateEndpoint {
    std::string path;
  };
  struct UnresolvedSelector {
    std::string repo;
  };
  struct OrganizationMismatch {
    std::string repo;
    std::string resolved_org;
    std::string mount_org;
  };
  using Variant = std::variant<TopLevelPathNotAbsolute, SubPathNotRelative, RootEndpoint, InvalidPathComponent, AliasOutsideArray,
                               EmptyRepositoryName, InvalidExpandedName, InvalidRevision, DuplicateSelector, DuplicateRepository,
                               DuplicateEndpoint, UnresolvedSelector, OrganizationMismatch>;

  // Implicit, so std::unexpected(LayoutError::RootEndpoint{}) converts to a result whose error is
  // LayoutError. The constraint admits only what the variant accepts, which leaves copying a
  // LayoutError to the copy constructor.
  template <class V>
  requires std::is_constructible_v<Variant, V&&> LayoutError(V&& v) : value_(std::forward<V>(v)) {}

  [[nodiscard]] const Variant& value() const { return value_; }
  // Null when the error holds another alternative; otherwise the pointer is into this object and
  // dies with it.
  template <class V>
  [[nodiscard]] const V* get() const {
    return std::get_if<V>(&value_);
  }

  [[nodiscard]] std::string display() const;
  // The variant name, then its named fields in braces: DuplicateEndpoint { path: "/a" }
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

 private:
  Variant value_;
};

}  // namespace orvixfs_core::layout
