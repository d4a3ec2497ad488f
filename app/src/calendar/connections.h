// What both providers do with a stored connection after sign-in: show it to the pages without its
// tokens, remove it, and hand out a valid access token, refreshing it when it is due.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

#include "calendar/provider.h"
#include "calendar/seams.h"
#include "database/date_time.h"
#include "database/pool.h"
#include "secrets/secret_store.h"

namespace app_lib::calendar::connections {

// A stored token is refreshed once it expires within this margin.
inline constexpr std::chrono::seconds kRefreshMargin{120};

// The stored token while it is valid for more than the margin (no request, no environment read);
// otherwise a refreshed one, stored before it is handed out. Only the access token and its expiry
// change: the sign-in's refresh token stays the one in use.
std::expected<std::string, std::string> valid_access_token(const provider::Provider& provider, brisel_core::database::Pool& pool,
                                                           brisel_core::secrets::SecretStore& secrets,
                                                           provider::StoredConnection connection, const CalendarSeams& seams);

// What the pages see of a connection: {"email", "connected_at"}, never a token.
struct CalendarConnectionStatus {
  std::string email;
  brisel_core::database::DateTimeUtc connected_at{};
};
void to_json(nlohmann::json& out, const CalendarConnectionStatus& status);

// The status command: the stored connection's status, or null when there is none.
std::expected<nlohmann::json, std::string> status(const provider::Provider& provider, brisel_core::database::Pool& pool,
                                                  brisel_core::secrets::SecretStore& secrets);

// The disconnect command: the stored access token revoked first where the provider can (a failed
// revocation only warns), then the row and both tokens deleted.
std::expected<void, std::string> disconnect(const provider::Provider& provider, brisel_core::database::Pool& pool,
                                            brisel_core::secrets::SecretStore& secrets, const CalendarSeams& seams);

// The text of a failed read of the stored connection.
std::string load_failure(const brisel_core::database::DbError& error);

// The current time of `seams`' clock, as stored.
brisel_core::database::DateTimeUtc wall_now(const CalendarSeams& seams);

}  // namespace app_lib::calendar::connections
