// The retry loops on scripted attempts: transient codes per RPC, the budget, the WARN events,
// cancellation between attempts and the shared budget of with_remaining_budget.
#include "orvix-dev/client/transport/retry/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "orvix-dev/client/errors/rest_error.h"
#include "orvix-dev/client/transport/call/rpc.h"
#include "tests/unit/orvix-dev/client_test_support.h"

namespace orvix_dev::client {
namespace {

using grpc::StatusCode;
using orvix::platform::testing::RecordingScope;
using testing::fast_retry;
using testing::kGrpcRetryMessage;

// An attempt that fails with the given codes in turn, then succeeds with 42.
struct Script {
  std::vector<StatusCode> failures;
  // Counts the calls made and doubles as the index of the next failure. The tests read it after
  // the loop, so the loop has to call this very object and not a copy.
  int attempts = 0;
  std::expected<int, GrpcStatus> operator()() {
    // The count before this call: with three failures listed, calls one to three see 0, 1 and 2
    // and fail, and the fourth sees 3, which is past the list, and succeeds.
    const auto n = static_cast<std::size_t>(attempts++);
    if (n < failures.size()) return std::unexpected(GrpcStatus::local(failures[n], "scripted"));
    return 42;
  }
};

TEST(RetryTransient, TransientFailuresAreRetriedWithOneWarnEventPerRetry) {
  RecordingScope rec;
  Script script{{StatusCode::UNAVAILABLE, StatusCode::UNAVAILABLE, StatusCode::UNAVAILABLE}};
  auto result = retry::retry_transient(fast_retry(), retry::kTransient, script);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_EQ(script.attempts, 4);
  auto events = rec.recorder->with_message(kGrpcRetryMessage);
  // Three events for four attempts: an event belongs to the retry that follows a failure, so the
  // successful attempt adds none.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) {
    EXPECT_EQ(event.level, testing::tracing::Level::Warn);
    EXPECT_EQ(event.target, "orvix_dev::client::retry");
    // The field holds the code's description, neither its number nor the "scripted" message of the
    // error.
    EXPECT_EQ(event.field("grpc_code"), "The service is currently unavailable");
    EXPECT_TRUE(event.field("retry_after").is_string());
  }
}

// Which code each RPC class retries: the default set (4, 13, 14) and the one of OpenRepo and
// UpdateChangeMetadata (4, 10, 13, 14). Every other code is attempted once.
TEST(RetryTransient, CodesRetriedPerRpc) {
  // One row per code with the expected answer for each of the two sets; the columns differ for
  // ABORTED alone.
  struct Case {
    StatusCode code;
    bool retried_by_default;
    bool retried_with_aborted;
  };
  const Case cases[] = {
      {StatusCode::CANCELLED, false, false},
      {StatusCode::UNKNOWN, false, false},
      {StatusCode::INVALID_ARGUMENT, false, false},
      {StatusCode::DEADLINE_EXCEEDED, true, true},
      {StatusCode::NOT_FOUND, false, false},
      {StatusCode::ALREADY_EXISTS, false, false},
      {StatusCode::PERMISSION_DENIED, false, false},
      {StatusCode::RESOURCE_EXHAUSTED, false, false},
      {StatusCode::FAILED_PRECONDITION, false, false},
      {StatusCode::ABORTED, false, true},
      {StatusCode::OUT_OF_RANGE, false, false},
      {StatusCode::UNIMPLEMENTED, false, false},
      {StatusCode::INTERNAL, true, true},
      {StatusCode::UNAVAILABLE, true, true},
      {StatusCode::DATA_LOSS, false, false},
      {StatusCode::UNAUTHENTICATED, false, false},
  };
  for (const auto& c : cases) {
    // The first RPC stands for the default set, the other two for the set with ABORTED, so a wrong
    // set on either of those shows up under its own name.
    for (const auto& [rpc, retried] :
         {std::pair{vcs::rpc::kGetChange, c.retried_by_default}, std::pair{vcs::rpc::kOpenRepo, c.retried_with_aborted},
          std::pair{vcs::rpc::kUpdateChangeMetadata, c.retried_with_aborted}}) {
      // A fresh script with a single failure for each pair: a retried code ends in 42 after two
      // attempts, any other returns its own error after one.
      Script script{{c.code}};
      auto result = retry::retry_transient(fast_retry(), rpc.transient, script);
      EXPECT_EQ(result.has_value(), retried) << rpc.name << " code " << static_cast<int>(c.code);
      EXPECT_EQ(script.attempts, retried ? 2 : 1) << rpc.name << " code " << static_cast<int>(c.code);
      if (!retried) {
        EXPECT_EQ(result.error().code, c.code);
      }
    }
  }
  // Bit n of the mask stands for status code n: 0x10 is bit 4, 0x2000 bit 13 and 0x4000 bit 14,
  // together 0x6010. ABORTED is code 10 and adds 0x400, which gives 0x6410.
  EXPECT_EQ(retry::kTransient.mask(), 0x6010u);
  EXPECT_EQ(retry::kTransientWithAborted.mask(), 0x6410u);
  // 17 is one past UNAUTHENTICATED (16), the highest code; a value outside the known codes must
  // count as not retried.
  EXPECT_FALSE(retry::kTransientWithAborted.contains(static_cast<StatusCode>(17)));
}

TEST(RetryTransient, SpentBudgetReturnsTheLastErrorWithoutAFinalEvent) {
  RecordingScope rec;
  int attempts = 0;
  auto result = retry::retry_transient(
      fast_retry(std::chrono::milliseconds(50)), retry::kTransient, [&]() -> std::expected<int, GrpcStatus> {
        ++attempts;
        // Each error carries its attempt's number, so the message check below tells the last error
        // from an earlier one.
        return std::unexpected(GrpcStatus::local(StatusCode::INTERNAL, "attempt " + std::to_string(attempts)));
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, StatusCode::INTERNAL);
  EXPECT_EQ(result.error().message, "attempt " + std::to_string(attempts));
  // How many attempts fit into 50 ms depends on the waits and the machine, so only a lower bound
  // is fixed and the event count is derived from the attempts.
  EXPECT_GT(attempts, 1);
  EXPECT_EQ(rec.recorder->with_message(kGrpcRetryMessage).size(), static_cast<std::size_t>(attempts - 1));
}

TEST(RetryTransient, ZeroBudgetAllowsOneAttempt) {
  Script script{{StatusCode::UNAVAILABLE}};
  RetryConfig config = fast_retry();
  // The budget limits retries only: the first attempt is made even when nothing is left to spend.
  config.max_elapsed_time = std::chrono::nanoseconds::zero();
  auto result = retry::retry_transient(config, retry::kTransient, script);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(script.attempts, 1);
}

TEST(RetryTransient, StopDuringTheWaitEndsTheLoopWithoutAnotherAttempt) {
  RetryConfig slow;
  // With waits of about an hour, the stop after 20 ms falls into the first one, and the ten-hour
  // budget cannot be what ends the loop.
  slow.initial_interval = std::chrono::hours(1);
  slow.max_interval = std::chrono::hours(1);
  slow.max_elapsed_time = std::chrono::hours(10);
  std::stop_source stop;
  Script script{{StatusCode::UNAVAILABLE, StatusCode::UNAVAILABLE}};
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  auto result = retry::retry_transient(slow, retry::kTransient, script, stop.get_token());
  EXPECT_FALSE(result.has_value());
  // The caller gets the error of the attempt already made, not CANCELLED.
  EXPECT_EQ(result.error().code, StatusCode::UNAVAILABLE);
  EXPECT_EQ(script.attempts, 1);
}

TEST(RetryConfigTest, DefaultsAndRemainingBudget) {
  const RetryConfig defaults;
  EXPECT_EQ(defaults.initial_interval, std::chrono::milliseconds(100));
  EXPECT_EQ(defaults.multiplier, 2.0);
  EXPECT_EQ(defaults.randomization_factor, 0.25);
  EXPECT_EQ(defaults.max_interval, std::chrono::seconds(10));
  EXPECT_EQ(defaults.max_elapsed_time, std::chrono::seconds(30));

  const auto now = std::chrono::steady_clock::now();
  // A start ten seconds ago leaves 30 - 10 = 20 s, less the moment passed since `now` was read;
  // hence a range instead of an exact value.
  const RetryConfig left = defaults.with_remaining_budget(now - std::chrono::seconds(10));
  EXPECT_LE(left.max_elapsed_time, std::chrono::seconds(20));
  EXPECT_GT(left.max_elapsed_time, std::chrono::seconds(19));
  EXPECT_EQ(left.initial_interval, defaults.initial_interval);
  // Five minutes exceed the whole budget: the rest is clamped to zero and does not turn negative.
  EXPECT_EQ(defaults.with_remaining_budget(now - std::chrono::minutes(5)).max_elapsed_time, std::chrono::nanoseconds::zero());
  // A start that lies in the future must not use up the budget.
  EXPECT_GT(defaults.with_remaining_budget(now + std::chrono::hours(1)).max_elapsed_time, std::chrono::seconds(29));
}

// The REST loop with the REST error's own rule: 503 is retried (one event carrying the error's
// debug form), 500 and 404 are not.
TEST(RetryTransientRest, RetriesByTheRestErrorRule) {
  RecordingScope rec;
  int attempts = 0;
  auto ok = retry::retry_transient_rest(fast_retry(), [&]() -> std::expected<int, RestError> {
    // The first call sees 0 and fails, the second sees 1 and returns 7.
    if (attempts++ == 0) return std::unexpected(RestError(RestError::ServerError{503, ""}));
    return 7;
  });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(attempts, 2);
  auto events = rec.recorder->with_message("retrying REST call after transient error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error"), RestError(RestError::ServerError{503, ""}).debug());

  // 500 is built as the same ServerError kind as the retried 503, so the status decides and not
  // the kind alone.
  for (const std::uint16_t status : {std::uint16_t{500}, std::uint16_t{404}}) {
    int tries = 0;
    auto failed = retry::retry_transient_rest(fast_retry(), [&]() -> std::expected<int, RestError> {
      ++tries;
      if (status >= 500) return std::unexpected(RestError(RestError::ServerError{status, "x"}));
      return std::unexpected(RestError(RestError::ClientError{status, "x"}));
    });
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(tries, 1) << status;
  }
}

}  // namespace
}  // namespace orvix_dev::client
