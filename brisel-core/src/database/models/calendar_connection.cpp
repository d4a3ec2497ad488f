/*
 * Turns a row of either provider's table into its record through one shared template, to which
 * each from_row hands the member and column of its e-mail field.
 */
#include "database/models/calendar_connection.h"

#include "database/models/row_fields.h"

namespace brisel_core::database::models {
namespace {

// The two tables differ only in the name of the e-mail column.
template <typename Record>
DbResult<Record> read_connection(const Row& row, std::string Record::*email, std::string_view email_column) {
  // Apart from the e-mail, both record types must keep the same member names, since the template
  // reaches them directly.
  Record c;
  return RowFields(row)
      .read(c.id, &Row::text, "id")
      .read(c.*email, &Row::text, email_column)
      .read(c.access_token, &Row::text, "access_token")
      .read(c.refresh_token, &Row::text, "refresh_token")
      .read(c.token_expires_at, &Row::time, "token_expires_at")
      .read(c.scope, &Row::text, "scope")
      .read(c.connected_at, &Row::time, "connected_at")
      .finish(std::move(c));
}

}  // namespace

DbResult<GoogleCalendarConnection> GoogleCalendarConnection::from_row(const Row& row) {
  // The member pointer also settles Record, so the template argument need not be written out.
  return read_connection(row, &GoogleCalendarConnection::google_account_email, "google_account_email");
}

DbResult<MicrosoftCalendarConnection> MicrosoftCalendarConnection::from_row(const Row& row) {
  return read_connection(row, &MicrosoftCalendarConnection::microsoft_account_email, "microsoft_account_email");
}

}  // namespace brisel_core::database::models
