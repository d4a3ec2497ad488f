// Google's calendar OAuth steps in the application (module app_lib::calendar::oauth; the file is named
// apart from the core library's calendar/oauth.h): its loopback listener's texts, the code
// exchange, the account lookup, the refresh grant and the revocation of a token.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "calendar/callback_listener.h"
#include "calendar/oauth.h"
#include "calendar/seams.h"

namespace app_lib::calendar::oauth {

using brisel_core::calendar::oauth::TokenResponse;

// The Google listener's path, pages and texts.
extern const callback_listener::ListenerTexts kListener;

// The authorization-code grant ("exchange"), the form ending with "client_secret".
std::expected<TokenResponse, std::string> exchange_code_for_tokens(const std::string& client_id, const std::string& code,
                                                                   const std::string& code_verifier, const std::string& redirect_uri,
                                                                   const std::string& client_secret, const CalendarSeams& seams = {});
// The e-mail of the signed-in account.
std::expected<std::string, std::string> fetch_account_email(std::string_view access_token, const CalendarSeams& seams = {});
// The refresh grant ("refresh").
std::expected<TokenResponse, std::string> refresh_access_token(const std::string& client_id, const std::string& client_secret,
                                                               const std::string& refresh_token, const CalendarSeams& seams = {});
// Asks Google to revoke `token`.
std::expected<void, std::string> revoke_token(std::string_view token, const CalendarSeams& seams = {});

}  // namespace app_lib::calendar::oauth
