#pragma once
// Test subscriber: records spans and events as plain values, for every layer's tests.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tracing.h"

namespace orvix::platform::testing {

// Fields by name, for assertions.
struct RecordedFields {
  tracing::Fields fields;

  [[nodiscard]] const tracing::Value* find(std::string_view name) const {
    for (const auto& f : fields) {
      if (f.name == name) return &f.value;
    }
    return nullptr;
  }
  [[nodiscard]] bool has_field(std::string_view name) const { return find(name) != nullptr; }
  // The field's value; null when absent.
  [[nodiscard]] tracing::Value field(std::string_view name) const {
    const tracing::Value* v = find(name);
    return v != nullptr ? *v : tracing::Value();
  }
  // The field's value as text (strings unquoted); empty when absent.
  [[nodiscard]] std::string field_text(std::string_view name) const {
    const tracing::Value* v = find(name);
    if (v == nullptr) return {};
    return v->is_string() ? v->get<std::string>() : v->dump();
  }
  // Every field as one JSON object, in declared order.
  [[nodiscard]] tracing::Value fields_json() const {
    tracing::Value out = tracing::Value::object();
    for (const auto& f : fields) out[f.name] = f.value;
    return out;
  }
};

struct RecordedSpan : RecordedFields {
  tracing::Level level;
  std::string target;
  std::string name;
};

struct RecordedEvent : RecordedFields {
  tracing::Level level;
  std::string target;
  std::string message;
  tracing::Parent::Kind parent_kind;
  std::vector<std::string> span_chain;  // names from the starting span outwards
  std::string span_target;              // of the starting span; empty at the root
  tracing::Fields span_fields;          // of the starting span

  // The starting span's name; empty at the root.
  [[nodiscard]] std::string span() const { return span_chain.empty() ? std::string() : span_chain.front(); }
};

class RecordingSubscriber : public tracing::Subscriber {
 public:
  explicit RecordingSubscriber(tracing::Level min = tracing::Level::Trace) : min_(min) {}
  tracing::Level min_level() const noexcept override { return min_; }
  void on_new_span(tracing::SpanData& span) override {
    RecordedSpan r{{span.fields}, span.level, span.target, span.name};
    std::lock_guard lock(mutex_);
    spans_.push_back(std::move(r));
  }
  void on_event(const tracing::Event& event) override {
    RecordedEvent r{
        {event.fields}, event.level, std::string(event.target), std::string(event.message), event.parent_kind, {}, {}, {}};
    for (const tracing::SpanData* s = event.parent; s != nullptr; s = s->parent.get()) r.span_chain.push_back(s->name);
    if (event.parent != nullptr) {
      r.span_target = event.parent->target;
      r.span_fields = event.parent->fields;
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(r));
  }

  [[nodiscard]] std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  [[nodiscard]] std::vector<RecordedEvent> with_message(std::string_view message) const {
    std::vector<RecordedEvent> out;
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  [[nodiscard]] std::vector<RecordedSpan> spans() const {
    std::lock_guard lock(mutex_);
    return spans_;
  }
  [[nodiscard]] std::vector<RecordedSpan> spans_named(std::string_view name) const {
    std::vector<RecordedSpan> out;
    std::lock_guard lock(mutex_);
    for (const auto& s : spans_) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }
  [[nodiscard]] std::vector<std::string> span_names() const {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& s : spans_) out.push_back(s.name);
    return out;
  }
  [[nodiscard]] std::size_t count_level(tracing::Level level) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.level == level;
    return n;
  }
  std::vector<RecordedEvent> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    spans_.clear();
  }

 private:
  tracing::Level min_;
  mutable std::mutex mutex_;
  std::vector<RecordedSpan> spans_;
  std::vector<RecordedEvent> events_;
};

// Installs a RecordingSubscriber on this thread (and the tasks spawned from it) for the scope.
struct RecordingScope {
  explicit RecordingScope(tracing::Level min = tracing::Level::Trace) : recorder(std::make_shared<RecordingSubscriber>(min)) {}
  std::shared_ptr<RecordingSubscriber> recorder;
  tracing::ScopedSubscriber scoped{recorder};
};

}  // namespace orvix::platform::testing
