#include "orvix-dev/client/rest/benchmark_traceparent.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace orvix_dev::client {
namespace {
struct Slot {
  std::shared_mutex mutex;
  std::optional<std::string> value;
};
Slot& slot() {
  static Slot* s = new Slot;  // lives for the process, also through static destruction
  return *s;
}
}  // namespace

void set_benchmark_traceparent_override(std::optional<std::string> value) {
  if (value && value->empty()) value.reset();
  std::optional<std::string> old;
  {
    std::unique_lock lock(slot().mutex);
    old = std::exchange(slot().value, std::move(value));
  }
}

std::optional<std::string> benchmark_traceparent_override() {
  std::shared_lock lock(slot().mutex);
  return slot().value;
}

}  // namespace orvix_dev::client
