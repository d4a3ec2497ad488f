// The connected Google calendar account: the single row of `google_calendar_connection`, its
// access and refresh tokens kept in the secret store.
#pragma once

#include <optional>

#include "database/models/calendar_connection.h"
#include "database/pool.h"
#include "secrets/secret_store.h"

namespace brisel_core::database::repositories::calendar {

struct CalendarRepository {
  // The connection with its tokens, or nothing when no account was ever connected.
  static DbResult<std::optional<models::GoogleCalendarConnection>> get_connection(Pool& pool, secrets::SecretStore& secrets);
};

// The tokens of a connection row of `table`: the store's entries, else the old columns' values
// moved into the store (their columns then hold the empty text). Shared with the Microsoft row.
DbResult<void> fill_tokens(Pool& pool, secrets::SecretStore& secrets, std::string_view table, std::string& access_token,
                           std::string& refresh_token);

}  // namespace brisel_core::database::repositories::calendar
