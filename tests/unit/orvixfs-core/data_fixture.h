#pragma once
// Fixture of the data-layer tests: one fake service per suite, reset and seeded with
// "acme/widgets" per test, and an OrvixData of organisation "acme" over a fast-retry client.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvix-dev/client/sdk_client.h"
#include "orvixfs-core/orvix_data/orvix_data.h"
#include "tests/unit/orvixfs-core/bounded_wait.h"
#include "tests/support/fake_service_suite.h"

namespace orvixfs_core::testing {

using nlohmann::json;

inline vcs_proto::OidBytes oid_from_hex(const std::string& hex) {
  if (hex.size() != 40) throw std::runtime_error("bad oid hex: " + hex);
  vcs_proto::OidBytes bytes{};
  for (std::size_t i = 0; i < 20; ++i) bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return bytes;
}
inline vcs_proto::CommitOid commit_hex(const std::string& hex) { return vcs_proto::CommitOid(oid_from_hex(hex)); }
inline vcs_proto::TreeOid tree_hex(const std::string& hex) { return vcs_proto::TreeOid(oid_from_hex(hex)); }
inline vcs_proto::ChangeId change_text(const std::string& text) {
  auto id = vcs_proto::ChangeId::from_reverse_hex(text);
  if (!id) throw std::runtime_error("bad change id: " + text);
  return *id;
}

using ServiceData = orvix_data::OrvixData;

// Waits until `pred` holds, for observing another thread's progress; false and a failure at the
// caller once kWaitLimit passed.
template <class P>
bool eventually(P pred, std::source_location where = std::source_location::current()) {
  return wait_until(pred, "the awaited condition", where);
}

// In-memory trees and blobs caches.
inline std::shared_ptr<ServiceData> make_data(std::shared_ptr<const orvix_dev::client::SdkClient> sdk) {
  auto trees = orvix_data::cache::build_tree_cache({.memory_capacity = 8u << 20});
  auto blobs = orvix_data::cache::build_blob_cache({.memory_capacity = 8u << 20});
  if (!trees || !blobs) throw std::runtime_error("cache build failed");
  return std::make_shared<ServiceData>(std::move(sdk), "acme", std::move(*trees), std::move(*blobs));
}

class DataTest : public orvix::testing::FakeServiceSuite {
 protected:
  void SetUp() override {
    FakeServiceSuite::SetUp();
    orvix_dev::client::SdkClientConfig config;
    config.base_url = fake().base_url() + "/v1";
    config.access_token = fake().token();
    orvix_dev::client::RetryConfig fast;
    fast.initial_interval = std::chrono::milliseconds(1);
    fast.max_interval = std::chrono::milliseconds(4);
    fast.max_elapsed_time = std::chrono::milliseconds(500);
    config.retry = fast;
    auto sdk = orvix_dev::client::SdkClient::create(std::move(config));
    ASSERT_TRUE(sdk.has_value()) << sdk.error().display();
    sdk_ = std::make_shared<const orvix_dev::client::SdkClient>(std::move(*sdk));
    seeded_ = seed("widgets", {{"files", {{"a.txt", "alpha"}, {"dir", {{"b.txt", "beta"}}}}}});
    data_ = make_data(sdk_);
  }

  std::size_t rest_calls() { return fake().control("journal", {{"kind", "rest"}})["entries"].size(); }
  void clear_journal() { fake().control("clear_journal"); }
  // Returns once `n` calls of `rpc` took a scripted step and are still open (a "hang" step holds
  // its call until release_held fails it, with UNAVAILABLE or the given status).
  // False, and a failure at the caller, when they never come.
  bool wait_held(const std::string& rpc, std::size_t n = 1, std::source_location where = std::source_location::current()) {
    return wait_until([&] { return held_calls(rpc) >= n; }, std::to_string(n) + " held " + rpc + " call(s)", where);
  }
  void release_held(const std::string& rpc, const std::string& status = "UNAVAILABLE") {
    fake().control("end_streams", {{"rpc", rpc}, {"status", status}});
  }

  orvix_data::CheckoutTransitionGuard transition(const std::string& repo = "widgets") {
    auto guard = data_->transition_lock("acme", repo);
    if (!guard) throw std::runtime_error(guard.error().display());
    return std::move(*guard);
  }
  // Opens acme/<repo> at `rev` (the head change without one).
  orvix_data::OpenedRepo open(const std::optional<orvix_data::OrvixData::Rev>& rev = std::nullopt,
                              const std::string& repo = "widgets") {
    auto guard = transition(repo);
    auto opened = data_->open_repo(guard, "acme", repo, rev);
    if (!opened) throw std::runtime_error(opened.error().display());
    return *opened;
  }
  std::string repo_id() const { return seeded_["repo_id"].get<std::string>(); }
  vcs_proto::CommitOid head_commit() const { return commit_hex(seeded_["commit_oid"].get<std::string>()); }
  vcs_proto::ChangeId head_change() const { return change_text(seeded_["change_id"].get<std::string>()); }

  std::shared_ptr<const orvix_dev::client::SdkClient> sdk_;
  std::shared_ptr<ServiceData> data_;
  json seeded_;
};

}  // namespace orvixfs_core::testing
