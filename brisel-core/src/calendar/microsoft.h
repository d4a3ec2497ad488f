// Microsoft's half of the calendar sign-in: the authorization address, the token request and the
// account's e-mail from Graph /me. The application is a public client: no secret, no revocation.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/endpoints.h"
#include "calendar/oauth.h"
#include "calendar/types.h"

namespace brisel_core::calendar::microsoft {

// The scope text of the authorization address and of both token forms.
inline constexpr std::string_view kScope = "openid profile email offline_access User.Read Calendars.Read";

// The answer of Graph /me, of which only the two address fields are read.
struct UserInfo {
  std::optional<std::string> mail;               // absent or null: none
  std::optional<std::string> userPrincipalName;  // absent or null: none
};

// Strict, as the token answer; an empty object is a valid answer.
std::expected<UserInfo, std::string> read_user_info(std::string_view body);

// `mail` when present and not empty, else `userPrincipalName` when present (even empty), else
// "Microsoft account has neither a mail nor userPrincipalName".
std::expected<std::string, std::string> account_email(const UserInfo& info);

// The consent page's address with the attempt's query; "Failed to build Microsoft authorization URL: ..."
// when the endpoint is not a URL.
std::expected<std::string, std::string> build_authorization_url(const endpoints::Endpoints& endpoints, std::string_view client_id,
                                                                std::string_view redirect_uri, std::string_view challenge,
                                                                std::string_view state);

// The token request to `microsoft_token_url` (see oauth::post_token).
std::expected<oauth::TokenResponse, std::string> post_token(const endpoints::Endpoints& endpoints, const oauth::Form& form,
                                                            std::string_view label,
                                                            std::chrono::milliseconds timeout = oauth::kRequestTimeout);

// The e-mail of the account `access_token` belongs to, from `microsoft_me_url`.
std::expected<std::string, std::string> fetch_account_email(const endpoints::Endpoints& endpoints, std::string_view access_token,
                                                            std::chrono::milliseconds timeout = oauth::kRequestTimeout);

}  // namespace brisel_core::calendar::microsoft
