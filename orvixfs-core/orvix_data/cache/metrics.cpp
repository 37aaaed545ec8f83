/*
 * Turns a gauge name plus label values into a handle on one shared atomic count. The registry
 * passes its store to the gauge vec, the vec builds a key from its name and the labels, and the
 * store finds or creates the atomic for that key. The handle then updates the atomic directly,
 * with no further lookup in the store.
 */
#include "orvixfs-core/orvix_data/cache/metrics.h"

#include <functional>

#include "platform/debug_form.h"

namespace orvixfs_core::orvix_data::cache {

namespace pf = orvix::platform;

std::string GaugeKey::debug_form() const {
  pf::DebugList list;
  for (const auto& l : labels) list.entry(pf::debug_quoted(l));
  return pf::DebugStruct("GaugeKey").value("name", name).field("labels", list.finish()).finish();
}

// Feeds the same fields that operator== compares, so equal keys hash alike. Labels count by
// position: {"a", "b"} and {"b", "a"} are different gauges.
void GaugeKeyHash::operator()(orvix::platform::HashFeed& feed, const GaugeKey& key) const noexcept {
  feed.text(key.name);
  for (const auto& l : key.labels) feed.text(l);
}

std::shared_ptr<std::atomic<std::uint64_t>> CacheMetricsStore::value_of(const GaugeKey& key) {
  return gauges_.entry(key,
                       [](auto& e) { return e.or_insert_with([] { return std::make_shared<std::atomic<std::uint64_t>>(0); }); });
}

// Unlike value_of, this adds no entry for an unknown key, so a gauge that stands at 0 can be told
// from one that was not made.
std::optional<std::uint64_t> CacheMetricsStore::read(const GaugeKey& key) const {
  auto v = gauges_.get(key);
  if (!v) return std::nullopt;
  return (*v)->load(std::memory_order_relaxed);
}

std::string CacheMetricsStore::debug_form() const {
  pf::DebugList list;
  // Each count is loaded as its line is built, so under concurrent updates the list may mix values
  // from different moments.
  for (const auto& [key, value] : gauges_.snapshot())
    list.entry(key.debug_form() + ": " + std::to_string(value->load(std::memory_order_relaxed)));
  return pf::DebugStruct("CacheMetricsStore").field("gauges", list.finish()).finish();
}

std::string InMemoryGauge::debug_form() const { return "InMemoryGauge(" + std::to_string(get()) + ")"; }

InMemoryGauge InMemoryGaugeVec::with_label_values(std::span<const std::string_view> labels) const {
  GaugeKey key{name_, {}};
  key.labels.reserve(labels.size());
  for (auto l : labels) key.labels.emplace_back(l);
  return InMemoryGauge(store_->value_of(key));
}

std::string InMemoryGaugeVec::debug_form() const {
  return pf::DebugStruct("InMemoryGaugeVec").value("name", name_).field("store", store_->debug_form()).finish();
}

NoopCounter InMemoryRegistry::register_counter_vec(std::string_view, std::string_view, std::span<const std::string_view>) const {
  return {};
}

// Adds nothing to the store: an entry appears once with_label_values is called, so registering a
// name again leaves existing counts alone.
InMemoryGaugeVec InMemoryRegistry::register_gauge_vec(std::string_view name, std::string_view,
                                                      std::span<const std::string_view>) const {
  return InMemoryGaugeVec(std::string(name), store_);
}

NoopHistogram InMemoryRegistry::register_histogram_vec(std::string_view, std::string_view,
                                                       std::span<const std::string_view>) const {
  return {};
}

NoopHistogram InMemoryRegistry::register_histogram_vec_with_buckets(std::string_view, std::string_view,
                                                                    std::span<const std::string_view>,
                                                                    std::span<const double>) const {
  return {};
}

std::string InMemoryRegistry::debug_form() const {
  return pf::DebugStruct("InMemoryRegistry").field("store", store_->debug_form()).finish();
}

}  // namespace orvixfs_core::orvix_data::cache
