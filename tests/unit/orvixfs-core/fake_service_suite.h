#pragma once
// The core suites' name for the shared fake-service suite fixture.

#include "tests/support/fake_service_suite.h"

namespace orvixfs_core::testing {

using orvix::testing::FakeServiceSuite;

}  // namespace orvixfs_core::testing
