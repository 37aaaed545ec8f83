#pragma once
// Test subscriber: records spans and events as plain values.

#include <mutex>
#include <string>
#include <vector>

#include "platform/tracing.h"

namespace orvix::platform::testing {

struct RecordedEvent {
  tracing::Level level;
  std::string target;
  std::string message;
  tracing::Fields fields;
  tracing::Parent::Kind parent_kind;
  std::vector<std::string> span_chain;  // names from the starting span outwards
};

class RecordingSubscriber : public tracing::Subscriber {
 public:
  explicit RecordingSubscriber(tracing::Level min = tracing::Level::Trace) : min_(min) {}
  tracing::Level min_level() const noexcept override { return min_; }
  void on_new_span(tracing::SpanData& span) override {
    std::lock_guard lock(mutex_);
    span_names.push_back(span.name);
  }
  void on_event(const tracing::Event& event) override {
    RecordedEvent r{event.level, std::string(event.target), std::string(event.message), event.fields, event.parent_kind, {}};
    for (const tracing::SpanData* s = event.parent; s != nullptr; s = s->parent.get()) r.span_chain.push_back(s->name);
    std::lock_guard lock(mutex_);
    events.push_back(std::move(r));
  }
  std::vector<RecordedEvent> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events, {});
  }

  std::mutex mutex_;
  std::vector<std::string> span_names;
  std::vector<RecordedEvent> events;

 private:
  tracing::Level min_;
};

}  // namespace orvix::platform::testing
