// The connected account of each calendar provider: the single row of
// `google_calendar_connection` and of `microsoft_calendar_connection`. The tokens are secrets.
#pragma once

#include <string>

#include "database/connection.h"

namespace brisel_core::database::models {

struct GoogleCalendarConnection {
  std::string id;  // "1"
  std::string google_account_email;
  std::string access_token;   // secret
  std::string refresh_token;  // secret
  DateTimeUtc token_expires_at{};
  std::string scope;
  DateTimeUtc connected_at{};

  // Reads the fields by column name.
  static DbResult<GoogleCalendarConnection> from_row(const Row& row);
};

struct MicrosoftCalendarConnection {
  std::string id;  // "1"
  std::string microsoft_account_email;
  std::string access_token;   // secret
  std::string refresh_token;  // secret
  DateTimeUtc token_expires_at{};
  std::string scope;
  DateTimeUtc connected_at{};

  // Reads the fields by column name.
  static DbResult<MicrosoftCalendarConnection> from_row(const Row& row);
};

}  // namespace brisel_core::database::models
