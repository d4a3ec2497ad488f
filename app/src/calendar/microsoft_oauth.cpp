/*
 * Sends the Microsoft sign-in's requests through the core library, with endpoints and timeout
 * taken from `seams`. Both grants use the same token call and add the same scope to their forms,
 * where Google's add a client secret. Failures come back as text, and nothing is remembered
 * between calls.
 */
#include "calendar/microsoft_oauth.h"

#include "calendar/microsoft.h"

namespace app_lib::calendar::microsoft_oauth {

namespace microsoft = brisel_core::calendar::microsoft;

const callback_listener::ListenerTexts kListener{
    .path = "/",
    .provider_error = "Microsoft returned an error: {}",
    .success_page = "<html><body><h3>Brisel is connected to Microsoft Calendar.</h3><p>You can close this window.</p></body></html>",
    .failure_page =
        "<html><body><h3>Microsoft Calendar connection failed.</h3><p>You can close this window and try again in Brisel.</p></body></html>",
    .timeout = "Timed out waiting for Microsoft sign-in -- the browser tab may have been closed",
    .server_failure_log = "Microsoft Calendar OAuth loopback listener error: {}",
    .log_target = "app_lib::calendar::microsoft_oauth",
};

std::expected<TokenResponse, std::string> exchange_code_for_tokens(const std::string& client_id, const std::string& code,
                                                                   const std::string& code_verifier, const std::string& redirect_uri,
                                                                   const CalendarSeams& seams) {
  // Verifier and redirect address must belong to the same attempt as the code, or the grant is
  // refused.
  return microsoft::post_token(seams.endpoints(),
                               brisel_core::calendar::oauth::exchange_form(client_id, code, code_verifier, redirect_uri,
                                                                           {"scope", std::string(microsoft::kScope)}),
                               "exchange", seams.request_timeout);
}

std::expected<std::string, std::string> fetch_account_email(std::string_view access_token, const CalendarSeams& seams) {
  return microsoft::fetch_account_email(seams.endpoints(), access_token, seams.request_timeout);
}

// With no secret to pass, this signature fits the `refresh` pointer of `Provider` directly,
// without an adapter.
std::expected<TokenResponse, std::string> refresh_access_token(const std::string& client_id, const std::string& refresh_token,
                                                               const CalendarSeams& seams) {
  return microsoft::post_token(seams.endpoints(),
                               brisel_core::calendar::oauth::refresh_form(client_id, refresh_token, {"scope", std::string(microsoft::kScope)}),
                               "refresh", seams.request_timeout);
}

}  // namespace app_lib::calendar::microsoft_oauth
