#pragma once

// Request messages of the methods that change a repository. Defaults are the values the system
// always sends; encoding rules as in read_requests.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vcs-proto/ids/ids.h"
#include "vcs-proto/requests/read_requests.h"
#include "vcs-proto/wire/wire_writer.h"

namespace vcs_proto {

// Git modes as sent in write_file and set_mode.
inline constexpr std::uint32_t kModeRegular = 100644;
inline constexpr std::uint32_t kModeExecutable = 100755;

// 100755 when any execute bit (owner, group, other) is set, else 100644.
[[nodiscard]] constexpr std::uint32_t wire_file_mode(std::uint32_t permission_bits) {
  return (permission_bits & 0111) != 0 ? kModeExecutable : kModeRegular;
}

// Content of write_file / write_content: a blob ID or inline bytes (written even when empty).
using FileContent = std::variant<BlobOid, Bytes>;

struct WriteFileOp {
  std::string path;
  std::optional<FileContent> content;  // field 2 (blob_oid) or 4 (inline_data)
  std::uint32_t mode = 0;
};

struct RemoveOp {
  std::string path;
  bool unnamed_2 = false;
};

struct RenameOp {
  std::string old_path;
  std::string new_path;
};

struct SetModeOp {
  std::string path;
  std::uint32_t mode = 0;
};

struct SymlinkOp {
  std::string path;
  std::string target;
};

struct WriteContentOp {
  std::string path;
  std::optional<FileContent> content;  // field 2 (blob_oid) or 3 (inline_data)
};

// One file operation; the variant index plus one is the member's field number.
struct ApplyOp {
  using Kind = std::variant<WriteFileOp, RemoveOp, RenameOp, SetModeOp, SymlinkOp, WriteContentOp>;
  std::optional<Kind> kind;  // unset: written as an empty message
};

struct ApplyOpsRequest {
  std::string repo_id;
  std::optional<ChangeId> change_id;
  std::optional<std::uint64_t> expected_last_op_id;  // first message of a stream only
  std::vector<ApplyOp> ops;
  std::string idempotency_key;
  bool unnamed_6 = true;
  std::optional<CommitOid> base_commit_oid;
  std::uint64_t base_snapshot_op_id = 0;
};

// Element of CreateChangeRequest field 6; the system never sends one.
struct CreateChangeUnnamed6 {
  using Scalar = std::variant<std::string, std::int32_t>;  // text member, then number member
  struct Item {
    std::string unnamed_1;
    std::optional<Scalar> value;  // field 2 (text) or 3 (number)
  };
  struct Single {
    std::optional<Scalar> value;  // field 1 (text) or 2 (number)
  };
  struct List {
    std::vector<Item> items;
  };
  std::string unnamed_1;
  std::optional<std::variant<Single, List>> value;  // field 2 or 3
};

struct CreateChangeRequest {
  std::string repo_id;
  std::vector<CommitOid> parent_oids;
  std::int32_t unnamed_5 = 0;
  std::vector<CreateChangeUnnamed6> unnamed_6;
  std::optional<std::string> message;
};

struct SnapshotChangeRequest {
  std::string repo_id;
  std::optional<ChangeId> change_id;
  std::optional<std::uint64_t> expected_last_op_id;
  std::optional<std::string> message;
  std::string unnamed_5;
  std::string unnamed_6;
  std::string unnamed_7;
  std::optional<Timestamp> unnamed_8;
  std::string unnamed_9;
  std::string unnamed_10;
  std::optional<Timestamp> unnamed_11;
};

struct UpdateChangeMetadataRequest {
  std::string repo_id;
  std::optional<ChangeId> change_id;
  std::optional<std::string> message;
};

struct CreateBookmarkRequest {
  std::string repo_id;
  std::string bookmark_name;
  std::optional<CommitOid> target_commit_oid;
};

struct BatchMoveBookmarksRequest {
  std::string repo_id;
  std::vector<std::string> bookmark_names;
  std::optional<CommitOid> target_commit_oid;
  bool allow_backwards = false;
};

struct XattrEntry {
  std::string key;
  std::optional<Bytes> value;  // unset for an empty value
  std::int32_t unnamed_3 = 0;
};

struct SetXattrsRequest {
  std::string repo_id;
  std::string path;
  std::vector<XattrEntry> entries;
};

struct ClearXattrsRequest {
  std::string repo_id;
  std::string path;
};

VCS_PROTO_DECLARE_ENCODE(ApplyOp);
VCS_PROTO_DECLARE_ENCODE(ApplyOpsRequest);
VCS_PROTO_DECLARE_ENCODE(CreateChangeRequest);
VCS_PROTO_DECLARE_ENCODE(SnapshotChangeRequest);
VCS_PROTO_DECLARE_ENCODE(UpdateChangeMetadataRequest);
VCS_PROTO_DECLARE_ENCODE(CreateBookmarkRequest);
VCS_PROTO_DECLARE_ENCODE(BatchMoveBookmarksRequest);
VCS_PROTO_DECLARE_ENCODE(SetXattrsRequest);
VCS_PROTO_DECLARE_ENCODE(ClearXattrsRequest);

// Size of `op` inside an ApplyOpsRequest: key byte, length varint and body.
[[nodiscard]] std::size_t apply_op_field_len(const ApplyOp& op);

}  // namespace vcs_proto
