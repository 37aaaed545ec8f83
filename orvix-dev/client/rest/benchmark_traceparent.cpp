/*
 * Keeps one optional text behind a reader-writer lock, so that writers replace it whole and
 * readers copy it out.
 */
#include "orvix-dev/client/rest/benchmark_traceparent.h"

#include <utility>

#include "platform/sync/plain_mutex.h"

namespace orvix_dev::client {
namespace {
struct Slot {
  orvix::platform::PlainSharedMutex mutex;
  std::optional<std::string> value ORVIX_GUARDED_BY(mutex);
};
Slot& slot() {
  static Slot* s = new Slot;  // lives for the process, also through static destruction
  return *s;
}
}  // namespace

void set_benchmark_traceparent_override(std::optional<std::string> value) {
  if (value && value->empty()) value.reset();
  // Declared outside the locked block, so the replaced text is freed only after the lock is
  // released.
  std::optional<std::string> old;
  Slot& s = slot();
  {
    orvix::platform::PlainWriteLock lock(s.mutex);
    old = std::exchange(s.value, std::move(value));
  }
}

std::optional<std::string> benchmark_traceparent_override() {
  Slot& s = slot();
  orvix::platform::PlainReadLock lock(s.mutex);
  return s.value;
}

}  // namespace orvix_dev::client
