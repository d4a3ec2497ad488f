/*
 * Carries out the steps that follow a sign-in through the function slots of provider::Provider, so
 * no provider is named here. status and disconnect load the row themselves, while
 * valid_access_token is given one and, when it is due, takes it through refresh, expiry and
 * storage. Errors come back as text for the caller, except a failed revocation, which is only
 * logged.
 */
#include "calendar/connections.h"

#include <nlohmann/json.hpp>

#include "log/log.h"

namespace app_lib::calendar::connections {

brisel_core::database::DateTimeUtc wall_now(const CalendarSeams& seams) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(seams.clock_or_system().wall_now());
}

std::string load_failure(const brisel_core::database::DbError& error) { return "Failed to load calendar connection: " + error.display(); }

std::expected<std::string, std::string> valid_access_token(const provider::Provider& provider, brisel_core::database::Pool& pool,
                                                           brisel_core::secrets::SecretStore& secrets,
                                                           provider::StoredConnection connection, const CalendarSeams& seams) {
  // The comparison is strict: with 121 s left the stored token is returned, with exactly 120 s
  // left it is refreshed.
  if (connection.token_expires_at > wall_now(seams) + kRefreshMargin) return std::move(connection.access_token);
  auto client_id = calendar::provider::client_id(provider);
  if (!client_id) return client_id;
  // A refused refresh leaves the connection as it was, so the next use tries again.
  auto token = provider.refresh(*client_id, connection.refresh_token, seams);
  if (!token) return std::unexpected(token.error());
  // The clock is read again because the request took time: a lifetime of 3600 s counts from the
  // answer, not from the check above.
  auto expires_at = brisel_core::calendar::oauth::expiry_after(wall_now(seams), token->expires_in);
  if (!expires_at) return std::unexpected(expires_at.error());
  // If storing fails, the new token is dropped and the caller gets the error, so no token is in
  // use that the store does not hold.
  if (auto stored = provider.update(pool, secrets, token->access_token, *expires_at); !stored) {
    return std::unexpected("Failed to persist refreshed calendar token: " + stored.error().display());
  }
  return std::move(token->access_token);
}

void to_json(nlohmann::json& out, const CalendarConnectionStatus& status) {
  out = nlohmann::json::object();
  out["email"] = status.email;
  out["connected_at"] = brisel_core::database::to_json_text(status.connected_at);
}

std::expected<nlohmann::json, std::string> status(const provider::Provider& provider, brisel_core::database::Pool& pool,
                                                  brisel_core::secrets::SecretStore& secrets) {
  // The result has two layers: the outer one fails when the read fails, the inner one is empty
  // when no account is connected, which is not an error.
  auto connection = provider.load(pool, secrets);
  if (!connection) return std::unexpected(load_failure(connection.error()));
  if (!*connection) return nlohmann::json(nullptr);
  return nlohmann::json(CalendarConnectionStatus{(*connection)->account_email, (*connection)->connected_at});
}

std::expected<void, std::string> disconnect(const provider::Provider& provider, brisel_core::database::Pool& pool,
                                            brisel_core::secrets::SecretStore& secrets, const CalendarSeams& seams) {
  // Revocation has to come before the removal, because the token it needs is in the row that is
  // about to be deleted. A provider without a revoke function skips the load as well.
  if (provider.revoke) {
    auto connection = provider.load(pool, secrets);
    if (!connection) return std::unexpected(load_failure(connection.error()));
    // Forgetting the account locally matters more than telling the provider: a failed revocation
    // only warns.
    if (*connection) {
      if (auto revoked = provider.revoke((*connection)->access_token, seams); !revoked) {
        brisel_core::log::warn(provider.log_target, "{}", brisel_core::calendar::oauth::with_cause(provider.revoke_failure, revoked.error()));
      }
    }
  }
  // Runs even when no connection was found above.
  if (auto deleted = provider.remove(pool, secrets); !deleted) {
    return std::unexpected("Failed to remove calendar connection: " + deleted.error().display());
  }
  return {};
}

}  // namespace app_lib::calendar::connections
