// Microsoft Graph's calendar events: the calendar-view body read, and the window's events fetched.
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

namespace brisel_core::calendar::microsoft {

// The events of one Microsoft Graph calendar-view body, in its order; events without a readable start
// or end (and all-day or cancelled ones) are dropped. `account_email` (the
// connection's) marks the attendees that are the account, letter case aside. Only this body is read, never a
// further page. An unreadable body gives "Failed to parse Microsoft Calendar response: ...".
std::expected<std::vector<types::CalendarEvent>, std::string> parse_events(std::string_view body, std::string_view account_email);

// GETs the calendar view of the window in UTC, first page only, and reads it with `account_email`:
// "Failed to reach Microsoft Calendar: ...", "Microsoft Graph calendarView returned status ...",
// "Failed to read Microsoft Calendar response: ..." or the reader's error when it fails.
std::expected<std::vector<types::CalendarEvent>, std::string> list_events_in_window(
    const endpoints::Endpoints& endpoints, std::string_view access_token, database::DateTimeUtc window_start,
    database::DateTimeUtc window_end, std::string_view account_email, std::chrono::milliseconds timeout = oauth::kRequestTimeout);

// See types::best_matching_event.
const types::CalendarEvent* best_matching_event(std::span<const types::CalendarEvent> events, database::DateTimeUtc start,
                                                database::DateTimeUtc end);

}  // namespace brisel_core::calendar::microsoft
