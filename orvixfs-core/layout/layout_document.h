#pragma once
// The layout document: where repositories appear in a file system's tree. Read from JSON text
// as written; the semantic checks belong to Layout::compile.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvix-dev/rest_model/json_reader.h"
#include "orvixfs-core/layout/revision_spec.h"

namespace orvixfs_core::layout {

struct LayoutAtSpec {
  std::optional<std::string> bookmark;
  std::optional<std::string> change_id;  // "changeId"
  friend bool operator==(const LayoutAtSpec&, const LayoutAtSpec&) = default;
};

struct LayoutBranchAs {
  std::optional<std::string> bookmark;
  std::optional<std::string> describe;
  friend bool operator==(const LayoutBranchAs&, const LayoutBranchAs&) = default;
};

struct LayoutBranchSpec {
  std::optional<std::string> bookmark;
  std::optional<std::string> change_id;  // "changeId"
  std::optional<LayoutBranchAs> as;
  friend bool operator==(const LayoutBranchSpec&, const LayoutBranchSpec&) = default;
};

struct MountEntry;

// Layout path or sub-path, as written, to its entry; byte-wise key order.
using MountEntries = std::map<std::string, MountEntry>;

// One mount. Keys in declared order: kind, name, mode, at, branchedFrom, alias, subPaths.
struct MountSpec {
  MountKind kind = MountKind::Repo;
  std::string name;
  MountMode mode = MountMode::Ro;
  std::optional<LayoutAtSpec> at;
  std::optional<LayoutBranchSpec> branched_from;  // "branchedFrom"
  std::optional<std::string> alias;
  MountEntries sub_paths;  // "subPaths"

  friend bool operator==(const MountSpec&, const MountSpec&);
};

// A single mount at the entry's path, or a directory with one mount per element.
struct MountEntry {
  std::variant<MountSpec, std::vector<MountSpec>> value;

  [[nodiscard]] const MountSpec* single() const { return std::get_if<MountSpec>(&value); }
  [[nodiscard]] const std::vector<MountSpec>* list() const { return std::get_if<std::vector<MountSpec>>(&value); }
  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

inline bool operator==(const MountSpec& a, const MountSpec& b) {
  return a.kind == b.kind && a.name == b.name && a.mode == b.mode && a.at == b.at && a.branched_from == b.branched_from &&
         a.alias == b.alias && a.sub_paths == b.sub_paths;
}

// Reads a layout document: one JSON object of path to entry, then only white space. A later
// duplicate path replaces the earlier one. Failures are the reader's own (syntax, "invalid
// type: ..., expected a map", "trailing characters") or "data did not match any variant of
// untagged enum MountEntry", positioned just after the value of the top-level member whose
// entry failed, however deep the failure lay.
[[nodiscard]] std::expected<MountEntries, orvix_dev::rest_model::JsonReaderError> read_layout_document(std::string_view text);

}  // namespace orvixfs_core::layout
