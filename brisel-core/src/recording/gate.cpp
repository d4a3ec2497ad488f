/*
 * Turns a hold's state and figures into JSON text, and a cap in seconds into the count of samples
 * that the gate compares its held total with.
 */
#include "recording/gate.h"

#include "database/models/json_writer.h"

namespace brisel_core::recording::gate {

std::string_view hold_state_text(HoldState state) {
  switch (state) {
    case HoldState::Held: return "held";
    case HoldState::Released: return "released";
    case HoldState::Discarded: return "discarded";
    case HoldState::Overflowed: return "overflowed";
  }
  return "held";
}

std::string HoldStatus::to_json() const {
  std::string out;
  database::models::json::ObjectWriter(out)
      .boolean("held", held)
      .text("state", hold_state_text(state))
      .real("bufferedSeconds", buffered_seconds)
      .real("capSeconds", cap_seconds)
      .close();
  return out;
}

std::uint64_t cap_samples_for(double cap_seconds, std::uint64_t sample_rate) {
  // The negated comparison also catches NaN, which fails every ordering test and has no defined
  // conversion to an integer.
  if (!(cap_seconds > 0.0)) return 0;
  const double product = cap_seconds * static_cast<double>(sample_rate);
  // 2^64 as a double; anything at or past it is kept at the largest count.
  constexpr double kLimit = 18446744073709551616.0;
  if (!(product < kLimit)) return std::numeric_limits<std::uint64_t>::max();
  // 0.00015 s at 16000 samples a second is 2.4 samples, kept as 2.
  return static_cast<std::uint64_t>(std::trunc(product));
}

}  // namespace brisel_core::recording::gate
