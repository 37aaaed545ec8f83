/*
 * Holds the constant table of the service's RPCs and finds a row by its bare method name. A macro
 * builds each row and joins the service path to the name at compile time, so a row's name and path
 * cannot disagree. method_path builds the same form of path at run time without looking at the
 * table.
 */
#include "vcs-proto/requests/method_table.h"

namespace vcs_proto {

namespace {

// The path relies on adjacent string literals being joined, so name must be a literal, not a
// variable: "GetBlob" gives "/orvix.vcs.VCSService/GetBlob".
#define VCS_PROTO_METHOD(name, request, reply, kind) \
  MethodInfo { name, "/orvix.vcs.VCSService/" name, request, reply, RpcKind::kind }

// kMethodCount must match the rows. An extra row does not compile, but a missing one leaves a
// trailing element with empty views, which find_method would return for an empty name.
constexpr std::array<MethodInfo, kMethodCount> kMethods = {{
    VCS_PROTO_METHOD("OpenRepo", "OpenRepoRequest", "OpenRepoResponse", Unary),
    VCS_PROTO_METHOD("GetChange", "GetChangeRequest", "GetChangeResponse", Unary),
    VCS_PROTO_METHOD("GetCommit", "GetCommitRequest", "GetCommitResponse", Unary),
    VCS_PROTO_METHOD("ResolveRef", "ResolveRefRequest", "ResolveRefResponse", Unary),
    VCS_PROTO_METHOD("ResolvePath", "ResolvePathRequest", "ResolvePathResponse", Unary),
    VCS_PROTO_METHOD("BatchStat", "BatchStatRequest", "BatchStatResponse", Unary),
    VCS_PROTO_METHOD("ListTree", "ListTreeRequest", "ListTreeResponse", Unary),
    VCS_PROTO_METHOD("GetBlob", "GetBlobRequest", "BlobChunk", ServerStreaming),
    VCS_PROTO_METHOD("ListChanges", "ListChangesRequest", "ListChangesResponse", Unary),
    VCS_PROTO_METHOD("ListRefs", "ListRefsRequest", "ListRefsResponse", Unary),
    VCS_PROTO_METHOD("GetXattrs", "GetXattrsRequest", "GetXattrsResponse", Unary),
    VCS_PROTO_METHOD("GetApplyOpsPolicy", "GetApplyOpsPolicyRequest", "GetApplyOpsPolicyResponse", Unary),
    VCS_PROTO_METHOD("WatchEvoLog", "WatchEvoLogRequest", "EvoLogEvent", ServerStreaming),
    VCS_PROTO_METHOD("WatchChangeOps", "WatchChangeOpsRequest", "OpEvent", ServerStreaming),
    VCS_PROTO_METHOD("ApplyOps", "ApplyOpsRequest", "ApplyOpsResponse", ClientStreaming),
    VCS_PROTO_METHOD("CreateChange", "CreateChangeRequest", "CreateChangeResponse", Unary),
    VCS_PROTO_METHOD("SnapshotChange", "SnapshotChangeRequest", "SnapshotChangeResponse", Unary),
    VCS_PROTO_METHOD("UpdateChangeMetadata", "UpdateChangeMetadataRequest", "UpdateChangeMetadataResponse", Unary),
    VCS_PROTO_METHOD("CreateBookmark", "CreateBookmarkRequest", "CreateBookmarkResponse", Unary),
    VCS_PROTO_METHOD("BatchMoveBookmarks", "BatchMoveBookmarksRequest", "BatchMoveBookmarksResponse", Unary),
    VCS_PROTO_METHOD("SetXattrs", "SetXattrsRequest", "SetXattrsResponse", Unary),
    VCS_PROTO_METHOD("ClearXattrs", "ClearXattrsRequest", "ClearXattrsResponse", Unary),
}};

#undef VCS_PROTO_METHOD

}  // namespace

const std::array<MethodInfo, kMethodCount>& method_table() { return kMethods; }

// Exact, case-sensitive scan; a full path matches nothing. The returned copy stays valid because
// its views point at string literals.
std::optional<MethodInfo> find_method(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return m;
  }
  return std::nullopt;
}

// Does not check the name, so an unknown method also gets a path. The prefix repeats the one in
// the row macro, and both must change together.
std::string method_path(std::string_view name) {
  std::string path = "/orvix.vcs.VCSService/";
  path += name;
  return path;
}

}  // namespace vcs_proto
