/*
 * Carries out the steps common to both providers' event lists. `fetch` builds the window query and
 * returns the raw body, and `read` walks the list in that body, calling the provider's reader for
 * each element. That reader can use `time_object` and `attendees` for the nested parts and finish
 * with `event_of`, which decides whether the event is kept.
 */
#include "calendar/event_list.h"

#include "calendar/json_fields.h"

namespace brisel_core::calendar::event_list {

std::expected<std::string, std::string> fetch(const Request& request, const endpoints::Endpoints& endpoints, std::string_view access_token,
                                              database::DateTimeUtc window_start, database::DateTimeUtc window_end,
                                              std::chrono::milliseconds timeout) {
  oauth::Form query{{std::string(request.start_key), database::to_db_text(window_start)},
                    {std::string(request.end_key), database::to_db_text(window_end)}};
  query.insert(query.end(), request.more_query.begin(), request.more_query.end());
  // `.*` binds tighter than `+`, so the member pointer first picks the provider's address and the
  // query is then appended. That address must not carry a query of its own, as "?" is added here.
  auto body = oauth::get_with_bearer(endpoints.*request.url + "?" + oauth::form_encode(query), access_token, request.headers, request.texts,
                                     timeout);
  if (!body) return std::unexpected(body.error());
  return std::move(body->body);
}

std::expected<std::vector<types::CalendarEvent>, std::string> read(std::string_view body, std::string_view list_key, std::string_view failure,
                                                                   const std::function<EventRead(const nlohmann::json&)>& read_event) {
  auto fail = [failure](const std::string& cause) { return std::unexpected(std::string(failure) + cause); };
  auto object = json_fields::record(body, "struct EventsListResponse", {list_key});
  if (!object) return fail(object.error());
  auto items = json_fields::array(*object, list_key);
  if (!items) return fail(items.error());
  std::vector<types::CalendarEvent> events;
  // A body without the list is a valid, empty answer and not a fault.
  if (!*items) return events;
  for (const auto& item : **items) {
    auto event = read_event(item);
    // The two layers differ: an error discards the events gathered so far and fails the body,
    // while an empty optional only leaves this event out.
    if (!event) return fail(event.error());
    if (*event) events.push_back(std::move(**event));
  }
  return events;
}

std::expected<const nlohmann::json*, std::string> time_object(const nlohmann::json& event, std::string_view key) {
  auto object = json_fields::object(event, key, false);
  if (!object) return std::unexpected(object.error());
  // The key was asked for as required, so the pointer is used without a null test.
  return json_fields::nested(**object, "struct RawEventTime", {"dateTime"});
}

std::expected<std::vector<types::EventAttendee>, std::string> attendees(
    const nlohmann::json& event, const std::function<std::expected<types::EventAttendee, std::string>(const nlohmann::json&)>& read_attendee) {
  std::vector<types::EventAttendee> out;
  auto list = json_fields::array(event, "attendees");
  if (!list) return std::unexpected(list.error());
  if (!*list) return out;
  for (const auto& item : **list) {
    auto attendee = read_attendee(item);
    // One unreadable attendee fails the whole list, and no shortened list is returned.
    if (!attendee) return std::unexpected(attendee.error());
    out.push_back(std::move(*attendee));
  }
  return out;
}

std::optional<types::CalendarEvent> event_of(Fields fields) {
  // Both ends are needed, since a kept event stores plain instants and has no way to say that one
  // is unknown.
  if (!fields.start || !fields.end) return std::nullopt;
  return types::CalendarEvent{.id = fields.id.value_or(""),
                              .summary = fields.summary.value_or(""),
                              .start = *fields.start,
                              .end = *fields.end,
                              .attendees = std::move(fields.attendees),
                              .calendar_link = std::move(fields.calendar_link),
                              .meeting_link = std::move(fields.meeting_link),
                              .location = types::visible_location(std::move(fields.location))};
}

}  // namespace brisel_core::calendar::event_list
