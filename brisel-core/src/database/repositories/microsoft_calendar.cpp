#include "database/repositories/microsoft_calendar.h"

#include "database/repositories/calendar.h"

namespace brisel_core::database::repositories::microsoft_calendar {

DbResult<std::optional<models::MicrosoftCalendarConnection>> MicrosoftCalendarRepository::get_connection(Pool& pool,
                                                                                                       secrets::SecretStore& secrets) {
  DbResult<std::optional<models::MicrosoftCalendarConnection>> row = [&]() -> decltype(row) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->fetch_optional<models::MicrosoftCalendarConnection>("SELECT * FROM microsoft_calendar_connection WHERE id = '1'", {},
                                                                        models::MicrosoftCalendarConnection::from_row);
  }();
  if (!row || !*row) return row;
  if (auto filled = calendar::fill_tokens(pool, secrets, "microsoft_calendar_connection", (*row)->access_token, (*row)->refresh_token);
      !filled) {
    return std::unexpected(filled.error());
  }
  return row;
}

}  // namespace brisel_core::database::repositories::microsoft_calendar
