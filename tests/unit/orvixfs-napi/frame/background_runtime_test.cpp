/*
 * Eight threads race to call background_runtime(); each must get the same pool, and a closure run
 * on that pool must see the expected worker thread name.
 */
#include "orvixfs-napi/frame/background_runtime.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/tasks/task_pool.h"
#include "platform/tasks/this_task.h"

namespace orvixfs_napi {
namespace {

TEST(BackgroundRuntime, BuiltOnceSharedByConcurrentFirstCallersNamedWorkers) {
  std::vector<orvix::platform::TaskPool*> seen(8, nullptr);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < seen.size(); ++i) {
    callers.emplace_back([&seen, i] {
      auto runtime = background_runtime();
      ASSERT_TRUE(runtime.has_value());
      seen[i] = *runtime;
    });
  }
  // ASSERT_TRUE returns only from the lambda, so a caller that failed leaves null in its slot.
  for (auto& t : callers) t.join();
  for (auto* pool : seen) EXPECT_EQ(pool, seen[0]);
  auto name = seen[0]->block_on([] { return std::string(orvix::platform::this_task::thread_name()); });
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "orvix-napi-background");
}

}  // namespace
}  // namespace orvixfs_napi
