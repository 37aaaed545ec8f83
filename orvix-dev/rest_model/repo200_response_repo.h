#pragma once
// Repo200ResponseRepo: the repository record of a successful REST repository lookup.
// JSON keys, in declaration order: "id", "org", "name", "default_bookmark", "head_change_id",
// "upstream" (optional, any JSON), "created_at" (RFC 3339), "tags" (object of strings).

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "orvix-dev/rest_model/rfc3339.h"

namespace orvix_dev::rest_model {

struct Repo200ResponseRepo {
  std::string id;
  std::string org;
  std::string name;
  std::string default_bookmark;
  std::string head_change_id;  // as received, not parsed
  std::optional<nlohmann::ordered_json> upstream;
  UtcInstant created_at;
  std::map<std::string, std::string> tags;

  friend bool operator==(const Repo200ResponseRepo&, const Repo200ResponseRepo&) = default;
};

}  // namespace orvix_dev::rest_model
