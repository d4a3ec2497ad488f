#include "calendar/suggestions.h"

#include <nlohmann/json.hpp>

namespace app_lib::calendar::suggestions {
namespace {

CalendarAttendee attendee_of(const brisel_core::calendar::types::EventAttendee& a) {
  if (a.name) return CalendarAttendee{*a.name, a.email};
  return CalendarAttendee{a.email.substr(0, a.email.find('@')), a.email};
}

}  // namespace

void to_json(nlohmann::json& out, const CalendarAttendee& attendee) { out = {{"name", attendee.name}, {"email", attendee.email}}; }

void to_json(nlohmann::json& out, const CalendarAttendeeSuggestions& s) {
  out = {{"event_summary", s.event_summary},
         {"attendees", s.attendees},
         {"self_attendee", s.self_attendee ? nlohmann::json(*s.self_attendee) : nlohmann::json(nullptr)}};
}

std::optional<std::pair<brisel_core::database::DateTimeUtc, brisel_core::database::DateTimeUtc>> recording_times(
    const brisel_core::database::models::MeetingModel& meeting) {
  if (!meeting.started_at || !meeting.ended_at) return std::nullopt;
  auto start = brisel_core::database::parse_rfc3339(*meeting.started_at);
  auto end = brisel_core::database::parse_rfc3339(*meeting.ended_at);
  if (!start || !end) return std::nullopt;
  return std::pair{*start, *end};
}

std::optional<CalendarAttendeeSuggestions> from_event(const brisel_core::calendar::types::CalendarEvent* matched) {
  if (!matched) return std::nullopt;
  CalendarAttendeeSuggestions out{.event_summary = matched->summary, .attendees = {}, .self_attendee = std::nullopt};
  for (const auto& a : matched->attendees) {
    if (!a.is_self) out.attendees.push_back(attendee_of(a));
    else if (!out.self_attendee) out.self_attendee = attendee_of(a);
  }
  if (out.attendees.empty() && !out.self_attendee) return std::nullopt;
  return out;
}

}  // namespace app_lib::calendar::suggestions
