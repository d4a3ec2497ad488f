// The local time zone of a test: Central European time with its daylight-saving rule, given as a
// POSIX rule so that no zone data is needed. Dates in June show UTC+2, in January UTC+1.
#pragma once

#include <cstdlib>
#include <ctime>

namespace brisel_core::sharing::test {

inline void pin_time_zone() {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
}

}  // namespace brisel_core::sharing::test
