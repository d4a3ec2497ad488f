// The Google calendar connection's commands: sign-in, status and disconnect, and the valid access
// token that every use of the connection starts from.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <vector>
#include <string>

#include "calendar/connections.h"
#include "calendar/seams.h"
#include "calendar/upcoming.h"
#include "database/models/calendar_connection.h"
#include "database/pool.h"
#include "ipc/command_table.h"
#include "secrets/secret_store.h"
#include "shell/app_handle.h"

namespace app_lib::calendar::commands {

using connections::CalendarConnectionStatus;

// One sign-in attempt (the caller holds the attempt lock): the account e-mail or the error text.
std::expected<std::string, std::string> connect_google_calendar_flow(shell::AppHandle& app, brisel_core::database::Pool& pool,
                                                                     brisel_core::secrets::SecretStore& secrets);

// Logs that BRISEL_GOOGLE_CLIENT_SECRET is unset and gives the text the pages show for it.
std::string missing_client_secret();

// The stored access token, refreshed first when it expires within 120 s.
std::expected<std::string, std::string> get_valid_access_token(brisel_core::database::Pool& pool, brisel_core::secrets::SecretStore& secrets,
                                                               brisel_core::database::models::GoogleCalendarConnection connection,
                                                               const CalendarSeams& seams = {});

using UpcomingCalendarEvent = upcoming::UpcomingCalendarEvent;

// The events of the next 14 days that have not ended, at most `limit` (3 when none), with source
// "google"; empty without a connection, and then nothing is asked of the provider. The reminder
// poller calls this with a limit of its own.
std::expected<std::vector<UpcomingCalendarEvent>, std::string> api_get_upcoming_calendar_events(
    brisel_core::database::Pool& pool, brisel_core::secrets::SecretStore& secrets, std::optional<std::size_t> limit,
    const CalendarSeams& seams = {});

// Whether this build can start a sign-in: its client id is set.
bool sign_in_available();

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::calendar::commands
