#pragma once
// Revisions of a mount: the document's bookmark and change-ID texts parsed into a
// RevisionSpec or BranchSpec, and the validated RepoMountSpec of one repository.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vcs-proto/ids/change_id.h"

namespace orvixfs_core::layout {

enum class MountKind { Repo };
enum class MountMode { Ro, Rw };

// A revision: a bookmark name or a change ID.
struct RevisionSpec {
  struct Bookmark {
    std::string name;
    friend bool operator==(const Bookmark&, const Bookmark&) = default;
  };
  struct Change {
    vcs_proto::ChangeId id;
    friend bool operator==(const Change&, const Change&) = default;
  };
  std::variant<Bookmark, Change> value;

  friend bool operator==(const RevisionSpec&, const RevisionSpec&) = default;
};

// A new change created from `parent`, optionally bookmarked and described.
struct BranchSpec {
  std::optional<RevisionSpec> parent;
  std::optional<std::string> bookmark;
  std::optional<std::string> describe;

  friend bool operator==(const BranchSpec&, const BranchSpec&) = default;
};

// The validated revision settings of one mounted repository. At most one of `branch` and `at`;
// a branch always has a parent; bookmarks and the description are trimmed.
struct RepoMountSpec {
  std::string name;
  std::optional<BranchSpec> branch;
  std::optional<RevisionSpec> at;
  bool read_only = true;

  friend bool operator==(const RepoMountSpec&, const RepoMountSpec&) = default;
};

class RevisionSpecError {
 public:
  struct BothGiven {};
  struct InvalidChangeId {
    std::string id;
    vcs_proto::ChangeIdParseError source;
  };
  using Variant = std::variant<BothGiven, InvalidChangeId>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> RevisionSpecError(V&& v) : value_(std::forward<V>(v)) {}

  [[nodiscard]] const Variant& value() const { return value_; }
  // "bookmark and change_id are mutually exclusive" / "invalid reverse-hex change ID '{}': {}"
  [[nodiscard]] std::string display() const;

 private:
  Variant value_;
};

class MountSpecError {
 public:
  struct BranchWithAt {};
  struct BranchRequiresReadWrite {};
  struct BranchWithoutParent {};
  struct AtWithoutRevision {};
  struct EmptyBookmark {
    std::string field;  // "at.bookmark", "as.bookmark" or "branched_from.bookmark"
  };
  using Variant = std::variant<RevisionSpecError, BranchWithAt, BranchRequiresReadWrite, BranchWithoutParent, AtWithoutRevision,
                               EmptyBookmark>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> MountSpecError(V&& v) : value_(std::forward<V>(v)) {}

  [[nodiscard]] const Variant& value() const { return value_; }
  [[nodiscard]] std::string display() const;

 private:
  Variant value_;
};

// The state of a mount's `at`: not given, given without a revision, or given with one.
struct AtNotGiven {};
struct AtGivenWithoutRevision {};
using AtState = std::variant<AtNotGiven, AtGivenWithoutRevision, RevisionSpec>;

// Both given: BothGiven (the change ID is not looked at). Neither: no revision. A bookmark is
// taken as written; a change ID must parse as reverse hex, untrimmed.
[[nodiscard]] std::expected<std::optional<RevisionSpec>, RevisionSpecError> parse_revision_spec(
    std::optional<std::string> bookmark, std::optional<std::string> change_id);

// The parent through parse_revision_spec; the new change's bookmark and description as written.
[[nodiscard]] std::expected<BranchSpec, RevisionSpecError> parse_branch_spec(std::optional<std::string> parent_bookmark,
                                                                             std::optional<std::string> parent_change_id,
                                                                             std::optional<std::string> bookmark,
                                                                             std::optional<std::string> describe);

// Checks, in order: with a branch, BranchWithAt, BranchRequiresReadWrite, a blank
// "as.bookmark", BranchWithoutParent, a blank "branched_from.bookmark" (a blank description is
// dropped); without one, AtWithoutRevision and a blank "at.bookmark".
[[nodiscard]] std::expected<RepoMountSpec, MountSpecError> validate_repo_mount_spec(std::string name, MountMode mode, AtState at,
                                                                                    std::optional<BranchSpec> branch);

// `text` without leading and trailing Unicode white space (White_Space); bytes that are not
// valid UTF-8 end the trimming at that side.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

}  // namespace orvixfs_core::layout
