#pragma once
// TraceContextInjector: asks the process-wide text-map propagator for the trace-context headers
// of the current span; every REST request merges them in when it is built. The default
// propagator injects nothing.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvix_dev::client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Adds the current span's trace-context headers to the list it is given.
using TextMapPropagator = std::function<void(HeaderList&)>;

// Installs the process-wide propagator (null restores the no-op one). Thread-safe.
void set_text_map_propagator(std::shared_ptr<const TextMapPropagator> propagator);

struct TraceContextInjector {
  // The headers the propagator injects now, into a fresh list.
  [[nodiscard]] static HeaderList inject();
};

}  // namespace orvix_dev::client
