// Google Calendar's events: the events-list body read, and the window's events fetched.
#pragma once

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/endpoints.h"
#include "calendar/oauth.h"
#include "calendar/types.h"

namespace brisel_core::calendar::google {

// The events of one Google Calendar events-list body, in its order; events without a readable start
// or end are dropped. Only this body is read, never a
// further page. An unreadable body gives "Failed to parse Google Calendar response: ...".
std::expected<std::vector<types::CalendarEvent>, std::string> parse_events(std::string_view body);

// GETs the primary calendar's events of the window (single events by start time), first page only,
// and reads them: "Failed to reach Google Calendar: ...", "Google Calendar API returned status ...",
// "Failed to read Google Calendar response: ..." or the reader's error when it fails.
std::expected<std::vector<types::CalendarEvent>, std::string> list_events_in_window(
    const endpoints::Endpoints& endpoints, std::string_view access_token, database::DateTimeUtc window_start,
    database::DateTimeUtc window_end, std::chrono::milliseconds timeout = oauth::kRequestTimeout);

// See types::best_matching_event.
const types::CalendarEvent* best_matching_event(std::span<const types::CalendarEvent> events, database::DateTimeUtc start,
                                                database::DateTimeUtc end);

}  // namespace brisel_core::calendar::google
