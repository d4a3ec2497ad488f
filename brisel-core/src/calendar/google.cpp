/*
 * Makes Google's sign-in requests on top of the shared OAuth helpers, supplying the addresses,
 * parameters and error texts. The user is sent to the authorization address first, the token
 * request follows, and the access token then serves to look up the account's e-mail. Revocation
 * builds its own HTTP request, because it needs only the status of the answer.
 */
#include "calendar/google.h"

#include "calendar/json_fields.h"
#include "http/http_client.h"
#include "text/json_read.h"

namespace brisel_core::calendar::google {
namespace {

// Read-only access to calendar events, then the user's e-mail address.
constexpr std::string_view kScope =
    "https://www.googleapis.com/auth/calendar.events.readonly https://www.googleapis.com/auth/userinfo.email";

}  // namespace

std::expected<UserInfo, std::string> read_user_info(std::string_view body) {
  auto object = json_fields::record(body, "struct UserInfo", {"email"});
  if (!object) return std::unexpected(object.error());
  // Three outcomes are told apart: a value of the wrong kind is a fault, an absent key gets the
  // missing-field text, and otherwise the text is moved out.
  auto email = json_fields::text(*object, "email", false);
  if (!email) return std::unexpected(email.error());
  if (!*email) return std::unexpected(text::json_read::missing_field("email"));
  return UserInfo{std::move(**email)};
}

std::expected<std::string, std::string> build_authorization_url(const endpoints::Endpoints& endpoints, std::string_view client_id,
                                                                std::string_view redirect_uri, std::string_view challenge,
                                                                std::string_view state) {
  // "offline" asks Google for a refresh token, and "consent" shows the consent page again so that
  // one is also issued to an account that agreed before. With "S256", `challenge` must be the
  // base64url SHA-256 of the verifier sent later in the token request. `state` comes back on the
  // redirect, for matching the answer to the attempt.
  return oauth::authorization_url("Google", endpoints.google_auth_url,
                                  {{"client_id", std::string(client_id)},
                                   {"redirect_uri", std::string(redirect_uri)},
                                   {"response_type", "code"},
                                   {"scope", std::string(kScope)},
                                   {"code_challenge", std::string(challenge)},
                                   {"code_challenge_method", "S256"},
                                   {"state", std::string(state)},
                                   {"access_type", "offline"},
                                   {"prompt", "consent"}});
}

std::expected<oauth::TokenResponse, std::string> post_token(const endpoints::Endpoints& endpoints, const oauth::Form& form,
                                                            std::string_view label, std::chrono::milliseconds timeout) {
  return oauth::post_token("Google", endpoints.google_token_url, form, label, timeout);
}

std::expected<std::string, std::string> fetch_account_email(const endpoints::Endpoints& endpoints, std::string_view access_token,
                                                            std::chrono::milliseconds timeout) {
  // The "{}" stands for the cause or status. `parse` is also used below, so an unreadable body and
  // a bad "email" field read alike to the caller.
  static constexpr oauth::AccountLookupTexts kTexts{.transport = "Failed to fetch Google account info: {}",
                                                    .status = "Google userinfo request returned status {}",
                                                    .parse = "Failed to parse Google userinfo response: {}"};
  auto body = oauth::get_account(endpoints.google_userinfo_url, access_token, kTexts, timeout);
  if (!body) return std::unexpected(body.error());
  auto info = read_user_info(body->body);
  if (!info) return std::unexpected(oauth::with_cause(kTexts.parse, info.error()));
  return std::move(info->email);
}

std::expected<void, std::string> revoke_token(const endpoints::Endpoints& endpoints, std::string_view token,
                                              std::chrono::milliseconds timeout) {
  // One value sets all three limits, so the total also caps a slow answer that keeps trickling in.
  http::HttpClient client(http::ClientOptions{.connect_timeout = timeout, .no_data_timeout = timeout, .total_timeout = timeout});
  // The token travels in the form body, which keeps it out of the address, and redirects to other
  // hosts are off so that it is not passed on to them.
  http::Request request{.method = "POST",
                        .url = endpoints.google_revoke_url,
                        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                        .body = oauth::form_encode({{"token", std::string(token)}}),
                        .redirect_to_other_hosts = false};
  auto response = client.send(request);
  // No answer at all and an answer with a failing status get different texts; the body of a
  // refusal is not included.
  if (!response) return std::unexpected("Failed to reach Google's revoke endpoint: " + response.error().message);
  if (!response->success()) return std::unexpected("Google token revoke returned status " + http::status_text(response->status));
  return {};
}

}  // namespace brisel_core::calendar::google
