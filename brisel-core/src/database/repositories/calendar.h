// The connected Google calendar account: the single row of `google_calendar_connection`, its
// access and refresh tokens kept in the secret store. Row and tokens are written, replaced and
// deleted together: a failed write leaves the earlier connection whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "database/models/calendar_connection.h"
#include "database/pool.h"
#include "secrets/secret_store.h"

namespace brisel_core::database::repositories::calendar {

// What a sign-in stores, for either provider.
struct NewConnection {
  std::string account_email;
  std::string access_token;
  std::string refresh_token;
  DateTimeUtc token_expires_at{};
  std::string scope;
  DateTimeUtc connected_at{};
};

struct CalendarRepository {
  // The connection with its tokens; nothing when no account is connected, or when the row's
  // tokens are missing from the store (a connection without them cannot be used).
  static DbResult<std::optional<models::GoogleCalendarConnection>> get_connection(Pool& pool, secrets::SecretStore& secrets);
  // Inserts row "1" or replaces all its fields, with both tokens.
  static DbResult<void> upsert_connection(Pool& pool, secrets::SecretStore& secrets, const NewConnection& connection);
  // Replaces the access token and its expiry; without row "1" nothing is written and it succeeds.
  static DbResult<void> update_access_token(Pool& pool, secrets::SecretStore& secrets, std::string_view access_token,
                                            DateTimeUtc token_expires_at);
  // Deletes row "1" and both tokens; no connection is no error.
  static DbResult<void> delete_connection(Pool& pool, secrets::SecretStore& secrets);
};

// The same operations over the row of `table`, whose e-mail column is `email_column`. Shared with
// the Microsoft connection.
namespace rows {
// The tokens of the connection row of `table`: the store's entries, else the old columns' values
// moved into the store (their columns then hold the empty text). False when either is missing.
DbResult<bool> fill_tokens(Pool& pool, secrets::SecretStore& secrets, std::string_view table, std::string& access_token,
                           std::string& refresh_token);
DbResult<void> upsert(Pool& pool, secrets::SecretStore& secrets, std::string_view table, std::string_view email_column,
                      const NewConnection& connection);
DbResult<void> update_access_token(Pool& pool, secrets::SecretStore& secrets, std::string_view table, std::string_view access_token,
                                   DateTimeUtc token_expires_at);
DbResult<void> remove(Pool& pool, secrets::SecretStore& secrets, std::string_view table);
}  // namespace rows

}  // namespace brisel_core::database::repositories::calendar
