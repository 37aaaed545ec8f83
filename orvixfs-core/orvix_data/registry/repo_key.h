#pragma once
// RepoKey: the key of every per-repository map of the data layer, with its borrowed form and the
// hash and equality that agree between the two.

#include <string>
#include <string_view>
#include <variant>

#include "platform/hash_key.h"

namespace orvixfs_core::orvix_data {

// The repository ID when the registry knows it, else its name as the caller gave it.
struct RepoKey {
  struct ById {
    std::string repo_id;
    bool operator==(const ById&) const = default;
  };
  struct ByName {
    std::string org;
    std::string repo;
    bool operator==(const ByName&) const = default;
  };
  std::variant<ById, ByName> key;

  bool operator==(const RepoKey&) const = default;
};

// A RepoKey's parts, borrowed: a look-up that builds no key.
struct RepoKeyRef {
  bool by_id = false;
  std::string_view repo_id;  // by ID
  std::string_view org;      // by name
  std::string_view repo;

  static RepoKeyRef of_id(std::string_view repo_id) { return RepoKeyRef{true, repo_id, {}, {}}; }
  static RepoKeyRef of_name(std::string_view org, std::string_view repo) { return RepoKeyRef{false, {}, org, repo}; }
};

// Equal keys hash alike whether held or borrowed.
struct RepoKeyHash {
  using is_transparent = void;
  using feeds_bytes = void;
  void operator()(orvix::platform::HashFeed& feed, const RepoKey& key) const noexcept;
  void operator()(orvix::platform::HashFeed& feed, const RepoKeyRef& key) const noexcept;
};
struct RepoKeyEq {
  using is_transparent = void;
  bool operator()(const RepoKey& a, const RepoKey& b) const noexcept { return a == b; }
  bool operator()(const RepoKey& a, const RepoKeyRef& b) const noexcept;
  bool operator()(const RepoKeyRef& a, const RepoKey& b) const noexcept { return (*this)(b, a); }
};

}  // namespace orvixfs_core::orvix_data
