#pragma once
// The in-memory gauge store that the trees and blobs caches of one file system report into.
// Counters and histograms are accepted and dropped; gauges with the same name and label values
// share one value, also across the two caches.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync/sharded_map.h"

namespace orvixfs_core::orvix_data::cache {

struct GaugeKey {
  std::string name;
  std::vector<std::string> labels;
  bool operator==(const GaugeKey&) const = default;
  [[nodiscard]] std::string debug_form() const;
};

struct GaugeKeyHash {
  using feeds_bytes = void;
  void operator()(orvix::platform::HashFeed& feed, const GaugeKey& key) const noexcept;
};

class CacheMetricsStore {
 public:
  // The shared value of `key`, inserted as 0 when absent.
  [[nodiscard]] std::shared_ptr<std::atomic<std::uint64_t>> value_of(const GaugeKey& key);
  // The current value, none when no gauge of that key was made.
  [[nodiscard]] std::optional<std::uint64_t> read(const GaugeKey& key) const;
  [[nodiscard]] std::size_t size() const { return gauges_.size(); }
  // CacheMetricsStore { gauges: [..] }
  [[nodiscard]] std::string debug_form() const;

 private:
  orvix::platform::ShardedMap<GaugeKey, std::shared_ptr<std::atomic<std::uint64_t>>, GaugeKeyHash> gauges_;
};

class InMemoryGauge {
 public:
  explicit InMemoryGauge(std::shared_ptr<std::atomic<std::uint64_t>> value) : value_(std::move(value)) {}
  void increase(std::uint64_t by) { value_->fetch_add(by, std::memory_order_relaxed); }
  void decrease(std::uint64_t by) { value_->fetch_sub(by, std::memory_order_relaxed); }
  void set(std::uint64_t to) { value_->store(to, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t get() const { return value_->load(std::memory_order_relaxed); }
  // InMemoryGauge(7)
  [[nodiscard]] std::string debug_form() const;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> value_;
};

class InMemoryGaugeVec {
 public:
  InMemoryGaugeVec(std::string name, std::shared_ptr<CacheMetricsStore> store)
      : name_(std::move(name)), store_(std::move(store)) {}
  [[nodiscard]] InMemoryGauge with_label_values(std::span<const std::string_view> labels) const;
  [[nodiscard]] std::string debug_form() const;

 private:
  std::string name_;
  std::shared_ptr<CacheMetricsStore> store_;
};

// An instrument whose updates go nowhere.
struct NoopCounter {
  void increase(std::uint64_t) {}
};
struct NoopHistogram {
  void record(double) {}
};

class InMemoryRegistry {
 public:
  explicit InMemoryRegistry(std::shared_ptr<CacheMetricsStore> store) : store_(std::move(store)) {}

  [[nodiscard]] NoopCounter register_counter_vec(std::string_view name, std::string_view description,
                                                 std::span<const std::string_view> label_names) const;
  [[nodiscard]] InMemoryGaugeVec register_gauge_vec(std::string_view name, std::string_view description,
                                                    std::span<const std::string_view> label_names) const;
  [[nodiscard]] NoopHistogram register_histogram_vec(std::string_view name, std::string_view description,
                                                     std::span<const std::string_view> label_names) const;
  [[nodiscard]] NoopHistogram register_histogram_vec_with_buckets(std::string_view name, std::string_view description,
                                                                  std::span<const std::string_view> label_names,
                                                                  std::span<const double> buckets) const;
  [[nodiscard]] const std::shared_ptr<CacheMetricsStore>& store() const { return store_; }
  [[nodiscard]] std::string debug_form() const;

 private:
  std::shared_ptr<CacheMetricsStore> store_;
};

}  // namespace orvixfs_core::orvix_data::cache
