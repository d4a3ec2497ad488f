/*
 * Turns a meeting's recording times into the title and attendees of one calendar event, as JSON.
 * for_meeting runs in a fixed order: meeting, times, connection, token, event list, best match. A
 * step with nothing to offer ends the call with null, while a failed load or request ends it with
 * an error text. from_event and the to_json functions then shape the chosen event for the caller.
 */
#include "calendar/suggestions.h"

#include <nlohmann/json.hpp>

#include "calendar/connections.h"
#include "database/repositories/meeting.h"

namespace app_lib::calendar::suggestions {
namespace {

CalendarAttendee attendee_of(const brisel_core::calendar::types::EventAttendee& a) {
  if (a.name) return CalendarAttendee{*a.name, a.email};
  // Without an "@" find gives npos and substr keeps the whole text, so the name then equals the
  // email.
  return CalendarAttendee{a.email.substr(0, a.email.find('@')), a.email};
}

}  // namespace

void to_json(nlohmann::json& out, const CalendarAttendee& attendee) { out = {{"name", attendee.name}, {"email", attendee.email}}; }

void to_json(nlohmann::json& out, const CalendarAttendeeSuggestions& s) {
  // The list of pairs becomes a JSON object because each pair starts with a string. Both arms of
  // the conditional are spelled as json so that they share one type.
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
    // Only the first entry marked as self is kept; a later one is dropped and does not slip into
    // attendees.
    if (!a.is_self) out.attendees.push_back(attendee_of(a));
    else if (!out.self_attendee) out.self_attendee = attendee_of(a);
  }
  if (out.attendees.empty() && !out.self_attendee) return std::nullopt;
  return out;
}

std::expected<nlohmann::json, std::string> for_meeting(const provider::Provider& provider, brisel_core::database::Pool& pool,
                                                       brisel_core::secrets::SecretStore& secrets, const std::string& meeting_id,
                                                       const CalendarSeams& seams) {
  auto meeting = brisel_core::database::repositories::meeting::MeetingsRepository::get_meeting_metadata(pool, meeting_id);
  if (!meeting) return std::unexpected("Failed to load meeting: " + meeting.error().display());
  if (!*meeting) return nlohmann::json(nullptr);
  const auto times = recording_times(**meeting);
  if (!times) return nlohmann::json(nullptr);
  const auto [start, end] = *times;
  auto connection = provider.load(pool, secrets);
  if (!connection) return std::unexpected(connections::load_failure(connection.error()));
  if (!*connection) return nlohmann::json(nullptr);
  // Copied first, because the connection is moved from in the next call and list_events still
  // needs the address.
  const std::string account_email = (*connection)->account_email;
  auto token = connections::valid_access_token(provider, pool, secrets, std::move(**connection), seams);
  if (!token) return std::unexpected(token.error());
  // A recording from 10:00 to 10:30 asks for 09:50 to 10:40, so an event slightly off the
  // recording is still seen. The match below uses the unwidened times.
  auto events = provider.list_events(seams.endpoints(), *token, start - kMatchTolerance, end + kMatchTolerance, account_email,
                                     seams.request_timeout);
  if (!events) return std::unexpected(events.error());
  auto found = from_event(provider.best_matching_event(*events, start, end));
  return found ? nlohmann::json(*found) : nlohmann::json(nullptr);
}

}  // namespace app_lib::calendar::suggestions
