#pragma once
// RepoGates: what the core keeps per repository of the file system, by (org, repo) names: its
// publication gate, its repository lock and number, the time its mount endpoint was realised and
// the change a branched mount created. Every map is sharded; a call holds one shard lock for its
// own step only and never across a wait. The repository lock that lock() waits for is a FIFO
// mutex outside the maps: no shard lock is held while waiting for it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvixfs-core/orvix_ll/inode/inode_attr.h"
#include "orvixfs-core/orvix_ll/staging/publication.h"
#include "platform/sync/fifo_mutex.h"
#include "platform/sync/sharded_map.h"
#include "vcs-proto/ids/change_id.h"

namespace orvixfs_core::orvix_ll {

// (org, repo) names compared byte for byte: the key of the gates, repository locks and numbers.
struct RepoPair {
  std::string org;
  std::string repo;
  bool operator==(const RepoPair&) const = default;
};
struct RepoPairHash {
  using feeds_bytes = void;
  void operator()(orvix::platform::HashFeed& feed, const RepoPair& key) const noexcept;
};

class RepoGates {
 public:
  // The repository's gate, created on first request; one per (org, repo) of this file system.
  [[nodiscard]] std::shared_ptr<PublicationGate> gate(std::string_view org, std::string_view repo) const;
  // The gate when one was requested before; none otherwise (nothing is created).
  [[nodiscard]] std::shared_ptr<PublicationGate> existing_gate(std::string_view org, std::string_view repo) const;
  // Waits for the repository lock of (org, repo), in arrival order.
  [[nodiscard]] RepoGuard lock(std::string_view org, std::string_view repo);
  // A number per (org, repo), from a per-file-system counter at the pair's first request.
  [[nodiscard]] std::uint64_t number(std::string_view org, std::string_view repo);

  // The time a repository's mount endpoint was realised.
  void record_time(std::string_view org, std::string_view repo, Timestamp time);
  [[nodiscard]] std::optional<Timestamp> time(std::string_view org, std::string_view repo) const;

  // The change a branched mount of (org, display name) created: realising it again reopens it.
  [[nodiscard]] std::optional<vcs_proto::ChangeId> branched_change(const RepoPair& pair) const;
  void record_branched_change(const RepoPair& pair, const vcs_proto::ChangeId& change);

 private:
  // Filled on first request, emptied only with the file system.
  mutable orvix::platform::ShardedMap<RepoPair, std::shared_ptr<PublicationGate>, RepoPairHash> gates_;
  orvix::platform::ShardedMap<RepoPair, std::shared_ptr<orvix::platform::FifoMutex<>>, RepoPairHash> locks_;
  orvix::platform::ShardedMap<RepoPair, std::uint64_t, RepoPairHash> numbers_;
  std::atomic<std::uint64_t> next_number_{0};
  orvix::platform::ShardedMap<std::string, Timestamp> times_;
  orvix::platform::ShardedMap<RepoPair, vcs_proto::ChangeId, RepoPairHash> branched_changes_;
};

}  // namespace orvixfs_core::orvix_ll
