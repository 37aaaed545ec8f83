#pragma once
// The per-call span `orvix_fs` (level DEBUG, target `orvixfs_napi::telemetry`, fields
// `orvix_instance_id` and `orvix_benchmark_client_span` = true). A body opens it only when its
// file system has a log callback registered at the body's start and DEBUG is enabled;
// otherwise the call costs one atomic read and runs with no span.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "orvixfs-napi/frame/outcome.h"
#include "platform/tracing.h"

namespace orvixfs_napi::telemetry {

inline constexpr std::string_view kTarget = "orvixfs_napi::telemetry";

// The span `orvix_fs` of the file system `instance_id`: what runs inside it reaches that file
// system's log callback.
[[nodiscard]] orvix::platform::tracing::Span orvix_fs_span(uint64_t instance_id);

// Wraps `body` so that it decides about the span when it starts and runs inside it.
[[nodiscard]] Body in_orvix_fs_span(Body body, uint64_t instance_id, const std::atomic<bool>& log_callback_registered);

}  // namespace orvixfs_napi::telemetry
