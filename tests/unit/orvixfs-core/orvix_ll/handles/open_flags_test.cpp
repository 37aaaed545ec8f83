/*
 * Checks, from a table of cases, that OpenFlags prints raw open bits as names joined by bars, with
 * leftover bits in hex after them.
 */
#include "orvixfs-core/orvix_ll/handles/open_flags.h"

#include <gtest/gtest.h>

namespace orvixfs_core::orvix_ll {
namespace {

TEST(OpenFlagsTest, DebugTexts) {
  struct Case {
    std::uint32_t bits;
    const char* text;
  };
  // For example 0x241 is 0x200 | 0x40 | 0x1, which prints as TRUNC, CREAT and WRONLY.
  const Case cases[] = {
      {0x241, "OpenFlags(WRONLY | TRUNC | CREAT)"},
      {0x101000, "OpenFlags(SYNC)"},  // SYNC consumes the DSYNC bit
      {0x1000, "OpenFlags(DSYNC)"},
      {0x4, "OpenFlags(0x4)"},
      {0, "OpenFlags()"},  // RDONLY has no bits
      {0x2 | 0x400 | 0x8000000, "OpenFlags(RDWR | APPEND | 0x8000000)"},
      {0xf0800, "OpenFlags(NONBLOCK | NOFOLLOW | CLOEXEC | DIRECTORY | NOATIME)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenFlags(c.bits).debug_form(), c.text) << std::hex << c.bits;
  }
}

}  // namespace
}  // namespace orvixfs_core::orvix_ll
