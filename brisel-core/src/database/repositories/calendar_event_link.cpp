/*
 * Turns untrimmed event ids, provider names and attendee names into a link that keeps the limits
 * below, and moves that link to and from a meeting's row. Input goes through parse and then
 * with_attendees. Loading sends the stored columns through the same two steps, so a row that
 * breaks the rules cannot yield a link that does. Storing does no checks and writes the link as it
 * is given.
 */
#include "database/repositories/calendar_event_link.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <set>

#include "database/models/json_reader.h"
#include "database/models/json_writer.h"
#include "text/unicode.h"

namespace brisel_core::database::repositories::recording_extras {
namespace {

constexpr std::size_t kMaxIdBytes = 1'024;
constexpr std::size_t kMaxAttendees = 20;
// Counted in characters, while the limit for the id is in bytes.
constexpr std::size_t kMaxNameChars = 120;
// What an erasure writes in place of a removed person's name.
constexpr std::string_view kRemovedMarker = "[removed]";

// Used only to compare names, never for what is stored: "ANNA" and "Anna" both become "anna". If
// ICU reports an error the text comes back unchanged, so such names match only when spelled alike.
std::string lower(std::string_view s) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

// An empty list gives [], not an empty text.
std::string names_json(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back(',');
    models::json::write_string(out, names[i]);
  }
  out.push_back(']');
  return out;
}

// The stored attendee list; anything but a JSON array of strings reads as none.
std::vector<std::string> stored_names(const std::optional<std::string>& text) {
  std::vector<std::string> names;
  if (!text) return names;
  auto parsed = models::json::parse_strict(*text);
  if (!parsed || !parsed->is_array()) return names;
  for (const auto& element : *parsed) {
    // One element of another type discards the whole list, including the names already read:
    // ["Ann", 5] gives no names.
    if (!element.is_string()) return {};
    names.push_back(element.get<std::string>());
  }
  return names;
}

}  // namespace

std::optional<CalendarEventLink> CalendarEventLink::parse(std::string_view event_id, std::string_view source) {
  const std::string_view id = text::trim_unicode_space(event_id);
  std::string provider = text::ascii_lower(text::trim_unicode_space(source));
  // Measured after trimming, so surrounding spaces do not count towards the 1,024 bytes.
  if (id.empty() || id.size() > kMaxIdBytes) return std::nullopt;
  if (provider != "apple" && provider != "google" && provider != "microsoft") return std::nullopt;
  return CalendarEventLink{std::string(id), std::move(provider), {}};
}

CalendarEventLink CalendarEventLink::with_attendees(const std::vector<std::string>& names) const {
  // Starts from an empty list: the attendees this link already has are replaced, not added to.
  CalendarEventLink link{id, source, {}};
  std::set<std::string> taken;
  for (const auto& raw : names) {
    if (link.attendees.size() == kMaxAttendees) break;
    // The first trim keeps leading spaces from using up the 120 characters; the second is needed
    // because the cut may end on a space. A name whose 120th character is a space ends up with 119
    // or fewer.
    const std::string_view name = text::trim_unicode_space(text::first_chars(text::trim_unicode_space(raw), kMaxNameChars));
    if (name.empty()) continue;
    // Compared after the cut, so two long names that share their first 120 characters count as
    // one. The first spelling wins: "Ann", "ANN", "Bo" gives "Ann", "Bo".
    if (!taken.insert(lower(name)).second) continue;
    link.attendees.emplace_back(name);
  }
  return link;
}

DbResult<std::optional<CalendarEventLink>> CalendarEventLink::load(Pool& pool, std::string_view meeting_id) {
  struct Stored {
    std::optional<std::string> id, source, attendees;
  };
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto stored = (*conn)->fetch_optional<Stored>("SELECT calendar_event_id, calendar_source, calendar_attendees FROM meetings WHERE id = ?", {meeting_id},
                                                [](const Row& r) -> DbResult<Stored> {
                                                  Stored s;
                                                  for (auto [column, field] : {std::pair{"calendar_event_id", &s.id}, std::pair{"calendar_source", &s.source},
                                                                               std::pair{"calendar_attendees", &s.attendees}}) {
                                                    auto value = r.optional_text(column);
                                                    if (!value) return std::unexpected(value.error());
                                                    *field = std::move(*value);
                                                  }
                                                  return s;
                                                });
  if (!stored) return std::unexpected(stored.error());
  // All three columns may be NULL; a link needs both the id and the provider, while missing
  // attendees only give an empty list.
  if (!*stored || !(*stored)->id || !(*stored)->source) return std::optional<CalendarEventLink>{};
  auto link = parse(*(*stored)->id, *(*stored)->source);
  if (!link) return std::optional<CalendarEventLink>{};
  std::vector<std::string> names = stored_names((*stored)->attendees);
  // Looks for the marker anywhere in the name, so "Ann [removed]" goes too. This comes before
  // with_attendees so that the marker is never offered as a name or takes one of the 20 places.
  std::erase_if(names, [](const std::string& name) { return name.find(kRemovedMarker) != std::string::npos; });
  return link->with_attendees(names);
}

DbResult<void> CalendarEventLink::store(Pool& pool, std::string_view meeting_id, const CalendarEventLink& link) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  const Value attendees = link.attendees.empty() ? Value(Null{}) : Value(names_json(link.attendees));
  // Replaces all three columns together, so no attendees of an earlier event stay beside a new id.
  // A meeting id without a row changes nothing and still succeeds.
  auto done = (*conn)->execute("UPDATE meetings SET calendar_event_id = ?, calendar_source = ?, calendar_attendees = ? WHERE id = ?",
                               {link.id, link.source, attendees, meeting_id});
  if (!done) return std::unexpected(done.error());
  return {};
}

void CalendarEventLink::write_json(std::string& out) const {
  // The attendees are already JSON text, hence raw: as text they would become one quoted string.
  // An empty list is written as [] here, although the row holds NULL for it.
  models::json::ObjectWriter(out).text("id", id).text("source", source).raw("attendees", names_json(attendees)).close();
}

}  // namespace brisel_core::database::repositories::recording_extras
