// The title and attendees of the calendar event during which a meeting was recorded, offered to
// the pages as suggestions for the meeting's people: what both providers' commands share.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "calendar/provider.h"
#include "calendar/seams.h"
#include "calendar/types.h"
#include "database/date_time.h"
#include "database/models/meeting.h"
#include "database/pool.h"
#include "secrets/secret_store.h"

namespace app_lib::calendar::suggestions {

// How far before the recording's start and after its end the events are asked for.
inline constexpr std::chrono::seconds kMatchTolerance{600};

struct CalendarAttendee {
  std::string name;  // the display name as given (even empty), else the address before its first "@"
  std::string email;
};

struct CalendarAttendeeSuggestions {
  std::string event_summary;
  std::vector<CalendarAttendee> attendees;  // the connected account left out
  std::optional<CalendarAttendee> self_attendee;
};

// {"name", "email"}; {"event_summary", "attendees", "self_attendee"} with null for no self.
void to_json(nlohmann::json& out, const CalendarAttendee& attendee);
void to_json(nlohmann::json& out, const CalendarAttendeeSuggestions& suggestions);

// The recording's start and end in UTC, from the meeting's RFC 3339 times; none when either is
// missing or unreadable.
std::optional<std::pair<brisel_core::database::DateTimeUtc, brisel_core::database::DateTimeUtc>> recording_times(
    const brisel_core::database::models::MeetingModel& meeting);

// The suggestions from `matched`: none when it is absent, or has neither other attendees nor the
// account's own entry.
std::optional<CalendarAttendeeSuggestions> from_event(const brisel_core::calendar::types::CalendarEvent* matched);

// The command: the suggestions of the event during which the meeting was recorded, as JSON; null
// whenever none can be made (no such meeting, no recording times, no connection, no event in the
// window, or an event without attendees).
std::expected<nlohmann::json, std::string> for_meeting(const provider::Provider& provider, brisel_core::database::Pool& pool,
                                                       brisel_core::secrets::SecretStore& secrets, const std::string& meeting_id,
                                                       const CalendarSeams& seams);

}  // namespace app_lib::calendar::suggestions
