#include "orvix-dev/client/rest/trace_context_injector.h"

#include <mutex>

namespace orvix_dev::client {

namespace {

std::mutex propagator_mutex;
std::shared_ptr<const TextMapPropagator> propagator;  // guarded by propagator_mutex

std::shared_ptr<const TextMapPropagator> current_propagator() {
  std::lock_guard lock(propagator_mutex);
  return propagator;
}

}  // namespace

void set_text_map_propagator(std::shared_ptr<const TextMapPropagator> p) {
  std::lock_guard lock(propagator_mutex);
  propagator = std::move(p);
}

HeaderList TraceContextInjector::inject() {
  HeaderList headers;
  if (auto p = current_propagator(); p && *p) (*p)(headers);
  return headers;
}

}  // namespace orvix_dev::client
