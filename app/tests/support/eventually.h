// The one way the tests wait for a condition: the core tests' `eventually`, under the app tests'
// namespace. The core's test helpers are on the app tests' include path under "core_support/".
#pragma once

#include "core_support/eventually.h"

namespace app_lib::test_support {

using brisel_core::test_support::eventually;

}  // namespace app_lib::test_support
