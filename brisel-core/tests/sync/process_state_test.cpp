// The process's own values: what a stretch of work left changed, put back; and the listener every
// test program runs, which fails the case that leaves one changed, by name, and puts it back.
#include "sync/process_state.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/own_cases.h"

namespace brisel_core::process_state {
namespace {

bool test_flag = false;
const bool kFlagEnrolled = enrol({
    .name = "this test's flag",
    .read = [] { return std::string(test_flag ? "on" : "off"); },
    .save = [] { return [was = test_flag] { test_flag = was; }; },
});

TEST(ProcessState, WhatChangedIsToldAndPutBack) {
  {
    Saved saved;
    EXPECT_TRUE(saved.changes().empty());
    test_flag = true;
    const auto changes = saved.changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].name, "this test's flag");
    EXPECT_EQ(changes[0].before, "off");
    EXPECT_EQ(changes[0].now, "on");
    saved.restore();
    EXPECT_FALSE(test_flag);
    EXPECT_TRUE(saved.changes().empty());
  }
  {
    Scope scope;
    test_flag = true;
  }
  EXPECT_FALSE(test_flag) << "a scope puts back what changed inside it";
}

// Written to leave the process changed; run only by the case below, in a child.
TEST(CaseListener, DISABLED_LeavesAFlagAndTheTimeZoneChanged) {
  test_flag = true;
  ::setenv("TZ", "Pacific/Chatham", 1);
}
TEST(CaseListener, DISABLED_FindsThemPutBack) {
  EXPECT_FALSE(test_flag);
  EXPECT_NE(std::getenv("TZ") ? std::string(std::getenv("TZ")) : "", "Pacific/Chatham");
}

TEST(CaseListener, TheCaseThatLeavesAValueChangedFailsByNameAndTheNextStartsAsBefore) {
  // Whichever result printer the flags choose, the failure is the case's before it is printed.
  for (const char* flags : {"", "--gtest_brief=1"}) {
    const auto run = test_support::run_own_cases(
        "CaseListener.DISABLED_LeavesAFlagAndTheTimeZoneChanged:CaseListener.DISABLED_FindsThemPutBack", flags);
    const std::string& out = run.output;
    EXPECT_EQ(run.status, 1) << flags << "\n" << out;
    EXPECT_NE(out.find("[  FAILED  ] CaseListener.DISABLED_LeavesAFlagAndTheTimeZoneChanged ("), std::string::npos) << flags << "\n" << out;
    EXPECT_NE(out.find("CaseListener.DISABLED_LeavesAFlagAndTheTimeZoneChanged left this test's flag changed: off before it, on after it"),
              std::string::npos)
        << flags << "\n" << out;
    EXPECT_NE(out.find("left the environment's TZ changed: "), std::string::npos) << flags << "\n" << out;
    EXPECT_NE(out.find("\"Pacific/Chatham\" after it (put back for the next case)"), std::string::npos) << flags << "\n" << out;
    EXPECT_NE(out.find("[==========] 2 tests from 1 test suite ran."), std::string::npos) << flags << "\n" << out;
    EXPECT_EQ(out.find("[  FAILED  ] CaseListener.DISABLED_FindsThemPutBack ("), std::string::npos) << flags << "\n" << out;
  }
}

}  // namespace
}  // namespace brisel_core::process_state
