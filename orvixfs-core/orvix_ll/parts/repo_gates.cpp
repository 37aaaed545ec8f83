/*
 * Keeps the per-repository state of one file system in maps that fill on demand. Gates, locks and
 * numbers are made at a pair's first request and found again afterwards; times and branched
 * changes are there once recorded. Taking a repository lock also settles the repository's number,
 * which the returned guard carries.
 */
#include "orvixfs-core/orvix_ll/parts/repo_gates.h"

#include <functional>
#include <utility>

namespace orvixfs_core::orvix_ll {

namespace {

RepoPair pair_of(std::string_view org, std::string_view repo) { return RepoPair{std::string(org), std::string(repo)}; }

std::string times_key(std::string_view org, std::string_view repo) {
  std::string key;
  key.reserve(org.size() + 1 + repo.size());
  key.append(org).append("/").append(repo);
  return key;
}

}  // namespace

void RepoPairHash::operator()(orvix::platform::HashFeed& feed, const RepoPair& key) const noexcept {
  feed.text(key.org);
  feed.bytes(key.repo);
}

std::shared_ptr<PublicationGate> RepoGates::gate(std::string_view org, std::string_view repo) const {
  const RepoPair key = pair_of(org, repo);
  if (auto found = gates_.get(key)) {
    return *found;
  }
  // Another caller may have created the gate since the lookup above; or_insert_with then yields
  // that one, so both share a single gate.
  return gates_.entry(key, [](auto& entry) { return entry.or_insert_with([] { return std::make_shared<PublicationGate>(); }); });
}

std::shared_ptr<PublicationGate> RepoGates::existing_gate(std::string_view org, std::string_view repo) const {
  return gates_.get(pair_of(org, repo)).value_or(nullptr);
}

std::uint64_t RepoGates::number(std::string_view org, std::string_view repo) {
  const RepoPair key = pair_of(org, repo);
  if (auto found = numbers_.get(key)) {
    return *found;  // the common case takes the shard's lock shared
  }
  return numbers_.entry(key, [this](auto& entry) {
    // Drawn inside the entry, so a caller that loses the race uses up no number: the first pair
    // gets 0, the next 1. Relaxed order is enough because the counter only has to hand out
    // distinct values.
    return entry.or_insert_with([this] { return next_number_.fetch_add(1, std::memory_order_relaxed); });
  });
}

RepoGuard RepoGates::lock(std::string_view org, std::string_view repo) {
  // The shared pointer is taken out of the map here, which lets the wait below happen with the
  // shard free.
  auto mutex = locks_.entry(pair_of(org, repo), [](auto& entry) {
    return entry.or_insert_with([] { return std::make_shared<orvix::platform::FifoMutex<>>(); });
  });
  auto held = orvix::platform::FifoMutex<>::lock_owned(std::move(mutex));
  const std::uint64_t repo_number = number(org, repo);
  return RepoGuard(std::string(org), std::string(repo), std::move(*held), repo_number);
}

void RepoGates::record_time(std::string_view org, std::string_view repo, Timestamp time) {
  (void)times_.insert(times_key(org, repo), time);
}

std::optional<Timestamp> RepoGates::time(std::string_view org, std::string_view repo) const {
  return times_.get(times_key(org, repo));
}

std::optional<vcs_proto::ChangeId> RepoGates::branched_change(const RepoPair& pair) const { return branched_changes_.get(pair); }

void RepoGates::record_branched_change(const RepoPair& pair, const vcs_proto::ChangeId& change) {
  (void)branched_changes_.insert(pair, change);
}

}  // namespace orvixfs_core::orvix_ll
