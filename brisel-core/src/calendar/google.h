// Google's half of the calendar sign-in: the authorization address, the token request, the
// account's e-mail from the user-info API and the revocation of a token.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "calendar/endpoints.h"
#include "calendar/oauth.h"
#include "calendar/types.h"

namespace brisel_core::calendar::google {

// The answer of the user-info endpoint, of which only the e-mail is read.
struct UserInfo {
  std::string email;
};

// Strict, as the token answer: "email" required, other keys ignored.
std::expected<UserInfo, std::string> read_user_info(std::string_view body);

// The consent page's address with the attempt's query; "Failed to build Google authorization URL: ..."
// when the endpoint is not a URL.
std::expected<std::string, std::string> build_authorization_url(const endpoints::Endpoints& endpoints, std::string_view client_id,
                                                                std::string_view redirect_uri, std::string_view challenge,
                                                                std::string_view state);

// The token request to `google_token_url` (see oauth::post_token).
std::expected<oauth::TokenResponse, std::string> post_token(const endpoints::Endpoints& endpoints, const oauth::Form& form,
                                                            std::string_view label,
                                                            std::chrono::milliseconds timeout = oauth::kRequestTimeout);

// The e-mail of the account `access_token` belongs to, from `google_userinfo_url`.
std::expected<std::string, std::string> fetch_account_email(const endpoints::Endpoints& endpoints, std::string_view access_token,
                                                            std::chrono::milliseconds timeout = oauth::kRequestTimeout);

// Asks Google to revoke `token`: "Failed to reach Google's revoke endpoint: ..." or
// "Google token revoke returned status ..." when it could not.
std::expected<void, std::string> revoke_token(const endpoints::Endpoints& endpoints, std::string_view token,
                                              std::chrono::milliseconds timeout = oauth::kRequestTimeout);

}  // namespace brisel_core::calendar::google
