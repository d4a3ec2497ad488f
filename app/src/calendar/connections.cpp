#include "calendar/connections.h"

#include <nlohmann/json.hpp>

#include "log/log.h"

namespace app_lib::calendar::connections {

namespace log = brisel_core::log;

brisel_core::database::DateTimeUtc wall_now(const CalendarSeams& seams) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(seams.clock_or_system().wall_now());
}

std::expected<std::string, std::string> valid_access_token(const RefreshProvider& provider, brisel_core::database::Pool& pool,
                                                           brisel_core::secrets::SecretStore& secrets, std::string access_token,
                                                           const std::string& refresh_token,
                                                           brisel_core::database::DateTimeUtc token_expires_at, const CalendarSeams& seams) {
  if (token_expires_at > wall_now(seams) + kRefreshMargin) return access_token;
  auto client_id = credential(provider.client_id_variable);
  if (!client_id) {
    log::warn(provider.log_target, "{}", provider.client_id_unset);
    return std::unexpected(std::string(provider.unavailable));
  }
  // A refused refresh leaves the connection as it was, so the next use tries again.
  auto token = provider.refresh(*client_id, refresh_token, seams);
  if (!token) return std::unexpected(token.error());
  auto expires_at = brisel_core::calendar::oauth::expiry_after(wall_now(seams), token->expires_in);
  if (!expires_at) return std::unexpected(expires_at.error());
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

}  // namespace app_lib::calendar::connections
