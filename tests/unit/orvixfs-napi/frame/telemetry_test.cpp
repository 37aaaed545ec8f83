#include "orvixfs-napi/frame/telemetry.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/tracing.h"

namespace orvixfs_napi {
namespace {

namespace tracing = orvix::platform::tracing;

struct Recorded {
  std::string span_name;  // empty: the event lay in no span
  tracing::Fields span_fields;
  std::string span_target;
};

class Recorder : public tracing::Subscriber {
 public:
  void on_event(const tracing::Event& event) override {
    Recorded r;
    if (event.parent) {
      r.span_name = event.parent->name;
      r.span_fields = event.parent->fields;
      r.span_target = event.parent->target;
    }
    events.push_back(std::move(r));
  }
  std::vector<Recorded> events;
};

Outcome emit_one() {
  ORVIX_DEBUG("orvixfs_core::test", "inside the body");
  return std::unexpected(MethodError{"done", napi_generic_failure, std::nullopt});
}

TEST(OrvixFsSpan, OnlyWithARegisteredLogCallback) {
  auto recorder = std::make_shared<Recorder>();
  tracing::ScopedSubscriber scope(recorder);
  std::atomic<bool> registered{false};

  auto without = telemetry::in_orvix_fs_span(&emit_one, 7, registered);
  EXPECT_EQ(without().error().message, "done");
  ASSERT_EQ(recorder->events.size(), 1u);
  EXPECT_EQ(recorder->events[0].span_name, "");

  // The flag is read when the body starts, not when it is made.
  auto with = telemetry::in_orvix_fs_span(&emit_one, 7, registered);
  registered = true;
  EXPECT_EQ(with().error().message, "done");
  ASSERT_EQ(recorder->events.size(), 2u);
  const Recorded& r = recorder->events[1];
  EXPECT_EQ(r.span_name, "orvix_fs");
  EXPECT_EQ(r.span_target, "orvixfs_napi::telemetry");
  ASSERT_EQ(r.span_fields.size(), 2u);
  EXPECT_EQ(r.span_fields[0].name, "orvix_instance_id");
  EXPECT_TRUE(r.span_fields[0].value.is_number_unsigned());
  EXPECT_EQ(r.span_fields[0].value.get<uint64_t>(), 7u);
  EXPECT_EQ(r.span_fields[1].name, "orvix_benchmark_client_span");
  EXPECT_EQ(r.span_fields[1].value, true);
}

}  // namespace
}  // namespace orvixfs_napi
