// The upcoming events of a connected Google or Microsoft calendar as the pages and the reminder
// poller receive them: what both providers' commands share once the events are read.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/provider.h"
#include "calendar/seams.h"
#include "calendar/types.h"
#include "database/date_time.h"
#include "database/pool.h"
#include "secrets/secret_store.h"

namespace app_lib::calendar::upcoming {

// How far ahead the list looks, and how many events a caller without a limit gets.
inline constexpr std::chrono::seconds kLookAhead{1'209'600};
inline constexpr std::size_t kDefaultLimit = 3;

struct UpcomingCalendarEvent {
  std::string id;
  std::string source;  // "google" or "microsoft"
  std::string summary;
  brisel_core::database::DateTimeUtc start{};
  brisel_core::database::DateTimeUtc end{};
  std::optional<std::string> calendar_link;
  std::optional<std::string> meeting_link;
  std::optional<std::string> location;
  std::vector<std::string> attendees;  // labels, the connected account left out
};

// The nine keys in their order; absent values as null, times in UTC ending in "Z".
void to_json(nlohmann::ordered_json& out, const UpcomingCalendarEvent& event);
void to_json(nlohmann::json& out, const UpcomingCalendarEvent& event);

// The first `limit` events, in the given order, that end strictly after `now`, each with its
// attendees' labels: a name that holds something besides white space, as written, else the
// address; the connected account itself left out.
std::vector<UpcomingCalendarEvent> still_to_come(const std::vector<brisel_core::calendar::types::CalendarEvent>& events,
                                                 brisel_core::database::DateTimeUtc now, std::size_t limit, std::string_view source);

// The command: the events of the next 14 days that have not ended, at most `limit` (3 when none);
// empty without a connection, and then nothing is asked of the provider.
std::expected<std::vector<UpcomingCalendarEvent>, std::string> upcoming_events(const provider::Provider& provider,
                                                                               brisel_core::database::Pool& pool,
                                                                               brisel_core::secrets::SecretStore& secrets,
                                                                               std::optional<std::size_t> limit, const CalendarSeams& seams);

}  // namespace app_lib::calendar::upcoming
