/*
 * Runs a calendar sign-in from the lock to the stored connection. `connect` tries the lock and
 * calls `run_attempt`, which fills one `Attempt` in order: PKCE pair and state, then the client
 * id, then port and redirect address in `through_browser`. The code that comes back is exchanged
 * for tokens, and the e-mail is read with the new access token. A failed step returns early, so
 * the connection is stored only after the earlier ones have succeeded.
 */
#include "calendar/sign_in.h"

#include <nlohmann/json.hpp>

#include "api/links.h"
#include "calendar/connections.h"
#include "log/log.h"

namespace app_lib::calendar::sign_in {
namespace {

namespace log = brisel_core::log;
namespace oauth = brisel_core::calendar::oauth;
using Result = std::expected<std::string, std::string>;

std::string with_cause(std::string_view text, std::string_view cause) { return oauth::with_cause(text, cause); }

// Steps that need the listener: it is stopped when the attempt gives up before waiting.
Result through_browser(const Provider& provider, const CalendarSeams& seams, Attempt& attempt) {
  // The listener must start first: its port goes into the redirect address, which goes into the
  // authorization address. Both get the same state value, which ties the callback to this attempt.
  auto spawned = callback_listener::spawn(*provider.listener, attempt.csrf_state);
  if (!spawned) return std::unexpected("Failed to start local OAuth listener: " + spawned.error());
  attempt.port = spawned->port;
  attempt.redirect_uri = provider.redirect_uri(attempt.port);
  auto address = provider.authorization_url(seams.endpoints(), attempt.client_id, attempt.redirect_uri, attempt.pkce.challenge,
                                            attempt.csrf_state);
  if (!address) {
    spawned->task->abort();
    return std::unexpected(address.error());
  }
  if (auto opened = api::links::open_external_url(*address); !opened) {
    spawned->task->abort();
    return std::unexpected(with_cause(provider.browser_failure, opened.error()));
  }
  return callback_listener::wait(*provider.listener, *spawned->receiver, *spawned->task, seams.clock_or_system());
}

}  // namespace

Result run_attempt(const Provider& provider, shell::AppHandle& app, brisel_core::database::Pool& pool,
                   brisel_core::secrets::SecretStore& secrets) {
  const auto seams = CalendarSeams::of(app);
  Attempt attempt{.pkce = oauth::generate_pkce_pair(), .csrf_state = oauth::generate_csrf_state()};
  // Read before the listener and the browser start, so an unset client id ends the attempt without
  // opening a page.
  auto client_id = calendar::provider::client_id(provider);
  if (!client_id) return client_id;
  attempt.client_id = std::move(*client_id);

  auto code = through_browser(provider, seams, attempt);
  if (!code) return code;
  auto token = provider.exchange(attempt, *code, seams);
  if (!token) return std::unexpected(token.error());
  // Without a refresh token the connection would stop working within the hour.
  if (!token->refresh_token) return std::unexpected(std::string(provider.no_refresh_token));
  auto email = provider.fetch_email(token->access_token, seams);
  if (!email) return email;

  // An expiry that cannot be worked out ends the attempt here, before anything is stored.
  auto expires_at = oauth::expiry_after(connections::wall_now(seams), token->expires_in);
  if (!expires_at) return std::unexpected(expires_at.error());
  const brisel_core::database::repositories::calendar::NewConnection connection{
      .account_email = *email,
      .access_token = token->access_token,
      .refresh_token = *token->refresh_token,
      .token_expires_at = *expires_at,
      .scope = token->scope,
      .connected_at = connections::wall_now(seams),
  };
  if (auto stored = provider.store(pool, secrets, connection); !stored) {
    return std::unexpected("Failed to store calendar connection: " + stored.error().display());
  }
  // Sent after the store, so a page that reads the connection on this event finds the new one.
  app.emit(provider.event, nlohmann::json(*email));
  return email;
}

Result connect(const Provider& provider, std::mutex& lock, shell::AppHandle& app, brisel_core::database::Pool& pool,
               brisel_core::secrets::SecretStore& secrets) {
  std::unique_lock held(lock, std::try_to_lock);
  // Never queued: a second attempt while one waits for the browser fails at once.
  if (!held.owns_lock()) return std::unexpected(std::string(provider.busy));
  auto result = run_attempt(provider, app, pool, secrets);
  // The busy answer returns before this and is not logged. The lock is still held here and is
  // released on return.
  if (!result) log::error(provider.log_target, "{}", with_cause(provider.failure_log, result.error()));
  return result;
}

}  // namespace app_lib::calendar::sign_in
