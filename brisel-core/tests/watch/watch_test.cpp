/*
 * Pins how parse_flag reads a switch: a few exact lower-case words decide once the surrounding
 * space is trimmed, and other text leaves the caller's default.
 */
#include "watch/watch.h"

#include <gtest/gtest.h>

namespace {

using brisel_core::watch::parse_flag;

TEST(WatchFlags, ExactWordsAfterTrimmingElseTheDefault) {
  for (const char* on : {"1", "on", "true", "  true ", "\u00A0on\u2003", "\t1\n"}) {
    EXPECT_TRUE(parse_flag(on, false)) << on;
  }
  for (const char* off : {"0", "off", "false", " false "}) {
    EXPECT_FALSE(parse_flag(off, true)) << off;
  }
  // Both defaults are tried, since one alone could not tell a fallback from a fixed answer.
  for (const char* other : {"TRUE", "yes", "", "  ", "on!", "tru e"}) {
    EXPECT_TRUE(parse_flag(other, true)) << other;
    EXPECT_FALSE(parse_flag(other, false)) << other;
  }
  EXPECT_TRUE(parse_flag(std::nullopt, true));
  EXPECT_FALSE(parse_flag(std::nullopt, false));
}

}  // namespace
