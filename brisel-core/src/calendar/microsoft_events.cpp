// Microsoft Graph's calendar-view body read into calendar events.
#include "calendar/microsoft_events.h"

#include <nlohmann/json.hpp>

#include "calendar/event_list.h"
#include "calendar/json_fields.h"
#include "database/zoneless_time.h"
#include "text/unicode.h"

namespace brisel_core::calendar::microsoft {

namespace {

using nlohmann::json;
using types::EventAttendee;
using Fault = std::unexpected<std::string>;

// "start" or "end": the instant of its "dateTime", which the calendar view writes in UTC without a
// zone; nothing when the text is not of that form.
std::expected<std::optional<database::DateTimeUtc>, std::string> read_time(const json& event, std::string_view key) {
  auto object = event_list::time_object(event, key);
  if (!object) return Fault(object.error());
  // Stricter than the Google reader: a time object without "dateTime" is a fault that fails the
  // body, since all-day events carry one here too.
  auto text = json_fields::required_text(**object, "dateTime");
  if (!text) return Fault(text.error());
  // The text names no zone, so 09:00 is taken as 09:00 UTC. This relies on the "Prefer" header
  // sent by list_events_in_window: with another zone requested there, times would be off by that
  // zone's offset and no fault would show it.
  return database::parse_utc_without_zone(*text);
}

// The text member `key` of the object-or-null member `outer` ("location"."displayName").
std::expected<std::optional<std::string>, std::string> inner_text(const json& event, std::string_view outer, std::string_view record,
                                                                  std::string_view key) {
  // Nothing comes back in two cases, both successes: the outer member is absent or null, or it is
  // an object whose `key` is absent or null. An outer member of another kind, such as a plain
  // string for "location", is a fault.
  auto object = json_fields::object(event, outer, true);
  if (!object) return Fault(object.error());
  if (!*object) return std::optional<std::string>{};
  // `record` is the name the object is read under, and the one key read below is also the one
  // checked for repeats.
  auto checked = json_fields::nested(**object, record, {key});
  if (!checked) return Fault(checked.error());
  return json_fields::text(**object, key, true);
}

// `account_lower` must already be lower-cased, since just the attendee's side is converted here;
// parse_events does that once for the whole body.
std::expected<EventAttendee, std::string> read_attendee(const json& item, std::string_view account_lower) {
  auto object = json_fields::nested(item, "struct RawAttendee", {"emailAddress"});
  if (!object) return Fault(object.error());
  // Unlike the outer members read through inner_text, "emailAddress" may be neither absent nor
  // null. The name and the address both sit inside it, so without it there is no attendee to
  // build.
  auto address = json_fields::object(item, "emailAddress", false);
  if (!address) return Fault(address.error());
  auto checked = json_fields::nested(**address, "struct RawEmailAddress", {"name", "address"});
  if (!checked) return Fault(checked.error());
  auto name = json_fields::text(**address, "name", true);
  if (!name) return Fault(name.error());
  auto email = json_fields::required_text(**address, "address");
  if (!email) return Fault(email.error());
  // No trimming or other normalisation: only letter case is set aside.
  const bool is_self = text::to_lower(*email) == account_lower;
  // `is_self` has to be worked out before this line, because the move leaves `email` without a
  // dependable value. An address that differs from the account's in capitals matches; one with a
  // leading space does not.
  return EventAttendee{std::move(*email), std::move(*name), is_self};
}

// One element of "value".
event_list::EventRead read_event(const json& item, std::string_view account_lower) {
  auto checked = json_fields::nested(
      item, "struct RawEvent",
      {"id", "subject", "start", "end", "attendees", "webLink", "onlineMeeting", "isAllDay", "isCancelled", "location"});
  if (!checked) return Fault(checked.error());
  auto id = json_fields::text(item, "id", false);
  if (!id) return Fault(id.error());
  auto subject = json_fields::text(item, "subject", false);
  if (!subject) return Fault(subject.error());
  auto start = read_time(item, "start");
  if (!start) return Fault(start.error());
  auto end = read_time(item, "end");
  if (!end) return Fault(end.error());
  // The lambda copies the view, not the characters. They belong to the string in parse_events,
  // which outlives this call.
  auto attendees = event_list::attendees(item, [account_lower](const json& attendee) { return read_attendee(attendee, account_lower); });
  if (!attendees) return Fault(attendees.error());
  auto web_link = json_fields::text(item, "webLink", true);
  if (!web_link) return Fault(web_link.error());
  auto join_url = inner_text(item, "onlineMeeting", "struct RawOnlineMeeting", "joinUrl");
  if (!join_url) return Fault(join_url.error());
  // Both flags are false when absent, so an event that says nothing about them is kept; null is a
  // fault.
  auto all_day = json_fields::flag(item, "isAllDay");
  if (!all_day) return Fault(all_day.error());
  auto cancelled = json_fields::flag(item, "isCancelled");
  if (!cancelled) return Fault(cancelled.error());
  auto location = inner_text(item, "location", "struct RawLocation", "displayName");
  if (!location) return Fault(location.error());

  // Tested after all the reads, so a malformed field in a cancelled event still fails the body.
  // The all-day flag is needed because such an event has readable times, midnight to midnight, and
  // would otherwise pass event_of as a meeting of 24 hours or more.
  if (*all_day || *cancelled) return std::optional<types::CalendarEvent>{};
  // The join address is the one source of the meeting link; there is no second field to fall back
  // to as with Google. An event whose start or end could not be read is dropped in this call.
  return event_list::event_of({.id = std::move(*id),
                               .summary = std::move(*subject),
                               .start = *start,
                               .end = *end,
                               .attendees = std::move(*attendees),
                               .calendar_link = std::move(*web_link),
                               .meeting_link = std::move(*join_url),
                               .location = std::move(*location)});
}

}  // namespace

std::expected<std::vector<types::CalendarEvent>, std::string> parse_events(std::string_view body, std::string_view account_email) {
  // Lower-cased once here rather than for each attendee. The string must live until the read below
  // returns, as the readers hold views of it.
  const std::string account_lower = text::to_lower(account_email);
  // Capturing by reference is enough because the events are returned finished, in a vector that
  // keeps no hold on the lambda.
  return event_list::read(body, "value", "Failed to parse Microsoft Calendar response: ",
                          [&account_lower](const json& item) { return read_event(item, account_lower); });
}

std::expected<std::vector<types::CalendarEvent>, std::string> list_events_in_window(const endpoints::Endpoints& endpoints,
                                                                                   std::string_view access_token,
                                                                                   database::DateTimeUtc window_start,
                                                                                   database::DateTimeUtc window_end,
                                                                                   std::string_view account_email,
                                                                                   std::chrono::milliseconds timeout) {
  // No extra query keys are needed: Graph's calendar view itself returns the single occurrences of
  // a recurring series within the window, which Google has to be asked for.
  const event_list::Request request{.url = &endpoints::Endpoints::microsoft_calendar_view_url,
                                    .start_key = "startDateTime",
                                    .end_key = "endDateTime",
                                    .more_query = {},
                                    // The event reader takes the times as UTC, which this header asks the service for.
                                    .headers = {{"Prefer", "outlook.timezone=\"UTC\""}},
                                    .texts = {.transport = "Failed to reach Microsoft Calendar: {}",
                                              .status = "Microsoft Graph calendarView returned status {}",
                                              .parse = "Failed to read Microsoft Calendar response: {}"}};
  auto body = event_list::fetch(request, endpoints, access_token, window_start, window_end, timeout);
  if (!body) return std::unexpected(body.error());
  // `account_email` plays no part in the request; it serves to mark which attendee is the
  // account's own user.
  return parse_events(*body, account_email);
}

// Takes the events as parse_events left them, so all-day and cancelled ones are already gone
// before the matching.
const types::CalendarEvent* best_matching_event(std::span<const types::CalendarEvent> events, database::DateTimeUtc start,
                                                database::DateTimeUtc end) {
  return types::best_matching_event(events, start, end);
}

}  // namespace brisel_core::calendar::microsoft
