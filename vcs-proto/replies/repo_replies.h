/*
 * Plain value structs filled by decode_message: an optional member keeps an absent field apart
 * from a present one, while scalars, strings and vectors simply stay at zero, false or empty.
 */
#pragma once

// The reply of OpenRepo and the events of the two watch streams.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vcs-proto/replies/history_replies.h"
#include "vcs-proto/ids/ids.h"

namespace vcs_proto {

struct OpenRepoResponse {
  std::string repo_id;
  std::optional<Change> change;
  std::vector<ConflictInfo> conflicts;
  std::string repo_name;
};

struct EvoLogEvent {
  std::uint64_t id = 0;
  std::optional<ChangeId> change_id;
  std::optional<CommitOid> commit_oid;
  std::optional<Timestamp> created_at;
  std::uint64_t compacted_through_op_id = 0;
};

struct FsInvalidation {
  std::string path;
  bool recursive = false;
};

// One event has a single op_id but a list of invalidations, so one operation can cover several
// paths.
struct OpEvent {
  std::optional<ChangeId> change_id;
  std::uint64_t op_id = 0;
  std::optional<Timestamp> created_at;
  std::vector<FsInvalidation> invalidations;
};

}  // namespace vcs_proto
