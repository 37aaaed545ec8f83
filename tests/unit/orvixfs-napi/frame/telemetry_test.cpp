/*
 * Wraps a small body with in_orvix_fs_span and checks, through a recording subscriber, which span
 * the body's debug event lands in. While the flag is false the event sits at the root; once it is
 * true, the event sits in a span that carries the instance id and a marker field.
 */
#include "orvixfs-napi/frame/telemetry.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/tracing.h"
#include "tests/unit/platform/recording_subscriber.h"

namespace orvixfs_napi {
namespace {

namespace tracing = orvix::platform::tracing;
using orvix::platform::testing::RecordedEvent;
using orvix::platform::testing::RecordingSubscriber;

// Returns an error on purpose: getting "done" back shows that the wrapper passes the body's
// outcome through.
Outcome emit_one() {
  ORVIX_DEBUG("orvixfs_core::test", "inside the body");
  return std::unexpected(MethodError{"done", napi_generic_failure, std::nullopt});
}

TEST(OrvixFsSpan, OnlyWithARegisteredLogCallback) {
  auto recorder = std::make_shared<RecordingSubscriber>();
  tracing::ScopedSubscriber scope(recorder);
  std::atomic<bool> registered{false};

  auto without = telemetry::in_orvix_fs_span(&emit_one, 7, registered);
  EXPECT_EQ(without().error().message, "done");
  ASSERT_EQ(recorder->events().size(), 1u);
  EXPECT_EQ(recorder->events()[0].span(), "");

  // The flag is read when the body starts, not when it is made.
  auto with = telemetry::in_orvix_fs_span(&emit_one, 7, registered);
  registered = true;
  EXPECT_EQ(with().error().message, "done");
  ASSERT_EQ(recorder->events().size(), 2u);
  // The recorder still holds the first call's event at index 0.
  const RecordedEvent r = recorder->events()[1];
  EXPECT_EQ(r.span(), "orvix_fs");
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
