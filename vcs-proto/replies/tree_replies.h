#pragma once

// Replies of ListTree, GetBlob, BatchStat and ResolvePath.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vcs-proto/ids/ids.h"
#include "vcs-proto/wire/wire_writer.h"

namespace vcs_proto {

// Wire enumeration of TreeEntry.kind.
enum class TreeEntryKind : std::int32_t { Unspecified = 0, Blob = 1, Tree = 2, Commit = 3, Symlink = 4 };

// A number outside 0..4 reads as Unspecified.
[[nodiscard]] TreeEntryKind tree_entry_kind_from_wire(std::int32_t value);
// "Unspecified", "Blob", "Tree", "Commit", "Symlink".
[[nodiscard]] std::string_view tree_entry_kind_name(TreeEntryKind kind);

struct TreeEntry {
  std::string name;
  std::uint32_t mode = 0;  // Git mode, as its value or as its octal digits read in decimal
  std::int32_t kind = 0;   // TreeEntryKind number, unknown numbers kept
  std::optional<OidBytes> target_oid;
  std::uint64_t size_bytes = 0;
  std::string symlink_target;
};

struct BundledTree {
  std::optional<TreeOid> tree_oid;
  std::vector<TreeEntry> entries;
};

struct TreeBundle {
  std::vector<BundledTree> trees;
  bool truncated = false;
};

struct ListTreeResponse {
  std::vector<TreeEntry> entries;
  Bytes next_page_token;
  std::optional<TreeBundle> tree_bundle;
};

struct BlobChunk {
  Bytes data;
  bool eof = false;
};

struct NotFound {
  std::string message;
};

struct BatchStatResult {
  using Result = std::variant<TreeEntry, NotFound>;  // field 2 entry, field 3 not_found
  std::string path;
  std::optional<Result> result;
};

struct BatchStatResponse {
  std::vector<BatchStatResult> results;
};

struct ResolvePathResponse {
  std::optional<TreeEntry> entry;
  std::optional<TreeOid> tree_oid;
};

}  // namespace vcs_proto
