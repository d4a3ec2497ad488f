#include "outcome/input_text.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace brisel_core::outcome {

std::string stamp(double seconds) {
  std::uint64_t whole = 0;
  if (seconds >= 18446744073709551616.0) {
    whole = std::numeric_limits<std::uint64_t>::max();
  } else if (seconds > 0) {  // false for NaN
    whole = static_cast<std::uint64_t>(std::floor(seconds));
  }
  return fmt::format("[{:02}:{:02}]", whole / 60, whole % 60);
}

}  // namespace brisel_core::outcome
