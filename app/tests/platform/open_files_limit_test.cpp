/*
 * Lowers this process's soft limit on open files, has it raised to the hard limit, and checks the
 * reported values against what the system reads back.
 */
#include "platform/open_files_limit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace {

TEST(OpenFilesLimit, TheSoftLimitRisesToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  const rlim_t hard = limit.rlim_max;
  // A known start below the hard limit, so `before` must be 256 and the raise is visible.
  limit.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  auto raised = app_lib::platform::raise_open_files_limit();
  ASSERT_TRUE(raised) << raised.error();
  EXPECT_EQ(raised->before, 256u);
  EXPECT_EQ(raised->now, hard);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);

  // At the hard limit already: nothing changes.
  raised = app_lib::platform::raise_open_files_limit();
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->before, hard);
  EXPECT_EQ(raised->now, hard);
}

}  // namespace
