/*
 * Runs a method body inside a span that carries its file system's instance ID, which is how log
 * events are routed later.
 */
#include "orvixfs-napi/frame/telemetry.h"

#include "platform/tracing.h"

namespace orvixfs_napi::telemetry {

namespace tracing = orvix::platform::tracing;

tracing::Span orvix_fs_span(uint64_t instance_id) {
  return ORVIX_SPAN(tracing::Level::Debug, kTarget, "orvix_fs", {"orvix_instance_id", instance_id},
                    {"orvix_benchmark_client_span", true});
}

Body in_orvix_fs_span(Body body, uint64_t instance_id, const std::atomic<bool>& log_callback_registered) {
  // The flag is held by reference, so it must outlive the returned body.
  return [body = std::move(body), instance_id, &log_callback_registered]() mutable -> Outcome {
    tracing::Span span;
    if (log_callback_registered.load(std::memory_order_acquire)) {
      span = orvix_fs_span(instance_id);
    }
    if (span.is_none()) return body();
    // The guard must live until the body has returned.
    auto entered = span.enter();
    return body();
  };
}

}  // namespace orvixfs_napi::telemetry
