// The connected Microsoft calendar account: the single row of `microsoft_calendar_connection`,
// its access and refresh tokens kept in the secret store, written and deleted together with it.
#pragma once

#include <optional>
#include <string_view>

#include "database/models/calendar_connection.h"
#include "database/pool.h"
#include "database/repositories/calendar.h"
#include "secrets/secret_store.h"

namespace brisel_core::database::repositories::microsoft_calendar {

struct MicrosoftCalendarRepository {
  // The connection with its tokens; nothing when no account is connected or its tokens are missing.
  static DbResult<std::optional<models::MicrosoftCalendarConnection>> get_connection(Pool& pool, secrets::SecretStore& secrets);
  // Inserts row "1" or replaces all its fields, with both tokens.
  static DbResult<void> upsert_connection(Pool& pool, secrets::SecretStore& secrets, const calendar::NewConnection& connection);
  // Replaces the access token and its expiry; without row "1" nothing is written and it succeeds.
  static DbResult<void> update_access_token(Pool& pool, secrets::SecretStore& secrets, std::string_view access_token,
                                            DateTimeUtc token_expires_at);
  // Deletes row "1" and both tokens; no connection is no error.
  static DbResult<void> delete_connection(Pool& pool, secrets::SecretStore& secrets);
};

}  // namespace brisel_core::database::repositories::microsoft_calendar
