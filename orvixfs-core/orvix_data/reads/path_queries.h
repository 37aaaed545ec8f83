#pragma once
// PathQueries: the data layer's questions about paths at the checkout's commit: a batch stat, one
// path's entry, a path's extended attributes. A failed call is an error (transient ones after the
// client's retries); none means no answer: a batch stat that straddled a checkout move or holds
// an entry that does not convert, a path the service does not have (NOT_FOUND) or cannot show.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvix-dev/client/errors/vcs_error.h"
#include "orvixfs-core/orvix_data/data_error.h"
#include "orvixfs-core/orvix_data/registry/repo_registry.h"
#include "vcs-proto/replies/tree_item.h"
#include "platform/sync/service_call_free.h"

namespace orvixfs_core::orvix_data {

using StatAnswer = std::vector<std::pair<std::string, std::optional<vcs_proto::TreeItem>>>;
using XattrResult = std::expected<std::unordered_map<std::string, std::string>, orvix_dev::client::VcsError>;

class PathQueries {
 public:
  explicit PathQueries(const RepoRegistry& registry) : registry_(registry) {}

  [[nodiscard]] std::expected<std::optional<StatAnswer>, DataError> batch_stat(std::string_view org, std::string_view repo,
                                                                               std::vector<std::string> paths)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<std::optional<vcs_proto::TreeItem>, DataError> resolve_path(std::string_view org,
                                                                                          std::string_view repo,
                                                                                          std::string_view path)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);
  [[nodiscard]] std::expected<XattrResult, DataError> get_xattrs(std::string_view org, std::string_view repo,
                                                                 std::string_view path)
      ORVIX_EXCLUDES(orvix::platform::service_call_free);

 private:
  const RepoRegistry& registry_;
};

}  // namespace orvixfs_core::orvix_data
