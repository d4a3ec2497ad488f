// The connected Microsoft calendar account: the single row of `microsoft_calendar_connection`,
// its access and refresh tokens kept in the secret store.
#pragma once

#include <optional>

#include "database/models/calendar_connection.h"
#include "database/pool.h"
#include "secrets/secret_store.h"

namespace brisel_core::database::repositories::microsoft_calendar {

struct MicrosoftCalendarRepository {
  // The connection with its tokens, or nothing when no account was ever connected.
  static DbResult<std::optional<models::MicrosoftCalendarConnection>> get_connection(Pool& pool, secrets::SecretStore& secrets);
};

}  // namespace brisel_core::database::repositories::microsoft_calendar
