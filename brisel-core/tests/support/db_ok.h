// Unwrapping a database result in a test: a failure throws, which GoogleTest reports with the
// error's text.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "database/pool.h"

namespace brisel_core::test_support {

template <typename T>
T ok(database::DbResult<T> result) {
  if (!result) throw std::runtime_error(result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace brisel_core::test_support
