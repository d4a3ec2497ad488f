// The calendar sign-in, one flow for both providers: the OAuth 2.0 authorization-code grant with
// PKCE through the system browser and the loopback listener, the code exchange, the account's
// e-mail, the stored connection and the event that tells the pages. A `Provider` holds every
// difference between Google and Microsoft.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "calendar/callback_listener.h"
#include "calendar/endpoints.h"
#include "calendar/oauth.h"
#include "calendar/seams.h"
#include "database/pool.h"
#include "database/repositories/calendar.h"
#include "secrets/secret_store.h"
#include "shell/app_handle.h"

namespace app_lib::calendar::sign_in {

// The values of one connection attempt, released when it ends.
struct Attempt {
  brisel_core::calendar::oauth::PkcePair pkce;
  std::string csrf_state;
  std::string client_id{};
  std::uint16_t port = 0;
  std::string redirect_uri{};
};

struct Provider {
  std::string_view log_target;
  std::string_view busy;                // another attempt holds the lock
  const char* client_id_variable;       // read at each attempt
  std::string_view client_id_unset;     // warning
  std::string_view unavailable;         // answered when a credential is unset
  const callback_listener::ListenerTexts* listener;
  std::string (*redirect_uri)(std::uint16_t port);
  std::expected<std::string, std::string> (*authorization_url)(const brisel_core::calendar::endpoints::Endpoints&, std::string_view client_id,
                                                               std::string_view redirect_uri, std::string_view challenge,
                                                               std::string_view state);
  std::string_view browser_failure;  // "... sign-in: {}"
  // The code exchange, after the callback (Google reads its client secret here).
  std::expected<brisel_core::calendar::oauth::TokenResponse, std::string> (*exchange)(const Attempt&, const std::string& code,
                                                                                      const CalendarSeams&);
  std::string_view no_refresh_token;
  std::expected<std::string, std::string> (*fetch_email)(std::string_view access_token, const CalendarSeams&);
  brisel_core::database::DbResult<void> (*store)(brisel_core::database::Pool&, brisel_core::secrets::SecretStore&,
                                                 const brisel_core::database::repositories::calendar::NewConnection&);
  std::string_view event;        // sent with the e-mail
  std::string_view failure_log;  // "... connect flow failed: {}"
};

// One attempt; the caller holds the provider's attempt lock. The account e-mail or the error text.
std::expected<std::string, std::string> run_attempt(const Provider& provider, shell::AppHandle& app, brisel_core::database::Pool& pool,
                                                    brisel_core::secrets::SecretStore& secrets);

// The command: the busy text at once when `lock` is held; otherwise one attempt under it, its
// failure logged.
std::expected<std::string, std::string> connect(const Provider& provider, std::mutex& lock, shell::AppHandle& app,
                                                brisel_core::database::Pool& pool, brisel_core::secrets::SecretStore& secrets);

}  // namespace app_lib::calendar::sign_in
