/*
 * Keeps the Microsoft calendar connection, one row with id '1', by handing this table's name to
 * the shared calendar row functions. Only the read has steps of its own: it fetches the row, then
 * has the tokens filled in through the secret store. Writing, token renewal and removal are passed
 * on whole.
 */
#include "database/repositories/microsoft_calendar.h"

namespace brisel_core::database::repositories::microsoft_calendar {
namespace {
constexpr std::string_view kTable = "microsoft_calendar_connection";
}  // namespace

DbResult<std::optional<models::MicrosoftCalendarConnection>> MicrosoftCalendarRepository::get_connection(Pool& pool,
                                                                                                       secrets::SecretStore& secrets) {
  // The lambda bounds the life of the connection: it is back in the pool before fill_tokens, which
  // is given the pool itself, runs.
  DbResult<std::optional<models::MicrosoftCalendarConnection>> row = [&]() -> decltype(row) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->fetch_optional<models::MicrosoftCalendarConnection>("SELECT * FROM microsoft_calendar_connection WHERE id = '1'", {},
                                                                        models::MicrosoftCalendarConnection::from_row);
  }();
  // A failed read and a missing row are both answered as they are, with no tokens to fill.
  if (!row || !*row) return row;
  auto filled = calendar::rows::fill_tokens(pool, secrets, kTable, (*row)->access_token, (*row)->refresh_token);
  if (!filled) return std::unexpected(filled.error());
  // A row whose tokens could not be filled counts as no connection, so a caller does not get a row
  // without usable tokens.
  if (!*filled) return std::optional<models::MicrosoftCalendarConnection>{};
  return row;
}

DbResult<void> MicrosoftCalendarRepository::upsert_connection(Pool& pool, secrets::SecretStore& secrets,
                                                              const calendar::NewConnection& connection) {
  // The account's email column is named for this provider, so the shared upsert has to be told it
  // along with the table.
  return calendar::rows::upsert(pool, secrets, kTable, "microsoft_account_email", connection);
}

DbResult<void> MicrosoftCalendarRepository::update_access_token(Pool& pool, secrets::SecretStore& secrets, std::string_view access_token,
                                                                DateTimeUtc token_expires_at) {
  return calendar::rows::update_access_token(pool, secrets, kTable, access_token, token_expires_at);
}

DbResult<void> MicrosoftCalendarRepository::delete_connection(Pool& pool, secrets::SecretStore& secrets) {
  return calendar::rows::remove(pool, secrets, kTable);
}

}  // namespace brisel_core::database::repositories::microsoft_calendar
