/*
 * Plain records for decoded replies, filled field by field by the merge_field overloads in
 * reply_decoding.cpp. Each member starts at its default, so a number, flag or string that was not
 * sent reads as 0, false or empty, while an ID that was not sent stays an empty optional.
 */
#pragma once

// Replies of ApplyOps, SnapshotChange, UpdateChangeMetadata, GetApplyOpsPolicy and the xattr calls.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vcs-proto/ids/ids.h"
#include "vcs-proto/wire/wire_writer.h"

namespace vcs_proto {

// A limit of 0 means the service did not send it.
struct GetApplyOpsPolicyResponse {
  bool inline_data_enabled = false;
  std::uint64_t max_inline_data_bytes = 0;
  std::uint32_t max_ops_per_message = 0;
  std::uint32_t max_messages_per_stream = 0;
  std::uint32_t max_total_ops_per_stream = 0;
  std::uint64_t max_total_inline_data_bytes = 0;
  std::uint64_t max_request_message_bytes = 0;
};

struct ApplyOpsResponse {
  // Engaged even when the ID message arrives empty; it then holds zero bytes.
  std::optional<ChangeId> change_id;
  std::uint64_t previous_last_op_id = 0;
  std::uint64_t last_op_id = 0;
  std::uint32_t applied_ops_count = 0;
};

struct SnapshotPathTreeState {
  std::string path;
  std::optional<TreeOid> tree_oid;
};

struct SnapshotChangeResponse {
  std::optional<ChangeId> change_id;
  std::optional<CommitOid> commit_oid;
  std::uint64_t evolog_id = 0;
  std::uint64_t compacted_through_op_id = 0;
  std::optional<TreeOid> root_tree_oid;
  // One element per occurrence, in wire order; equal paths are not joined.
  std::vector<SnapshotPathTreeState> path_tree_states;
};

struct UpdateChangeMetadataResponse {
  std::optional<ChangeId> change_id;
  std::optional<CommitOid> commit_oid;
  bool unchanged = false;
  std::uint64_t evolog_id = 0;
};

struct GetXattrsResponse {
  std::unordered_map<std::string, Bytes> xattrs;  // values unchecked; a later key wins
};

struct SetXattrsResponse {
  // Keeps wire order and duplicates.
  std::vector<std::string> removed;
};

struct ClearXattrsResponse {
  bool cleared = false;
};

}  // namespace vcs_proto
