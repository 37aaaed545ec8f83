#pragma once

// Request messages of the methods that read or watch a repository. Defaults are the values the
// system always sends. Fields named unnamed_N carry values whose meaning belongs to the service.
//
// Every request has `encoded_len` (the exact size) and `encode` (appends to a buffer); encoding
// cannot fail and validates nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vcs-proto/ids/ids.h"
#include "vcs-proto/wire/wire_writer.h"

namespace vcs_proto {

struct PageRequest {
  std::uint32_t page_size = 0;
  Bytes page_token;  // next_page_token of the previous reply; empty for the first page
};

struct OpenRepoRequest {
  struct RepoName {
    std::string name;
  };
  struct RepoUnnamed5 {  // second member of the repo choice, never set by the system
    std::string value;
  };
  struct Bookmark {
    std::string name;
  };
  struct ChangeIdText {  // reverse-hex text of a change ID
    std::string reverse_hex;
  };

  std::string org;
  std::optional<std::variant<RepoName, RepoUnnamed5>> repo;
  std::optional<std::variant<Bookmark, ChangeIdText>> revision;
};

struct GetChangeRequest {
  std::string repo_id;
  std::optional<ChangeId> change_id;
  std::optional<bool> unnamed_3 = false;  // always sent, as 0x18 0x00
};

struct GetCommitRequest {
  std::string repo_id;
  std::optional<CommitOid> commit_oid;
};

struct ResolveRefRequest {
  std::string repo_id;
  std::string ref_name;  // bookmarks as "refs/heads/" + name
};

struct ResolvePathRequest {
  std::string repo_id;
  std::optional<ViewSpec> view;
  std::string path;
  bool unnamed_4 = true;
};

struct BatchStatRequest {
  std::string repo_id;
  std::optional<ViewSpec> view;
  std::vector<std::string> paths;  // one occurrence each, empty texts included
  bool unnamed_4 = false;
};

struct ListTreeRequest {
  std::string repo_id;
  std::optional<TreeOid> tree_oid;
  bool unnamed_3 = false;
  std::optional<PageRequest> page;
  std::uint32_t prefetch_depth = 0;
};

struct BlobRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // 0 with offset 0: the whole blob
};

struct GetBlobRequest {
  std::string repo_id;
  std::optional<BlobOid> blob_oid;
  std::optional<BlobRange> range = BlobRange{};
};

struct ListChangesRequest {
  std::string repo_id;
  std::optional<CommitOid> commit_oid;
  std::optional<PageRequest> page;
  bool unnamed_4 = false;
};

struct ListRefsRequest {
  std::string repo_id;
  std::string prefix;
  std::optional<PageRequest> page;
  std::optional<std::string> unnamed_4;
};

struct GetXattrsRequest {
  std::string repo_id;
  std::string path;
};

struct GetApplyOpsPolicyRequest {
  std::string repo_id;
};

struct WatchEvoLogRequest {
  std::string repo_id;
  std::optional<ChangeId> change_id;
  std::uint64_t unnamed_3 = 0;  // starting position from the repository's state
};

struct WatchChangeOpsRequest {
  std::string repo_id;
  std::optional<ChangeId> change_id;
  std::uint64_t unnamed_3 = 0;  // starting position from the repository's state
};

#define VCS_PROTO_DECLARE_ENCODE(T)                  \
  [[nodiscard]] std::size_t encoded_len(const T& m); \
  void encode(const T& m, Bytes& out)

VCS_PROTO_DECLARE_ENCODE(PageRequest);
VCS_PROTO_DECLARE_ENCODE(OpenRepoRequest);
VCS_PROTO_DECLARE_ENCODE(GetChangeRequest);
VCS_PROTO_DECLARE_ENCODE(GetCommitRequest);
VCS_PROTO_DECLARE_ENCODE(ResolveRefRequest);
VCS_PROTO_DECLARE_ENCODE(ResolvePathRequest);
VCS_PROTO_DECLARE_ENCODE(BatchStatRequest);
VCS_PROTO_DECLARE_ENCODE(ListTreeRequest);
VCS_PROTO_DECLARE_ENCODE(GetBlobRequest);
VCS_PROTO_DECLARE_ENCODE(ListChangesRequest);
VCS_PROTO_DECLARE_ENCODE(ListRefsRequest);
VCS_PROTO_DECLARE_ENCODE(GetXattrsRequest);
VCS_PROTO_DECLARE_ENCODE(GetApplyOpsPolicyRequest);
VCS_PROTO_DECLARE_ENCODE(WatchEvoLogRequest);
VCS_PROTO_DECLARE_ENCODE(WatchChangeOpsRequest);

// Writes `page` as field `field` of the enclosing message.
template <class S>
void encode_page_request(S& s, std::uint32_t field, const PageRequest& page) {
  put_message_field(s, field, [&](auto& inner) {
    put_plain_varint(inner, 1, page.page_size);
    put_plain_bytes(inner, 2, page.page_token);
  });
}

// Any request message as a fresh byte vector.
template <class T>
[[nodiscard]] Bytes encode_to_bytes(const T& message) {
  Bytes out;
  encode(message, out);
  return out;
}

}  // namespace vcs_proto
