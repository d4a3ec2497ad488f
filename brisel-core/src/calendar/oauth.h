// What the Google and Microsoft sign-ins share: PKCE pairs (RFC 7636, method S256) and CSRF states
// for one attempt, form encoding, the token request of the authorization-code and refresh grants
// (RFC 6749) and the reader of its answer. Nothing here keeps state: every function may run on
// any thread, any number at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/date_time.h"

namespace brisel_core::calendar::oauth {

// The limit of every request to a provider, from connecting to the answer's last byte.
inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};

// One sign-in attempt's proof key: the verifier stays here, the challenge goes to the provider.
struct PkcePair {
  std::string verifier;   // 43 characters: unpadded base64url of 32 random bytes
  std::string challenge;  // 43 characters: unpadded base64url of SHA-256(verifier)
};

// A new pair from the system's secure generator.
PkcePair generate_pkce_pair();
// A new CSRF state: 22 characters, unpadded base64url of 16 random bytes.
std::string generate_csrf_state();
// The S256 challenge of `verifier`.
std::string challenge_of(std::string_view verifier);
// RFC 4648 section 5 without "=" fill.
std::string base64url(std::string_view bytes);

// A successful answer of a token endpoint.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;  // null reads as absent
  std::int64_t expires_in = 0;               // seconds; read unchanged, negative included
  std::string scope;                         // empty when the provider sent none
};

// Strict: "access_token" and "expires_in" required, a key of the record given twice and anything
// after the JSON value are errors, other keys ignored.
std::expected<TokenResponse, std::string> read_token_response(std::string_view body);

// Ordered (key, value) pairs of a form.
using Form = std::vector<std::pair<std::string, std::string>>;

// One key or value, application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space
// becomes "+", every other byte "%XX".
std::string form_component(std::string_view text);
// "k=v&k=v", in the given order.
std::string form_encode(const Form& form);

// The two token forms, the same for both providers but for their last pair: Google's
// "client_secret", Microsoft's "scope".
Form exchange_form(std::string client_id, std::string code, std::string code_verifier, std::string redirect_uri,
                   std::pair<std::string, std::string> last);
Form refresh_form(std::string client_id, std::string refresh_token, std::pair<std::string, std::string> last);

// `endpoint` with the form-encoded `query` appended; "Failed to build {provider} authorization URL: {cause}"
// when `endpoint` is not an absolute URL.
std::expected<std::string, std::string> authorization_url(std::string_view provider, std::string_view endpoint, const Form& query);

// POSTs `form` to `token_url` with a fresh client and reads the answer. `provider` ("Google",
// "Microsoft") and `label` ("exchange", "refresh") go into the error texts:
// "Failed to reach {provider}'s token endpoint: ...", "Failed to parse {provider} token response: ...",
// "{provider} token {label} failed ({status}): {body}".
std::expected<TokenResponse, std::string> post_token(std::string_view provider, std::string_view token_url, const Form& form,
                                                     std::string_view label, std::chrono::milliseconds timeout = kRequestTimeout);

// `now` plus `expires_in` seconds; an error text when that instant cannot be represented (too far
// either way), so a provider's absurd lifetime ends the attempt instead of wrapping around.
std::expected<database::DateTimeUtc, std::string> expiry_after(database::DateTimeUtc now, std::int64_t expires_in);

}  // namespace brisel_core::calendar::oauth

namespace brisel_core::calendar::oauth {

// The three failure texts of one provider's account lookup, each with "{}" for its cause.
struct AccountLookupTexts {
  std::string_view transport;  // sending failed, or no answer head within the limit
  std::string_view status;     // a status outside 200-299, as "401 Unauthorized"
  std::string_view parse;      // the body could not be read or parsed
};

// GETs `url` with `access_token` as bearer and a fresh client; the whole body on a 2xx answer.
// Body reading failures come back as `texts.parse` with the cause, for the caller to extend.
struct AccountBody {
  std::string body;
};
std::expected<AccountBody, std::string> get_account(std::string_view url, std::string_view access_token, const AccountLookupTexts& texts,
                                                    std::chrono::milliseconds timeout = kRequestTimeout);

// The same GET with further headers (name, value) after "Authorization": the calendar lists.
std::expected<AccountBody, std::string> get_with_bearer(std::string_view url, std::string_view access_token,
                                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                                        const AccountLookupTexts& texts, std::chrono::milliseconds timeout);

// "{text}" with its one "{}" replaced by `cause`.
std::string with_cause(std::string_view text, std::string_view cause);

}  // namespace brisel_core::calendar::oauth
