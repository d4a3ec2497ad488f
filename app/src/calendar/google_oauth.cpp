/*
 * Turns the Google steps of a calendar connection into core library calls, adding the endpoints
 * and the request timeout from `seams` to each. The code exchange and the refresh share one token
 * request and differ in the form they build and the label they pass. Nothing is kept between
 * calls, so the caller hands over the client id, secret and tokens each time and gets failures
 * back as text.
 */
#include "calendar/google_oauth.h"

#include "calendar/google.h"

namespace app_lib::calendar::oauth {

namespace google = brisel_core::calendar::google;

// The header's `extern` declaration gives this constant external linkage; without it a
// namespace-level `const` would be visible in this file alone.
const callback_listener::ListenerTexts kListener{
    .path = "/callback",
    .provider_error = "Google returned an error: {}",
    .success_page = "<html><body><h3>Brisel is connected to Google Calendar.</h3><p>You can close this window.</p></body></html>",
    .failure_page =
        "<html><body><h3>Google Calendar connection failed.</h3><p>You can close this window and try again in Brisel.</p></body></html>",
    .timeout = "Timed out waiting for Google sign-in -- the browser tab may have been closed",
    .server_failure_log = "Calendar OAuth loopback listener error: {}",
    .log_target = "app_lib::calendar::oauth",
};

std::expected<TokenResponse, std::string> exchange_code_for_tokens(const std::string& client_id, const std::string& code,
                                                                   const std::string& code_verifier, const std::string& redirect_uri,
                                                                   const std::string& client_secret, const CalendarSeams& seams) {
  // The redirect address must equal the one in the authorization request, and the verifier must be
  // the one its challenge was made from, or the grant is refused.
  return google::post_token(seams.endpoints(),
                            brisel_core::calendar::oauth::exchange_form(client_id, code, code_verifier, redirect_uri,
                                                                        {"client_secret", client_secret}),
                            "exchange", seams.request_timeout);
}

std::expected<std::string, std::string> fetch_account_email(std::string_view access_token, const CalendarSeams& seams) {
  return google::fetch_account_email(seams.endpoints(), access_token, seams.request_timeout);
}

std::expected<TokenResponse, std::string> refresh_access_token(const std::string& client_id, const std::string& client_secret,
                                                               const std::string& refresh_token, const CalendarSeams& seams) {
  // The refresh token takes the place of code and verifier, so no browser step is needed.
  return google::post_token(seams.endpoints(),
                            brisel_core::calendar::oauth::refresh_form(client_id, refresh_token, {"client_secret", client_secret}),
                            "refresh", seams.request_timeout);
}

std::expected<void, std::string> revoke_token(std::string_view token, const CalendarSeams& seams) {
  return google::revoke_token(seams.endpoints(), token, seams.request_timeout);
}

}  // namespace app_lib::calendar::oauth
