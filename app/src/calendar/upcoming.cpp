/*
 * Fetches what a connected calendar holds for the coming days and reduces it to the fields the
 * callers use. upcoming_events loads the connection, obtains a token, asks the provider for the
 * window starting now, and hands the answer to still_to_come, which drops ended events, applies
 * the limit and turns attendees into labels. Both to_json overloads go through one template, so
 * the two JSON types get the same keys and values.
 */
#include "calendar/upcoming.h"

#include <nlohmann/json.hpp>

#include "calendar/connections.h"
#include "text/unicode.h"

namespace app_lib::calendar::upcoming {
namespace {

// Json is a parameter because both arms must have the type of the document being written.
template <typename Json>
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <typename Json>
void write(Json& out, const UpcomingCalendarEvent& e) {
  namespace db = brisel_core::database;
  // ordered_json keeps keys in the order they are assigned, so the order of these lines is the
  // order in the output; plain json sorts the keys by name.
  out = Json::object();
  out["id"] = e.id;
  out["source"] = e.source;
  out["summary"] = e.summary;
  out["start"] = db::to_json_text(e.start);
  out["end"] = db::to_json_text(e.end);
  out["calendar_link"] = optional_text<Json>(e.calendar_link);
  out["meeting_link"] = optional_text<Json>(e.meeting_link);
  out["location"] = optional_text<Json>(e.location);
  out["attendees"] = e.attendees;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const UpcomingCalendarEvent& event) { write(out, event); }
void to_json(nlohmann::json& out, const UpcomingCalendarEvent& event) { write(out, event); }

std::vector<UpcomingCalendarEvent> still_to_come(const std::vector<brisel_core::calendar::types::CalendarEvent>& events,
                                                 brisel_core::database::DateTimeUtc now, std::size_t limit, std::string_view source) {
  std::vector<UpcomingCalendarEvent> out;
  for (const auto& event : events) {
    // Only kept events count: with a limit of 3 and a first event that is over, up to three of
    // those after it are returned. A limit of 0 gives an empty list.
    if (out.size() >= limit) break;
    // An event under way stays; one that ends exactly now is over.
    if (event.end <= now) continue;
    UpcomingCalendarEvent item{.id = event.id,
                               .source = std::string(source),
                               .summary = event.summary,
                               .start = event.start,
                               .end = event.end,
                               .calendar_link = event.calendar_link,
                               .meeting_link = event.meeting_link,
                               .location = event.location,
                               .attendees = {}};
    for (const auto& attendee : event.attendees) {
      if (attendee.is_self) continue;
      // Trimming serves the test alone. A name of two spaces gives the address, while " Ann " is
      // kept with its spaces.
      const bool named = attendee.name && !brisel_core::text::trim_unicode_space(*attendee.name).empty();
      item.attendees.push_back(named ? *attendee.name : attendee.email);
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::expected<std::vector<UpcomingCalendarEvent>, std::string> upcoming_events(const provider::Provider& provider,
                                                                               brisel_core::database::Pool& pool,
                                                                               brisel_core::secrets::SecretStore& secrets,
                                                                               std::optional<std::size_t> limit, const CalendarSeams& seams) {
  auto connection = provider.load(pool, secrets);
  if (!connection) return std::unexpected(connections::load_failure(connection.error()));
  if (!*connection) return std::vector<UpcomingCalendarEvent>{};
  // Must be copied before the connection is moved away below.
  const std::string account_email = (*connection)->account_email;
  auto token = connections::valid_access_token(provider, pool, secrets, std::move(**connection), seams);
  if (!token) return std::unexpected(token.error());
  // One reading serves both the requested window and the test for ended events, so the two cannot
  // disagree.
  const auto now = connections::wall_now(seams);
  auto events = provider.list_events(seams.endpoints(), *token, now, now + kLookAhead, account_email, seams.request_timeout);
  if (!events) return std::unexpected(events.error());
  return still_to_come(*events, now, limit.value_or(kDefaultLimit), provider.source);
}

}  // namespace app_lib::calendar::upcoming
