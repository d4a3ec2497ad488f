// What the Google and Microsoft event lists share: the list request for one time window, and the
// reading of its answer into events. A provider gives only what differs: its request (address,
// query keys, headers, error texts) and how one of its event objects reads. Only the calendar
// modules include this (it brings nlohmann/json).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/endpoints.h"
#include "calendar/oauth.h"
#include "calendar/types.h"

namespace brisel_core::calendar::event_list {

// One provider's list request.
struct Request {
  std::string endpoints::Endpoints::*url;
  std::string_view start_key;  // the window's start and end: the query's first two keys
  std::string_view end_key;
  oauth::Form more_query;                                    // after the window
  std::vector<std::pair<std::string, std::string>> headers;  // after "Authorization"
  oauth::AccountLookupTexts texts;
};

// GETs the events from `window_start` to `window_end` (RFC 3339 in UTC, form-encoded) with
// `access_token` as bearer and a fresh client: the answer's body, or the request's error text.
std::expected<std::string, std::string> fetch(const Request& request, const endpoints::Endpoints& endpoints, std::string_view access_token,
                                              database::DateTimeUtc window_start, database::DateTimeUtc window_end,
                                              std::chrono::milliseconds timeout);

// What one event object gives: the event, nothing when it is dropped, or the fault that makes the
// whole body unreadable.
using EventRead = std::expected<std::optional<types::CalendarEvent>, std::string>;

// The events of one list body, an object whose array `list_key` (absent: none) holds the event
// objects, each read by `read_event`, in order, the dropped ones left out. An unreadable body
// gives `failure` ("Failed to parse ... response: ") followed by the fault, and no events.
std::expected<std::vector<types::CalendarEvent>, std::string> read(std::string_view body, std::string_view list_key, std::string_view failure,
                                                                   const std::function<EventRead(const nlohmann::json&)>& read_event);

// The event-time object `key` ("start", "end") of `event`: required, read as "struct RawEventTime".
std::expected<const nlohmann::json*, std::string> time_object(const nlohmann::json& event, std::string_view key);

// The "attendees" of `event` (absent: none), each read by `read_attendee`, in order.
std::expected<std::vector<types::EventAttendee>, std::string> attendees(
    const nlohmann::json& event, const std::function<std::expected<types::EventAttendee, std::string>(const nlohmann::json&)>& read_attendee);

// What a provider read of one event.
struct Fields {
  std::optional<std::string> id;
  std::optional<std::string> summary;
  std::optional<database::DateTimeUtc> start;  // none: absent or unreadable
  std::optional<database::DateTimeUtc> end;
  std::vector<types::EventAttendee> attendees;
  std::optional<std::string> calendar_link;
  std::optional<std::string> meeting_link;
  std::optional<std::string> location;
};

// The event of `fields`: dropped without a start or an end, an absent id or summary as the empty
// text, the location only when it shows something.
std::optional<types::CalendarEvent> event_of(Fields fields);

}  // namespace brisel_core::calendar::event_list
