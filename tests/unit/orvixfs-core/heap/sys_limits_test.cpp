/*
 * Runs raise_open_file_limit_with over a table of limits, with two lambdas in place of the calls
 * that read and set the limit. Each row supplies what the read reports and the code the set
 * returns. The test then checks the limit that was asked for and the one event recorded, or that
 * neither happened.
 */
#include "orvixfs-core/heap/sys_limits.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "tests/unit/orvixfs-core/core_fixture.h"

namespace orvixfs_core::heap {
namespace {

using orvix_ll::testing::RecordingSubscriber;

struct Case {
  const char* what;
  int get_error;
  rlim_t soft, hard;
  int set_error;
  std::optional<rlim_t> expected_soft;  // what was set; none when nothing was
  const char* message;                  // the one event, or nullptr for none
};

TEST(OpenFileLimitTest, RaisesTheSoftLimitUpToTheCeiling) {
  // The soft limit goes up to the smaller of the hard limit and 1048576: a hard limit of 4096
  // gives 4096, one of 4000000 gives 1048576. A soft limit already that high leads to no set call
  // and no event.
  const Case cases[] = {
      {"raised to the hard limit", 0, 1024, 4096, 0, 4096, "raised open-file descriptor limit"},
      {"an unlimited hard limit gives the ceiling", 0, 1024, RLIM_INFINITY, 0, 1048576, "raised open-file descriptor limit"},
      {"a high hard limit is capped", 0, 1024, 4000000, 0, 1048576, "raised open-file descriptor limit"},
      {"already at the ceiling", 0, 1048576, RLIM_INFINITY, 0, std::nullopt, nullptr},
      {"already unlimited", 0, RLIM_INFINITY, RLIM_INFINITY, 0, std::nullopt, nullptr},
      {"may not raise", 0, 1024, 4096, EPERM, 4096, "could not raise open-file limit; raise it with `ulimit -n`"},
      {"cannot read", EINVAL, 0, 0, 0, std::nullopt, "could not read open-file limit"},
  };
  for (const auto& c : cases) {
    auto capture = std::make_shared<RecordingSubscriber>();
    // Built anew for each row, so the events counted below come from that row alone.
    orvix::platform::tracing::ScopedSubscriber scoped(capture);
    std::optional<rlimit> set;
    raise_open_file_limit_with(RlimitCalls{
        [&](rlimit& out) {
          out.rlim_cur = c.soft;
          out.rlim_max = c.hard;
          return c.get_error;
        },
        [&](const rlimit& in) {
          // Recorded even when the call is made to fail, which is why the EPERM row still expects
          // 4096.
          set = in;
          return c.set_error;
        },
    });
    EXPECT_EQ(set.has_value(), c.expected_soft.has_value()) << c.what;
    if (set && c.expected_soft) {
      EXPECT_EQ(set->rlim_cur, *c.expected_soft) << c.what;
      EXPECT_EQ(set->rlim_max, c.hard) << c.what << ": the hard limit is unchanged";
    }
    const auto events = capture->events();
    if (c.message == nullptr) {
      EXPECT_TRUE(events.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].message, c.message) << c.what;
    EXPECT_EQ(events[0].target, "orvixfs_core::sys_limits");
    // A successful raise logs the old soft limit and then the new one; a failure logs the error
    // alone.
    if (c.set_error == 0 && c.get_error == 0) {
      ASSERT_EQ(events[0].fields.size(), 2u);
      EXPECT_EQ(events[0].fields[0].name, "from");
      EXPECT_EQ(events[0].fields[0].value, std::uint64_t{c.soft});
      EXPECT_EQ(events[0].fields[1].value, std::uint64_t{*c.expected_soft});
    } else {
      ASSERT_EQ(events[0].fields.size(), 1u);
      EXPECT_EQ(events[0].fields[0].name, "error");
      const int code = c.get_error != 0 ? c.get_error : c.set_error;
      EXPECT_EQ(events[0].fields[0].value, errors::OsError{code}.display()) << c.what;
    }
  }
}

}  // namespace
}  // namespace orvixfs_core::heap
