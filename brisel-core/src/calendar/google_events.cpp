// Google Calendar's events-list body read into calendar events.
#include "calendar/google_events.h"

#include <nlohmann/json.hpp>

#include "calendar/event_list.h"
#include "calendar/json_fields.h"

namespace brisel_core::calendar::google {

namespace {

using nlohmann::json;
using types::EventAttendee;
using Fault = std::unexpected<std::string>;

// "start" or "end": the instant of its "dateTime", or nothing when that is absent or not RFC 3339
// (an all-day event has only a date).
std::expected<std::optional<database::DateTimeUtc>, std::string> read_time(const json& event, std::string_view key) {
  // Two kinds of failure stay apart here: the outer expected carries a fault that ends the reading
  // of the whole body, the inner optional says that this one time is unusable. A missing "start"
  // object is of the first kind, a "start" without "dateTime" of the second.
  auto object = event_list::time_object(event, key);
  if (!object) return Fault(object.error());
  auto text = json_fields::text(**object, "dateTime", true);
  if (!text) return Fault(text.error());
  // An all-day event, whose "start" holds a "date" and no "dateTime", leaves here as a success
  // with nothing in it. event_of then drops that event and the rest of the list is still read.
  if (!*text) return std::optional<database::DateTimeUtc>{};
  // Text that is not RFC 3339 also comes back as an empty success, so one odd time costs one event
  // and not the body.
  return database::parse_rfc3339(**text);
}

// "email" must be there, "displayName" may be absent or null, and "self" counts as false when
// absent but may not be null. An entry without an e-mail is a fault, not a skipped attendee.
std::expected<EventAttendee, std::string> read_attendee(const json& item) {
  // Called for its checks alone: the item must be an object and give none of these keys twice. The
  // fields are then read from `item` itself, so this has to come first.
  auto object = json_fields::nested(item, "struct RawAttendee", {"email", "displayName", "self"});
  if (!object) return Fault(object.error());
  auto email = json_fields::required_text(item, "email");
  if (!email) return Fault(email.error());
  auto name = json_fields::text(item, "displayName", true);
  if (!name) return Fault(name.error());
  auto self = json_fields::flag(item, "self");
  if (!self) return Fault(self.error());
  return EventAttendee{std::move(*email), std::move(*name), *self};
}

// The uri of the first "video" entry point, when conference data is there; the caller falls back
// to "hangoutLink" when this gives nothing. A second "video" entry is never consulted.
std::expected<std::optional<std::string>, std::string> read_video_uri(const json& event) {
  auto data = json_fields::object(event, "conferenceData", true);
  if (!data) return Fault(data.error());
  // `!data` above asks whether the read failed, `!*data` whether the pointer it gave is null. An
  // absent or null "conferenceData" is the second case and means no video link, not a fault.
  if (!*data) return std::optional<std::string>{};
  auto checked = json_fields::nested(**data, "struct RawConferenceData", {"entryPoints"});
  if (!checked) return Fault(checked.error());
  auto entries = json_fields::array(**data, "entryPoints");
  if (!entries) return Fault(entries.error());
  std::optional<std::string> uri;
  bool found = false;
  // The pointer is null when "entryPoints" is absent; the loop is then skipped and the result is
  // an empty `uri`.
  if (*entries) {
    // Every entry is read, so a malformed one after the video entry still fails the body.
    for (const auto& entry : **entries) {
      auto object = json_fields::nested(entry, "struct RawEntryPoint", {"entryPointType", "uri"});
      if (!object) return Fault(object.error());
      auto type = json_fields::required_text(entry, "entryPointType");
      if (!type) return Fault(type.error());
      auto entry_uri = json_fields::text(entry, "uri", true);
      if (!entry_uri) return Fault(entry_uri.error());
      // `found` is kept apart from `uri` because the first video entry may have no uri. With a
      // video entry lacking one, followed by a video entry that has one, the first sets `found`
      // and leaves `uri` empty, the second is passed over, and the caller takes "hangoutLink".
      if (!found && *type == "video") {
        found = true;
        uri = std::move(*entry_uri);
      }
    }
  }
  return uri;
}

// One element of "items".
event_list::EventRead read_event(const json& item) {
  // Repeated keys are refused just for the names listed here, so a field newly read below belongs
  // in this list too.
  auto checked = json_fields::nested(item, "struct RawEvent",
                                     {"id", "summary", "start", "end", "attendees", "htmlLink", "hangoutLink", "conferenceData", "location"});
  if (!checked) return Fault(checked.error());
  // With `nullable` false, an absent id or summary passes and ends up as empty text, while an
  // explicit null fails the body. The links and the location below accept null as well.
  auto id = json_fields::text(item, "id", false);
  if (!id) return Fault(id.error());
  auto summary = json_fields::text(item, "summary", false);
  if (!summary) return Fault(summary.error());
  auto start = read_time(item, "start");
  if (!start) return Fault(start.error());
  auto end = read_time(item, "end");
  if (!end) return Fault(end.error());
  auto attendees = event_list::attendees(item, read_attendee);
  if (!attendees) return Fault(attendees.error());
  auto html_link = json_fields::text(item, "htmlLink", true);
  if (!html_link) return Fault(html_link.error());
  auto hangout_link = json_fields::text(item, "hangoutLink", true);
  if (!hangout_link) return Fault(hangout_link.error());
  auto video_uri = read_video_uri(item);
  if (!video_uri) return Fault(video_uri.error());
  auto location = json_fields::text(item, "location", true);
  if (!location) return Fault(location.error());
  // The meeting link is chosen by whether a video uri is present, not by what it contains;
  // "hangoutLink" counts when there is none. The designators have to keep the order in which
  // Fields declares its members.
  return event_list::event_of({.id = std::move(*id),
                               .summary = std::move(*summary),
                               .start = *start,
                               .end = *end,
                               .attendees = std::move(*attendees),
                               .calendar_link = std::move(*html_link),
                               .meeting_link = *video_uri ? std::move(*video_uri) : std::move(*hangout_link),
                               .location = std::move(*location)});
}

}  // namespace

// All or nothing: a fault from read_event on one item gives an error instead of the events read
// before it, whereas an item that merely yields nothing is left out.
std::expected<std::vector<types::CalendarEvent>, std::string> parse_events(std::string_view body) {
  return event_list::read(body, "items", "Failed to parse Google Calendar response: ", read_event);
}

std::expected<std::vector<types::CalendarEvent>, std::string> list_events_in_window(const endpoints::Endpoints& endpoints,
                                                                                   std::string_view access_token,
                                                                                   database::DateTimeUtc window_start,
                                                                                   database::DateTimeUtc window_end,
                                                                                   std::chrono::milliseconds timeout) {
  // The address is named by a pointer to member, so the same request works with whichever
  // Endpoints the caller passes. "orderBy=startTime" is accepted by Google only together with
  // "singleEvents=true", which also turns a recurring series into single occurrences with their
  // own start and end; the two must be changed together.
  const event_list::Request request{.url = &endpoints::Endpoints::google_events_url,
                                    .start_key = "timeMin",
                                    .end_key = "timeMax",
                                    .more_query = {{"singleEvents", "true"}, {"orderBy", "startTime"}},
                                    .headers = {},
                                    .texts = {.transport = "Failed to reach Google Calendar: {}",
                                              .status = "Google Calendar API returned status {}",
                                              .parse = "Failed to read Google Calendar response: {}"}};
  auto body = event_list::fetch(request, endpoints, access_token, window_start, window_end, timeout);
  // The error text is already complete, built from the templates above, and goes to the caller
  // unchanged.
  if (!body) return std::unexpected(body.error());
  return parse_events(*body);
}

// A plain forward, as in the Microsoft module, so both providers' events are matched by one rule.
const types::CalendarEvent* best_matching_event(std::span<const types::CalendarEvent> events, database::DateTimeUtc start,
                                                database::DateTimeUtc end) {
  return types::best_matching_event(events, start, end);
}

}  // namespace brisel_core::calendar::google
