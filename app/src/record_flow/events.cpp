/*
 * Turns plain arguments into the JSON objects that go out with events. The functions share no
 * state, send nothing and do not check their arguments; delivery is up to the caller. Optional
 * values are written as explicit nulls.
 */
#include "record_flow/events.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace app_lib::record_flow::events {

// nlohmann::json keeps object keys in ascending byte order, the order the pages have always seen
// ("meetingId" before "meeting_id").

nlohmann::json retranscription_progress_payload(const std::string& meeting_id, const std::string& stage, std::uint32_t progress,
                                                const std::string& message) {
  // Both progress keys come from the same argument and must stay equal. The number is not clamped,
  // so keeping it within 0 to 100 is the caller's part.
  return nlohmann::json{{"meeting_id", meeting_id}, {"meetingId", meeting_id}, {"stage", stage},
                        {"progress_percentage", progress}, {"progressPercentage", progress}, {"message", message}};
}

nlohmann::json retranscription_complete_payload(const std::string& meeting_id, std::uint64_t segments_count,
                                                const std::optional<std::string>& language, double duration_seconds, const std::string& mode) {
  // NaN and infinity have no JSON form. Replacing them here makes the value itself null, also for
  // code that inspects the object before it is written as text; 12.5 stays a number.
  return nlohmann::json{{"meeting_id", meeting_id},
                        {"meetingId", meeting_id},
                        {"segments_count", segments_count},
                        {"duration_seconds", std::isfinite(duration_seconds) ? nlohmann::json(duration_seconds) : nlohmann::json(nullptr)},
                        {"language", language ? nlohmann::json(*language) : nlohmann::json(nullptr)},
                        {"mode", mode}};
}

nlohmann::json retranscription_error_payload(const std::string& meeting_id, const std::string& error) {
  // Each inner pair starts with a string, which is what makes nlohmann::json build an object from
  // the list and not an array.
  return nlohmann::json{{"meeting_id", meeting_id}, {"meetingId", meeting_id}, {"error", error}};
}

nlohmann::json retranscription_warning_payload(const std::string& meeting_id, const std::string& warning, const std::string& details) {
  return nlohmann::json{{"meeting_id", meeting_id}, {"meetingId", meeting_id}, {"warning", warning}, {"details", details}};
}

nlohmann::json send_complete_payload(const std::string& meeting_id, const std::string& destination_id, bool ok,
                                     std::optional<std::int64_t> status_code) {
  // This payload uses the camel-case keys alone.
  return nlohmann::json{{"meetingId", meeting_id},
                        {"destinationId", destination_id},
                        {"ok", ok},
                        {"statusCode", status_code ? nlohmann::json(*status_code) : nlohmann::json(nullptr)}};
}

}  // namespace app_lib::record_flow::events
