// Everything in which the Google and the Microsoft calendar connections differ, as one record:
// the credentials, the sign-in, the stored connection, the token refresh, the disconnect and the
// event list. The sign-in, connection, upcoming-events and suggestion steps are written once
// over it; the two command modules each fill one record and declare their commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/callback_listener.h"
#include "calendar/endpoints.h"
#include "calendar/oauth.h"
#include "calendar/seams.h"
#include "calendar/types.h"
#include "database/pool.h"
#include "database/repositories/calendar.h"
#include "secrets/secret_store.h"

namespace app_lib::calendar::provider {

// A stored connection as the shared steps read it, whichever provider's row it came from.
struct StoredConnection {
  std::string account_email;
  std::string access_token;
  std::string refresh_token;
  brisel_core::database::DateTimeUtc token_expires_at{};
  brisel_core::database::DateTimeUtc connected_at{};
};

// `row` (a provider's connection row) with `email`, its account e-mail field.
template <typename Row>
StoredConnection stored(Row row, std::string Row::*email) {
  return StoredConnection{std::move(row.*email), std::move(row.access_token), std::move(row.refresh_token), row.token_expires_at,
                          row.connected_at};
}

// The stored connection through `get`, the provider's repository read.
template <typename Row, brisel_core::database::DbResult<std::optional<Row>> (*get)(brisel_core::database::Pool&, brisel_core::secrets::SecretStore&),
          std::string Row::*email>
brisel_core::database::DbResult<std::optional<StoredConnection>> load(brisel_core::database::Pool& pool,
                                                                      brisel_core::secrets::SecretStore& secrets) {
  auto row = get(pool, secrets);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<StoredConnection>{};
  return stored(std::move(**row), email);
}

// The values of one connection attempt, released when it ends.
struct Attempt {
  brisel_core::calendar::oauth::PkcePair pkce;
  std::string csrf_state;
  std::string client_id{};
  std::uint16_t port = 0;
  std::string redirect_uri{};
};

using Events = std::expected<std::vector<brisel_core::calendar::types::CalendarEvent>, std::string>;
using Token = std::expected<brisel_core::calendar::oauth::TokenResponse, std::string>;

struct Provider {
  std::string_view log_target;
  std::string_view source;  // "google" or "microsoft": the upcoming events' source

  // The credentials, read from the environment at each use.
  const char* client_id_variable;
  std::string_view client_id_unset;  // warning
  std::string_view unavailable;      // answered when a credential is unset

  // The sign-in.
  std::string_view busy;  // another attempt holds the lock
  const callback_listener::ListenerTexts* listener;
  std::string (*redirect_uri)(std::uint16_t port);
  std::expected<std::string, std::string> (*authorization_url)(const brisel_core::calendar::endpoints::Endpoints&, std::string_view client_id,
                                                               std::string_view redirect_uri, std::string_view challenge,
                                                               std::string_view state);
  std::string_view browser_failure;  // "... sign-in: {}"
  // The code exchange, after the callback (Google reads its client secret here).
  Token (*exchange)(const Attempt&, const std::string& code, const CalendarSeams&);
  std::string_view no_refresh_token;
  std::expected<std::string, std::string> (*fetch_email)(std::string_view access_token, const CalendarSeams&);
  std::string_view event;        // sent with the e-mail
  std::string_view failure_log;  // "... connect flow failed: {}"

  // The stored connection: its row and its two tokens.
  brisel_core::database::DbResult<std::optional<StoredConnection>> (*load)(brisel_core::database::Pool&, brisel_core::secrets::SecretStore&);
  brisel_core::database::DbResult<void> (*store)(brisel_core::database::Pool&, brisel_core::secrets::SecretStore&,
                                                 const brisel_core::database::repositories::calendar::NewConnection&);
  brisel_core::database::DbResult<void> (*update)(brisel_core::database::Pool&, brisel_core::secrets::SecretStore&,
                                                  std::string_view access_token, brisel_core::database::DateTimeUtc expires_at);
  brisel_core::database::DbResult<void> (*remove)(brisel_core::database::Pool&, brisel_core::secrets::SecretStore&);

  // The refresh grant (Google reads its client secret here).
  Token (*refresh)(const std::string& client_id, const std::string& refresh_token, const CalendarSeams&);
  // The revocation of the stored access token at disconnect; null where the provider has none,
  // and then the disconnect does not load the connection either.
  std::expected<void, std::string> (*revoke)(std::string_view token, const CalendarSeams&);
  std::string_view revoke_failure;  // warning, "...: {}"

  // The events of one window; `account_email` (the connection's) marks the account's own entries
  // where the provider does not.
  Events (*list_events)(const brisel_core::calendar::endpoints::Endpoints&, std::string_view access_token,
                        brisel_core::database::DateTimeUtc window_start, brisel_core::database::DateTimeUtc window_end,
                        std::string_view account_email, std::chrono::milliseconds timeout);
  const brisel_core::calendar::types::CalendarEvent* (*best_matching_event)(std::span<const brisel_core::calendar::types::CalendarEvent>,
                                                                             brisel_core::database::DateTimeUtc start,
                                                                             brisel_core::database::DateTimeUtc end);
};

// The client id from the environment; when it is unset, the warning logged and the provider's
// unavailable text.
std::expected<std::string, std::string> client_id(const Provider& provider);
// Whether this build can start the provider's sign-in at all: without its client id it can only
// answer `unavailable`.
bool sign_in_available(const Provider& provider);

}  // namespace app_lib::calendar::provider
