/*
 * Lets a test look at the tracing events raised while a CaptureEvents object is alive. The object
 * installs a shared sink as the scoped subscriber; the sink copies each event under a mutex, and
 * queries work on a copy of that list, so events may arrive from other threads meanwhile.
 */
#pragma once
// Records the events of the installing thread and of tasks spawned from it.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tracing.h"

namespace orvixfs_core::ignore {

// Holds its own copies of the event's texts, so it can be read after the event is gone.
struct CapturedEvent {
  orvix::platform::tracing::Level level;
  std::string target;
  std::string message;
  orvix::platform::tracing::Fields fields;

  // The field's value as text (strings unquoted); empty when absent.
  [[nodiscard]] std::string field(std::string_view name) const {
    for (const auto& f : fields) {
      // Other values come out as JSON text, so the number 5 reads "5". An empty string field looks
      // the same as a missing one here; has_field tells them apart.
      if (f.name == name) return f.value.is_string() ? f.value.get<std::string>() : f.value.dump();
    }
    return {};
  }
  [[nodiscard]] bool has_field(std::string_view name) const {
    for (const auto& f : fields) {
      if (f.name == name) return true;
    }
    return false;
  }
};

class EventSink : public orvix::platform::tracing::Subscriber {
 public:
  void on_event(const orvix::platform::tracing::Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back({event.level, std::string(event.target), std::string(event.message), event.fields});
  }
  // Returns a copy, because a reference would be read after the lock is released.
  std::vector<CapturedEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

class CaptureEvents {
 public:
  CaptureEvents() : sink_(std::make_shared<EventSink>()), scoped_(sink_) {}

  // The whole message must be equal, not just a part of it; matches keep the order of arrival.
  [[nodiscard]] std::vector<CapturedEvent> with_message(std::string_view message) const {
    std::vector<CapturedEvent> out;
    for (auto& e : sink_->events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  [[nodiscard]] std::vector<CapturedEvent> all() const { return sink_->events(); }

 private:
  // Must stay declared before scoped_, which is built from it and, being destroyed first, ends the
  // subscription while this reference still holds the sink.
  std::shared_ptr<EventSink> sink_;
  orvix::platform::tracing::ScopedSubscriber scoped_;
};

}  // namespace orvixfs_core::ignore
