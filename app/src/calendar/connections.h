// What both providers do with a stored connection after sign-in: hand out a valid access token,
// refreshing it when it is due, and show it to the pages without its tokens.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "calendar/oauth.h"
#include "calendar/seams.h"
#include "database/date_time.h"
#include "database/pool.h"
#include "secrets/secret_store.h"

namespace app_lib::calendar::connections {

// A stored token is refreshed once it expires within this margin.
inline constexpr std::chrono::seconds kRefreshMargin{120};

struct RefreshProvider {
  std::string_view log_target;
  const char* client_id_variable;
  std::string_view client_id_unset;  // warning
  std::string_view unavailable;
  // The refresh grant (Google reads its client secret here).
  std::expected<brisel_core::calendar::oauth::TokenResponse, std::string> (*refresh)(const std::string& client_id,
                                                                                     const std::string& refresh_token,
                                                                                     const CalendarSeams& seams);
  brisel_core::database::DbResult<void> (*update)(brisel_core::database::Pool&, brisel_core::secrets::SecretStore&,
                                                  std::string_view access_token, brisel_core::database::DateTimeUtc expires_at);
};

// The stored token while it is valid for more than the margin (no request, no environment read);
// otherwise a refreshed one, stored before it is handed out. Only the access token and its expiry
// change: the sign-in's refresh token stays the one in use.
std::expected<std::string, std::string> valid_access_token(const RefreshProvider& provider, brisel_core::database::Pool& pool,
                                                           brisel_core::secrets::SecretStore& secrets, std::string access_token,
                                                           const std::string& refresh_token,
                                                           brisel_core::database::DateTimeUtc token_expires_at, const CalendarSeams& seams);

// What the pages see of a connection: {"email", "connected_at"}, never a token.
struct CalendarConnectionStatus {
  std::string email;
  brisel_core::database::DateTimeUtc connected_at{};
};
void to_json(nlohmann::json& out, const CalendarConnectionStatus& status);

// The current time of `seams`' clock, as stored.
brisel_core::database::DateTimeUtc wall_now(const CalendarSeams& seams);

}  // namespace app_lib::calendar::connections
