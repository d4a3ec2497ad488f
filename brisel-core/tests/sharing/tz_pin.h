// The local time zone of a test: Central European time with its daylight-saving rule, given as a
// POSIX rule so that no zone data is needed. Dates in June show UTC+2, in January UTC+1. The zone
// is the process's: it is as before once the pin goes.
#pragma once

#include "support/environment_scope.h"

namespace brisel_core::sharing::test {

struct TimeZonePin {
  test_support::EnvironmentScope tz{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
};

}  // namespace brisel_core::sharing::test
