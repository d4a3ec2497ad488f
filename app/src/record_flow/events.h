// The payloads of the events that long work on a stored meeting sends to the pages, built in one
// place so that every producer sends the same keys. The meeting id goes out under "meeting_id" and
// "meetingId" alike, and the progress under both of its names; an absent value is null, never a
// missing key.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace app_lib::record_flow::events {

// "retranscription-progress": the stage word, 0 to 100 and a sentence for the user.
nlohmann::json retranscription_progress_payload(const std::string& meeting_id, const std::string& stage, std::uint32_t progress,
                                                const std::string& message);
// "retranscription-complete"; mode "full" or "rest". A duration that is not finite goes out as null.
nlohmann::json retranscription_complete_payload(const std::string& meeting_id, std::uint64_t segments_count,
                                                const std::optional<std::string>& language, double duration_seconds, const std::string& mode);
// "retranscription-error".
nlohmann::json retranscription_error_payload(const std::string& meeting_id, const std::string& error);
// {meeting_id, meetingId, warning, details}: a run that ended keeping the meeting as it was.
nlohmann::json retranscription_warning_payload(const std::string& meeting_id, const std::string& warning, const std::string& details);
// "send-complete"; the status code is null when no receiver answered.
nlohmann::json send_complete_payload(const std::string& meeting_id, const std::string& destination_id, bool ok,
                                     std::optional<std::int64_t> status_code);

}  // namespace app_lib::record_flow::events
