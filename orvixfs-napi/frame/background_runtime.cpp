#include "orvixfs-napi/frame/background_runtime.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/tasks/task_pool.h"

namespace orvixfs_napi {

std::expected<orvix::platform::TaskPool*, std::string> background_runtime() {
  static std::once_flag once;
  // Built once, kept for the life of the process (also through static destruction, while its
  // threads may still run).
  static std::expected<orvix::platform::TaskPool*, std::string>* outcome = nullptr;
  std::call_once(once, [] {
    try {
      orvix::platform::TaskPoolOptions options;
      options.name = kBackgroundThreadName;
      options.min_threads = std::max(1u, std::thread::hardware_concurrency());
      options.max_threads = std::max<size_t>(options.min_threads, 512);
      outcome = new std::expected<orvix::platform::TaskPool*, std::string>(new orvix::platform::TaskPool(options));
    } catch (const std::exception& e) {
      outcome = new std::expected<orvix::platform::TaskPool*, std::string>(std::unexpected(std::string(e.what())));
    }
  });
  return *outcome;
}

}  // namespace orvixfs_napi
