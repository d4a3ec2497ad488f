/*
 * Reports the end of a write-up to the pages as one host event, a failure also as a diagnostics
 * note; without a host the event is dropped, the note still written.
 */
#include "outcome/env.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diag/diag.h"

namespace brisel_core::outcome {

void OutcomeEnv::emit_outcome_written(std::string_view meeting_id) const {
  if (host) host->emit("outcome-written", nlohmann::json{{"meetingId", meeting_id}});
}

void OutcomeEnv::emit_outcome_failed(std::string_view meeting_id, std::string_view error) const {
  diag::note("outcome", fmt::format("write-up failed: {}", error));
  if (host) host->emit("outcome-failed", nlohmann::json{{"meetingId", meeting_id}, {"error", error}});
}

}  // namespace brisel_core::outcome
