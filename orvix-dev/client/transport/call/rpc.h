/*
 * Builds a constant table with one `Rpc` per service method, which callers hand to the exchange
 * functions. The macro derives each path from the method name, so the two can't drift apart. Each
 * entry also carries its own set of transient codes, so methods can differ in which failures count
 * as transient.
 */
#pragma once
// The methods of orvix.vcs.VCSService as the call frame sends them: path, kind and the status
// codes that count as transient for each.

#include <string_view>

#include "orvix-dev/client/transport/retry/retry.h"

namespace orvix_dev::client::vcs {

enum class RpcKind { Unary, ServerStream, ClientStream };

struct Rpc {
  std::string_view name;  // "ListTree"
  std::string_view path;  // "/orvix.vcs.VCSService/ListTree"
  // The exchange functions use only `path` and don't check this, so the caller must pick the one
  // that matches.
  RpcKind kind;
  retry::TransientCodes transient;  // empty for the watch streams, which reconnect themselves
};

namespace rpc {

// `name` must be a string literal, since adjacent literals are joined: "ListTree" gives
// "/orvix.vcs.VCSService/ListTree". Literals have static storage, so the views never dangle.
#define ORVIX_VCS_RPC(ident, name, kind, transient) \
  inline constexpr Rpc ident { name, "/orvix.vcs.VCSService/" name, RpcKind::kind, transient }

ORVIX_VCS_RPC(kBatchStat, "BatchStat", Unary, retry::kTransient);
ORVIX_VCS_RPC(kGetChange, "GetChange", Unary, retry::kTransient);
ORVIX_VCS_RPC(kGetCommit, "GetCommit", Unary, retry::kTransient);
ORVIX_VCS_RPC(kOpenRepo, "OpenRepo", Unary, retry::kTransientWithAborted);
ORVIX_VCS_RPC(kGetXattrs, "GetXattrs", Unary, retry::kTransient);
ORVIX_VCS_RPC(kSetXattrs, "SetXattrs", Unary, retry::kTransient);
ORVIX_VCS_RPC(kClearXattrs, "ClearXattrs", Unary, retry::kTransient);
ORVIX_VCS_RPC(kGetApplyOpsPolicy, "GetApplyOpsPolicy", Unary, retry::kTransient);
ORVIX_VCS_RPC(kApplyOps, "ApplyOps", ClientStream, retry::kTransient);
ORVIX_VCS_RPC(kListTree, "ListTree", Unary, retry::kTransient);
// A server stream like the two watches below, but with a non-empty transient set.
ORVIX_VCS_RPC(kGetBlob, "GetBlob", ServerStream, retry::kTransient);
ORVIX_VCS_RPC(kResolveRef, "ResolveRef", Unary, retry::kTransient);
ORVIX_VCS_RPC(kCreateChange, "CreateChange", Unary, retry::kTransient);
ORVIX_VCS_RPC(kCreateBookmark, "CreateBookmark", Unary, retry::kTransient);
ORVIX_VCS_RPC(kListRefs, "ListRefs", Unary, retry::kTransient);
ORVIX_VCS_RPC(kResolvePath, "ResolvePath", Unary, retry::kTransient);
ORVIX_VCS_RPC(kUpdateChangeMetadata, "UpdateChangeMetadata", Unary, retry::kTransientWithAborted);
ORVIX_VCS_RPC(kSnapshotChange, "SnapshotChange", Unary, retry::kTransient);
ORVIX_VCS_RPC(kBatchMoveBookmarks, "BatchMoveBookmarks", Unary, retry::kTransient);
ORVIX_VCS_RPC(kListChanges, "ListChanges", Unary, retry::kTransient);
// Zero is the empty set, so no status code counts as transient here.
ORVIX_VCS_RPC(kWatchEvoLog, "WatchEvoLog", ServerStream, retry::TransientCodes(0u));
ORVIX_VCS_RPC(kWatchChangeOps, "WatchChangeOps", ServerStream, retry::TransientCodes(0u));

#undef ORVIX_VCS_RPC

}  // namespace rpc

}  // namespace orvix_dev::client::vcs
