// The Microsoft calendar connection's commands: sign-in, status and disconnect, and the valid
// access token that every use of the connection starts from.
#pragma once

#include <expected>
#include <string>

#include "calendar/connections.h"
#include "calendar/seams.h"
#include "database/models/calendar_connection.h"
#include "database/pool.h"
#include "ipc/command_table.h"
#include "secrets/secret_store.h"
#include "shell/app_handle.h"

namespace app_lib::calendar::microsoft_commands {

using connections::CalendarConnectionStatus;

// One sign-in attempt (the caller holds the attempt lock): the account e-mail or the error text.
std::expected<std::string, std::string> connect_microsoft_calendar_flow(shell::AppHandle& app, brisel_core::database::Pool& pool,
                                                                     brisel_core::secrets::SecretStore& secrets);

// The stored access token, refreshed first when it expires within 120 s.
std::expected<std::string, std::string> get_valid_access_token(brisel_core::database::Pool& pool, brisel_core::secrets::SecretStore& secrets,
                                                               brisel_core::database::models::MicrosoftCalendarConnection connection,
                                                               const CalendarSeams& seams = {});

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::calendar::microsoft_commands
