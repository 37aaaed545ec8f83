/*
 * Plain records for decoded history replies, filled by the merge_field overloads in
 * reply_decoding.cpp. Commit and Change are embedded by value, so one Change can carry a whole
 * Commit, and the reply structs wrap these records singly or in lists. Optionals mark message
 * fields that may be missing; plain numbers and strings cannot tell a missing field from a default
 * one.
 */
#pragma once

// Replies describing changes, commits, refs and bookmarks, with the records they embed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vcs-proto/ids/ids.h"
#include "vcs-proto/wire/wire_writer.h"

namespace vcs_proto {

struct CommitAuthor {
  std::string name;
  std::optional<std::string> email;  // absent and empty are told apart
};

struct Commit {
  std::optional<CommitOid> oid;
  std::optional<TreeOid> tree_oid;
  // In wire order, one element per occurrence.
  std::vector<CommitOid> parent_oids;
  std::string author_name;
  std::string author_email;
  // An empty optional tells a missing time from the epoch itself, which decodes as 0 seconds.
  std::optional<Timestamp> author_time;
  std::string committer_name;
  std::string committer_email;
  std::optional<Timestamp> committer_time;
  std::string message;
  bool has_conflicts = false;
  std::vector<CommitAuthor> authors;
  std::optional<Timestamp> authored_at;
};

struct Change {
  std::optional<ChangeId> id;
  std::optional<CommitOid> current_commit_oid;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  std::uint64_t last_op_id = 0;
  bool is_conflicted = false;
  std::optional<Commit> current_commit;
  std::vector<ChangeId> parent_change_ids;
  std::uint64_t evolog_id = 0;
  std::uint32_t unique_prefix_len = 0;
  std::uint64_t compacted_through_op_id = 0;
};

struct ConflictInfo {
  std::string path;
  // Raw bytes, because the type does not say which kind of object a side is.
  std::vector<OidBytes> adds;
  std::vector<OidBytes> removes;
};

struct GetChangeResponse {
  std::optional<Change> change;
  std::vector<std::string> files;
  std::vector<ConflictInfo> conflicts;
};

struct GetCommitResponse {
  std::optional<Commit> commit;
};

struct CreateChangeResponse {
  std::optional<Change> change;
};

struct ListChangesResponse {
  std::vector<Change> changes;
  // Read as raw bytes with no UTF-8 check; empty when not sent.
  Bytes next_page_token;
};

// RefInfo.kind of a ref that names a commit.
inline constexpr std::int32_t kRefKindCommit = 1;

struct RefInfo {
  std::string ref_name;
  std::optional<OidBytes> target_oid;
  // The wire number as received, so values without a constant here are kept; 0 also stands for a
  // field that was not sent.
  std::int32_t kind = 0;
  std::uint64_t update_seq = 0;
  std::optional<Timestamp> updated_at;
  std::optional<ChangeId> change_id;
};

struct ListRefsResponse {
  std::vector<RefInfo> refs;
  Bytes next_page_token;
};

struct ResolveRefResponse {
  std::optional<RefInfo> ref;
};

struct BookmarkInfo {
  std::string bookmark_name;
  std::optional<CommitOid> commit_oid;
  std::uint64_t update_seq = 0;
  std::optional<Timestamp> updated_at;
};

struct CreateBookmarkResponse {
  std::optional<BookmarkInfo> bookmark;
};

struct BatchMoveBookmarksResponse {
  std::vector<BookmarkInfo> bookmarks;
};

}  // namespace vcs_proto
