/*
 * Holds one mutex-guarded propagator for the process; installing swaps the shared pointer, and
 * each injection works on its own copy.
 */
#include "orvix-dev/client/rest/trace_context_injector.h"

#include "platform/sync/plain_mutex.h"

namespace orvix_dev::client {

namespace {

orvix::platform::PlainMutex propagator_mutex;
std::shared_ptr<const TextMapPropagator> propagator ORVIX_GUARDED_BY(propagator_mutex);

std::shared_ptr<const TextMapPropagator> current_propagator() {
  orvix::platform::PlainLock lock(propagator_mutex);
  return propagator;
}

}  // namespace

void set_text_map_propagator(std::shared_ptr<const TextMapPropagator> p) {
  orvix::platform::PlainLock lock(propagator_mutex);
  propagator = std::move(p);
}

HeaderList TraceContextInjector::inject() {
  HeaderList headers;
  // Runs after the lock is released; the copy keeps a replaced propagator alive, and `*p` skips an
  // empty function, which would throw.
  if (auto p = current_propagator(); p && *p) (*p)(headers);
  return headers;
}

}  // namespace orvix_dev::client
