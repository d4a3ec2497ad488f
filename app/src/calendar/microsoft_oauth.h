// Microsoft's calendar OAuth steps in the application: its loopback listener's texts, the code
// exchange, the account lookup and the refresh grant. A public client: no secret, no revocation.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "calendar/callback_listener.h"
#include "calendar/oauth.h"
#include "calendar/seams.h"

namespace app_lib::calendar::microsoft_oauth {

using brisel_core::calendar::oauth::TokenResponse;

// The Microsoft listener's path, pages and texts.
extern const callback_listener::ListenerTexts kListener;

// The authorization-code grant ("exchange"), the form ending with "scope".
std::expected<TokenResponse, std::string> exchange_code_for_tokens(const std::string& client_id, const std::string& code,
                                                                   const std::string& code_verifier, const std::string& redirect_uri,
                                                                   const CalendarSeams& seams = {});
// The e-mail of the signed-in account: `mail`, else `userPrincipalName`.
std::expected<std::string, std::string> fetch_account_email(std::string_view access_token, const CalendarSeams& seams = {});
// The refresh grant ("refresh").
std::expected<TokenResponse, std::string> refresh_access_token(const std::string& client_id, const std::string& refresh_token,
                                                               const CalendarSeams& seams = {});

}  // namespace app_lib::calendar::microsoft_oauth
