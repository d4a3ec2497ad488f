// The one way the tests wait for a condition: the core tests' `eventually`, under the app tests'
// namespace. (The app tests' include path finds this file first under the same name, so the
// core's is reached by its place in the tree.)
#pragma once

#include "../../../brisel-core/tests/support/eventually.h"

namespace app_lib::test_support {

using brisel_core::test_support::eventually;

}  // namespace app_lib::test_support
