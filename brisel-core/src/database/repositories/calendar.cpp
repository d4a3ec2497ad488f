#include "database/repositories/calendar.h"

#include "database/repositories/secret_fields.h"

namespace brisel_core::database::repositories::calendar {
namespace {
constexpr std::string_view kTarget = "app_lib::database::repositories::calendar";
}  // namespace

DbResult<void> fill_tokens(Pool& pool, secrets::SecretStore& secrets, std::string_view table, std::string& access_token,
                           std::string& refresh_token) {
  for (auto [column, field] : {std::pair{std::string_view("access_token"), &access_token},
                               std::pair{std::string_view("refresh_token"), &refresh_token}}) {
    // The columns are NOT NULL: once moved, they hold the empty text.
    const std::string sql = "UPDATE " + std::string(table) + " SET " + std::string(column) + " = '' WHERE id = '1' AND " +
                            std::string(column) + " = ?";
    secret_fields::Legacy legacy{*field, [&pool, sql, value = *field]() -> DbResult<void> {
                                   auto conn = pool.acquire();
                                   if (!conn) return std::unexpected(conn.error());
                                   auto changed = (*conn)->execute(sql, {value});
                                   if (!changed) return std::unexpected(changed.error());
                                   return {};
                                 }};
    auto token = secret_fields::read(secrets, secrets::names::calendar_token(table, column), legacy, kTarget);
    if (!token) return std::unexpected(token.error());
    *field = token->value_or(std::string());
  }
  return {};
}

DbResult<std::optional<models::GoogleCalendarConnection>> CalendarRepository::get_connection(Pool& pool, secrets::SecretStore& secrets) {
  DbResult<std::optional<models::GoogleCalendarConnection>> row = [&]() -> decltype(row) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->fetch_optional<models::GoogleCalendarConnection>("SELECT * FROM google_calendar_connection WHERE id = '1'", {},
                                                                     models::GoogleCalendarConnection::from_row);
  }();
  if (!row || !*row) return row;
  if (auto filled = fill_tokens(pool, secrets, "google_calendar_connection", (*row)->access_token, (*row)->refresh_token); !filled) {
    return std::unexpected(filled.error());
  }
  return row;
}

}  // namespace brisel_core::database::repositories::calendar
