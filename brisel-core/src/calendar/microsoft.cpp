/*
 * Supplies Microsoft's endpoints, query fields and message texts to the shared oauth code, and
 * works out which address names the signed-in account. The account lookup runs in three steps: GET
 * the /me body, read it strictly into UserInfo, then choose one of its two addresses. Nothing is
 * kept between calls, and a failed step returns its text at once.
 */
#include "calendar/microsoft.h"

#include "calendar/json_fields.h"

namespace brisel_core::calendar::microsoft {

std::expected<UserInfo, std::string> read_user_info(std::string_view body) {
  // Both keys may be absent, so "{}" passes here and leads to the error in account_email rather
  // than to a parse error.
  auto object = json_fields::record(body, "struct UserInfo", {"mail", "userPrincipalName"});
  if (!object) return std::unexpected(object.error());
  auto mail = json_fields::text(*object, "mail", true);
  if (!mail) return std::unexpected(mail.error());
  auto principal = json_fields::text(*object, "userPrincipalName", true);
  if (!principal) return std::unexpected(principal.error());
  return UserInfo{std::move(*mail), std::move(*principal)};
}

std::expected<std::string, std::string> account_email(const UserInfo& info) {
  if (info.mail && !info.mail->empty()) return *info.mail;
  if (info.userPrincipalName) return *info.userPrincipalName;
  return std::unexpected(std::string("Microsoft account has neither a mail nor userPrincipalName"));
}

std::expected<std::string, std::string> build_authorization_url(const endpoints::Endpoints& endpoints, std::string_view client_id,
                                                                std::string_view redirect_uri, std::string_view challenge,
                                                                std::string_view state) {
  // Values are passed raw because authorization_url encodes them; encoding them here would do it
  // twice. The challenge has to be the hash of the verifier later sent with the code, as "S256"
  // declares.
  return oauth::authorization_url("Microsoft", endpoints.microsoft_auth_url,
                                  {{"client_id", std::string(client_id)},
                                   {"redirect_uri", std::string(redirect_uri)},
                                   {"response_type", "code"},
                                   {"response_mode", "query"},
                                   {"scope", std::string(kScope)},
                                   {"code_challenge", std::string(challenge)},
                                   {"code_challenge_method", "S256"},
                                   {"state", std::string(state)}});
}

std::expected<oauth::TokenResponse, std::string> post_token(const endpoints::Endpoints& endpoints, const oauth::Form& form,
                                                            std::string_view label, std::chrono::milliseconds timeout) {
  return oauth::post_token("Microsoft", endpoints.microsoft_token_url, form, label, timeout);
}

std::expected<std::string, std::string> fetch_account_email(const endpoints::Endpoints& endpoints, std::string_view access_token,
                                                            std::chrono::milliseconds timeout) {
  static constexpr oauth::AccountLookupTexts kTexts{.transport = "Failed to fetch Microsoft account info: {}",
                                                    .status = "Microsoft Graph /me request returned status {}",
                                                    .parse = "Failed to parse Microsoft Graph /me response: {}"};
  auto body = oauth::get_account(endpoints.microsoft_me_url, access_token, kTexts, timeout);
  if (!body) return std::unexpected(body.error());
  auto info = read_user_info(body->body);
  // Only reading errors get the parse text around them; the error of account_email goes out as it
  // is.
  if (!info) return std::unexpected(oauth::with_cause(kTexts.parse, info.error()));
  return account_email(*info);
}

}  // namespace brisel_core::calendar::microsoft
