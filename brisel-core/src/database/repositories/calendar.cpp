/*
 * Keeps a database row and its two tokens in step, although they live in two stores that share no
 * transaction. A write first copies the token entries it may change, then runs the SQL and the
 * token writes inside one database transaction; when that fails after the secret store was
 * touched, the copies are put back. A read fetches the row first and then fills in its tokens. The
 * functions in rows do the work for whichever table they are given, and CalendarRepository calls
 * them with the Google table.
 */
#include "database/repositories/calendar.h"

#include <functional>
#include <vector>

#include "database/repositories/secret_fields.h"
#include "log/log.h"

namespace brisel_core::database::repositories::calendar {
namespace {

constexpr std::string_view kTarget = "app_lib::database::repositories::calendar";
constexpr std::string_view kGoogleTable = "google_calendar_connection";

// Must give the same name as the calendar_token call in fill_tokens, which passes the column name;
// otherwise a token that was written would not be found on reading.
std::string access_name(std::string_view table) { return secrets::names::calendar_token(table, "access_token"); }
std::string refresh_name(std::string_view table) { return secrets::names::calendar_token(table, "refresh_token"); }

// What the store held under a name before a write, so a write that fails can put it back.
struct Saved {
  std::string name;
  // Empty when the store had no entry of that name; restore then removes the name instead of
  // setting it.
  std::optional<std::string> value;
};

// Runs before the transaction starts. An entry that cannot be read ends the write here, while row
// and store are both unchanged, because it could not be put back later.
DbResult<std::vector<Saved>> snapshot(secrets::SecretStore& store, std::initializer_list<std::string> names) {
  std::vector<Saved> saved;
  for (const auto& name : names) {
    auto value = store.get(name);
    if (!value) return std::unexpected(DbError::secret_store(std::move(value.error())));
    saved.push_back({name, std::move(*value)});
  }
  return saved;
}

// Puts the saved entries back. The row's transaction has been rolled back, so this makes the
// store agree with the row again; a store that fails here is logged (by name, never by value).
void restore(secrets::SecretStore& store, const std::vector<Saved>& saved) {
  // A failure does not end the loop, so the other token is still put back. The caller gets the
  // error of the write itself, not this one.
  for (const auto& entry : saved) {
    auto put = entry.value ? store.set(entry.name, *entry.value) : store.remove(entry.name);
    if (!put) log::warn(kTarget, "Could not restore {} in the secret store after a failed write: {}", entry.name, put.error());
  }
}

// Runs `work` in a write transaction on a pooled connection; when it fails after touching the
// store (`touched` set), the saved entries are put back.
DbResult<void> write_together(Pool& pool, secrets::SecretStore& store, const std::vector<Saved>& saved,
                              const std::function<DbResult<void>(Connection&, bool& touched)>& work) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  bool touched = false;
  auto done = (*conn)->transaction([&](Connection& c) { return work(c, touched); });
  // Goes by the transaction's result, not by that of `work`: an error that comes after both tokens
  // were written also puts the old ones back. When `touched` is still false the store was not
  // written, so there is nothing to undo.
  if (!done && touched) restore(store, saved);
  return done;
}

}  // namespace

namespace rows {

// Takes the column values just read from the row in the two strings and replaces them with the
// tokens. `table` is pasted into the SQL, since a table name cannot be a bound parameter, so
// callers must pass a fixed name.
DbResult<bool> fill_tokens(Pool& pool, secrets::SecretStore& secrets, std::string_view table, std::string& access_token,
                           std::string& refresh_token) {
  bool complete = true;
  for (auto [column, field] : {std::pair{std::string_view("access_token"), &access_token},
                               std::pair{std::string_view("refresh_token"), &refresh_token}}) {
    // The columns are NOT NULL: once moved, they hold the empty text, which counts as no value.
    const std::string sql = "UPDATE " + std::string(table) + " SET " + std::string(column) + " = '' WHERE id = '1' AND " +
                            std::string(column) + " = ?";
    // The callback blanks the old column. It has its own copy of the value, and the UPDATE matches
    // on that value, so a column that has changed since the row was read is left as it is.
    secret_fields::Legacy legacy{field->empty() ? std::nullopt : std::optional<std::string>(*field),
                                 [&pool, sql, value = *field]() -> DbResult<void> {
                                   // Borrows a connection of its own, so a caller should not hold
                                   // one while calling fill_tokens: with every connection in use
                                   // this would wait for the acquire time-out.
                                   auto conn = pool.acquire();
                                   if (!conn) return std::unexpected(conn.error());
                                   auto changed = (*conn)->execute(sql, {value});
                                   if (!changed) return std::unexpected(changed.error());
                                   return {};
                                 }};
    auto token = secret_fields::read(secrets, secrets::names::calendar_token(table, column), legacy, kTarget);
    if (!token) return std::unexpected(token.error());
    // The loop goes on after a missing token, so the other one is still read and, if need be,
    // moved.
    if (!*token) complete = false;
    *field = token->value_or(std::string());
  }
  return complete;
}

DbResult<void> upsert(Pool& pool, secrets::SecretStore& secrets, std::string_view table, std::string_view email_column,
                      const NewConnection& connection) {
  auto saved = snapshot(secrets, {access_name(table), refresh_name(table)});
  if (!saved) return std::unexpected(saved.error());
  const std::string t(table), e(email_column);
  // The token columns of older versions are blanked: the store holds the tokens.
  const std::string sql = "INSERT INTO " + t + " (id, " + e +
                          ", access_token, refresh_token, token_expires_at, scope, connected_at) VALUES ('1', ?, '', '', ?, ?, ?) "
                          "ON CONFLICT(id) DO UPDATE SET " +
                          e + " = excluded." + e +
                          ", access_token = '', refresh_token = '', token_expires_at = excluded.token_expires_at, "
                          "scope = excluded.scope, connected_at = excluded.connected_at";
  // The SQL runs first: if it fails, the store has not been touched and nothing needs restoring.
  return write_together(pool, secrets, *saved, [&](Connection& c, bool& touched) -> DbResult<void> {
    auto row = c.execute(sql, {connection.account_email, connection.token_expires_at, connection.scope, connection.connected_at});
    if (!row) return std::unexpected(row.error());
    // Set before the first store write, not after it, so that a failure between the two tokens
    // restores both and no new access token is left beside an old refresh token.
    touched = true;
    if (auto w = secret_fields::write(secrets, access_name(table), connection.access_token); !w) return w;
    return secret_fields::write(secrets, refresh_name(table), connection.refresh_token);
  });
}

DbResult<void> update_access_token(Pool& pool, secrets::SecretStore& secrets, std::string_view table, std::string_view access_token,
                                   DateTimeUtc token_expires_at) {
  // Only the access token is saved, as the refresh token is not written here.
  auto saved = snapshot(secrets, {access_name(table)});
  if (!saved) return std::unexpected(saved.error());
  const std::string sql = "UPDATE " + std::string(table) + " SET token_expires_at = ?, access_token = '' WHERE id = '1'";
  return write_together(pool, secrets, *saved, [&](Connection& c, bool& touched) -> DbResult<void> {
    auto changed = c.execute(sql, {token_expires_at});
    if (!changed) return std::unexpected(changed.error());
    // Disconnected meanwhile: the new token has no connection to belong to.
    if (*changed == 0) return {};
    // Reached only when row "1" exists; the early return above leaves `touched` false and the
    // store as it was.
    touched = true;
    return secret_fields::write(secrets, access_name(table), access_token);
  });
}

DbResult<void> remove(Pool& pool, secrets::SecretStore& secrets, std::string_view table) {
  auto saved = snapshot(secrets, {access_name(table), refresh_name(table)});
  if (!saved) return std::unexpected(saved.error());
  const std::string sql = "DELETE FROM " + std::string(table) + " WHERE id = '1'";
  return write_together(pool, secrets, *saved, [&](Connection& c, bool& touched) -> DbResult<void> {
    // The number of deleted rows is not looked at, so tokens left behind without a row are removed
    // as well.
    auto changed = c.execute(sql);
    if (!changed) return std::unexpected(changed.error());
    touched = true;
    if (auto r = secret_fields::remove(secrets, access_name(table)); !r) return r;
    return secret_fields::remove(secrets, refresh_name(table));
  });
}

}  // namespace rows

DbResult<std::optional<models::GoogleCalendarConnection>> CalendarRepository::get_connection(Pool& pool, secrets::SecretStore& secrets) {
  // The lambda ends the loan: its connection is back in the pool before fill_tokens runs, which
  // may borrow one itself.
  DbResult<std::optional<models::GoogleCalendarConnection>> row = [&]() -> decltype(row) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->fetch_optional<models::GoogleCalendarConnection>("SELECT * FROM google_calendar_connection WHERE id = '1'", {},
                                                                     models::GoogleCalendarConnection::from_row);
  }();
  if (!row || !*row) return row;
  auto filled = rows::fill_tokens(pool, secrets, kGoogleTable, (*row)->access_token, (*row)->refresh_token);
  if (!filled) return std::unexpected(filled.error());
  // One missing token is enough to report no connection. The row stays in the table, and a later
  // upsert replaces it.
  if (!*filled) return std::optional<models::GoogleCalendarConnection>{};
  return row;
}

DbResult<void> CalendarRepository::upsert_connection(Pool& pool, secrets::SecretStore& secrets, const NewConnection& connection) {
  return rows::upsert(pool, secrets, kGoogleTable, "google_account_email", connection);
}

DbResult<void> CalendarRepository::update_access_token(Pool& pool, secrets::SecretStore& secrets, std::string_view access_token,
                                                       DateTimeUtc token_expires_at) {
  return rows::update_access_token(pool, secrets, kGoogleTable, access_token, token_expires_at);
}

DbResult<void> CalendarRepository::delete_connection(Pool& pool, secrets::SecretStore& secrets) {
  return rows::remove(pool, secrets, kGoogleTable);
}

}  // namespace brisel_core::database::repositories::calendar
