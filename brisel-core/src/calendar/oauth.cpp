/*
 * Carries out the provider-neutral parts of an OAuth sign-in with PKCE: making the secrets,
 * building the authorization address, posting token forms, reading the answer and fetching data
 * with a bearer token. The caller makes a verifier pair and a state, sends the challenge and state
 * in the address, and later posts the code together with the same verifier. No state is kept here,
 * so the caller has to hold the verifier and state in between. Provider and network failures come
 * back as texts, while a failing random generator or hash throws.
 */
#include "calendar/oauth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/url/parse.hpp>

#include <limits>
#include <stdexcept>

#include "calendar/json_fields.h"
#include "http/http_client.h"
#include "text/json_read.h"

namespace brisel_core::calendar::oauth {
namespace {

namespace json_read = text::json_read;
using nlohmann::json;

// Returns raw bytes, zeros included, not printable text; callers encode them. The count has to fit
// an int, which the 32 and 16 used here do.
std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    // A guessable verifier or state would defeat what they are for: no fallback.
    throw std::runtime_error("the secure random generator failed");
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The buffer has room for OpenSSL's largest digest, and length receives the 32 bytes SHA-256
  // fills. The result is built with that length because a digest may contain zero bytes.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

// Turns each 3 bytes into 4 characters of 6 bits and writes no "=" padding, so the length depends
// on the remainder: 32 bytes give 43 characters, 16 give 22. The alphabet's "-" and "_" need no
// escaping in a URL.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact output length, rounded up: (32 * 4 + 2) / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter: a plain char of 0x80 or more may be negative, and its sign bits would
    // overwrite the other bytes. "Man" becomes the indexes 19, 22, 5, 46, which is "TWFu".
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left is 8 bits, so two characters, the second filled up with zero bits: "M" gives
  // "TQ". Two bytes left are 16 bits and three characters: "Ma" gives "TWE". With nothing left,
  // neither branch runs.
  if (rest == 1) {
    const auto n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63]};
  } else if (rest == 2) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63]};
  }
  return out;
}

std::string challenge_of(std::string_view verifier) { return base64url(sha256(verifier)); }

PkcePair generate_pkce_pair() {
  PkcePair pair;
  pair.verifier = base64url(random_bytes(32));
  // The hash covers the 43-character text, not the 32 random bytes, because that text is what the
  // token request sends and the server hashes.
  pair.challenge = challenge_of(pair.verifier);
  return pair;
}

std::string generate_csrf_state() { return base64url(random_bytes(16)); }

std::expected<TokenResponse, std::string> read_token_response(std::string_view body) {
  auto parsed = json_fields::record(body, "struct TokenResponse", {"access_token", "refresh_token", "expires_in", "scope"});
  if (!parsed) return std::unexpected(parsed.error());
  const json& object = *parsed;
  TokenResponse token;
  auto access = json_fields::text(object, "access_token", false);
  if (!access) return std::unexpected(access.error());
  if (!*access) return std::unexpected(json_read::missing_field("access_token"));
  token.access_token = std::move(**access);
  // Null and absent both mean that no refresh token was given; it is up to the caller whether to
  // keep an earlier one.
  auto refresh = json_fields::text(object, "refresh_token", true);
  if (!refresh) return std::unexpected(refresh.error());
  token.refresh_token = std::move(*refresh);
  auto expires = object.find("expires_in");
  if (expires == object.end()) return std::unexpected(json_read::missing_field("expires_in"));
  // The parser stores non-negative integers as unsigned, so 3600 comes this way and -5 takes the
  // next branch. Unsigned has to be tested first, as is_number_integer is true for both and would
  // skip the range check.
  if (expires->is_number_unsigned()) {
    // Without this check 9223372036854775808 would turn negative in the cast below.
    if (expires->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected("invalid value: integer `" + expires->dump() + "`, expected i64 for `expires_in`");
    }
    token.expires_in = static_cast<std::int64_t>(expires->get<std::uint64_t>());
  } else if (expires->is_number_integer()) {
    token.expires_in = expires->get<std::int64_t>();
  } else {
    // Reached by texts, null and also fractions: 3600.0 is a floating-point number to the parser
    // and is refused.
    return std::unexpected(json_read::invalid_type("expires_in", *expires, "i64"));
  }
  auto scope = json_fields::text(object, "scope", false);
  if (!scope) return std::unexpected(scope.error());
  // An absent scope becomes an empty text, so callers can't tell it from one sent empty.
  token.scope = scope->value_or(std::string());
  return token;
}

std::string form_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F; a negative char would
  // index outside kHex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Works byte by byte, so ":" becomes "%3A" and a two-byte UTF-8 letter becomes two such
      // groups. A literal "+" also ends here as "%2B", which keeps it apart from an encoded space.
      out += {'%', kHex[c >> 4], kHex[c & 0x0F]};
    }
  }
  return out;
}

std::string form_encode(const Form& form) {
  std::string out;
  for (const auto& [key, value] : form) {
    // Even an empty pair adds "=", so out is empty only before the first pair.
    if (!out.empty()) out.push_back('&');
    out += form_component(key) + "=" + form_component(value);
  }
  return out;
}

// The last pair is the one field that differs between callers; it stays at the end, as form_encode
// keeps the order.
Form exchange_form(std::string client_id, std::string code, std::string code_verifier, std::string redirect_uri,
                   std::pair<std::string, std::string> last) {
  return {{"client_id", std::move(client_id)},
          {"code", std::move(code)},
          {"code_verifier", std::move(code_verifier)},
          {"redirect_uri", std::move(redirect_uri)},
          {"grant_type", "authorization_code"},
          std::move(last)};
}

Form refresh_form(std::string client_id, std::string refresh_token, std::pair<std::string, std::string> last) {
  return {{"client_id", std::move(client_id)}, {"refresh_token", std::move(refresh_token)}, {"grant_type", "refresh_token"}, std::move(last)};
}

std::expected<std::string, std::string> authorization_url(std::string_view provider, std::string_view endpoint, const Form& query) {
  // This grammar demands a scheme and allows no fragment, so text can be appended at the end and
  // still belong to the query.
  auto parsed = boost::urls::parse_absolute_uri(endpoint);
  if (!parsed) return std::unexpected("Failed to build " + std::string(provider) + " authorization URL: " + parsed.error().message());
  // An endpoint ending in "auth?p=1" goes on with "&client_id=...", one ending in "auth" with
  // "?client_id=...".
  return std::string(endpoint) + (parsed->has_query() ? "&" : "?") + form_encode(query);
}

std::string with_cause(std::string_view text, std::string_view cause) {
  std::string out(text);
  // Replaces only the first mark, so a "{}" inside the cause stays as it is. A text without a mark
  // is returned without its cause.
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, cause);
  return out;
}

std::expected<TokenResponse, std::string> post_token(std::string_view provider, std::string_view token_url, const Form& form,
                                                     std::string_view label, std::chrono::milliseconds timeout) {
  // A client of its own for this one request; the form holds the code, verifier or secret and
  // never goes anywhere but the request body.
  http::HttpClient client(http::ClientOptions{.connect_timeout = timeout, .no_data_timeout = timeout, .total_timeout = timeout});
  http::Request request{.method = "POST",
                        .url = std::string(token_url),
                        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                        .body = form_encode(form),
                        // The form carries a code, refresh token or secret: it goes to this origin only.
                        .redirect_to_other_hosts = false};
  auto response = client.send(request);
  const std::string who(provider);
  if (!response) return std::unexpected("Failed to reach " + who + "'s token endpoint: " + response.error().message);
  // Tested before parsing, so a refusal is reported with the provider's own answer instead of as a
  // malformed token.
  if (!response->success()) {
    return std::unexpected(who + " token " + std::string(label) + " failed (" + http::status_text(response->status) + "): " + response->body);
  }
  auto token = read_token_response(response->body);
  if (!token) return std::unexpected("Failed to parse " + who + " token response: " + token.error());
  return token;
}

std::expected<database::DateTimeUtc, std::string> expiry_after(database::DateTimeUtc now, std::int64_t expires_in) {
  const auto since_epoch = now.time_since_epoch();
  // Floor, not truncation, keeps the fraction from being negative before 1970: -0.5 s splits into
  // -1 and +0.5. For 100.25 s and a lifetime of 3600 the sum is 3700, and the 0.25 is carried
  // over.
  const std::int64_t whole = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  const std::int64_t fraction = (since_epoch - std::chrono::seconds(whole)).count();
  std::int64_t sum = 0;
  std::optional<database::DateTimeUtc> expiry;
  // Plain signed addition would be undefined on overflow. When the sum doesn't fit, the conversion
  // is skipped and expiry stays empty, which leads to the same error as a time that can't be
  // represented.
  if (!__builtin_add_overflow(whole, expires_in, &sum)) expiry = database::from_unix_seconds(sum, fraction);
  if (!expiry) return std::unexpected("The token's lifetime of " + std::to_string(expires_in) + " seconds gives an expiry that cannot be stored");
  return *expiry;
}

std::expected<AccountBody, std::string> get_account(std::string_view url, std::string_view access_token, const AccountLookupTexts& texts,
                                                    std::chrono::milliseconds timeout) {
  return get_with_bearer(url, access_token, {}, texts, timeout);
}

std::expected<AccountBody, std::string> get_with_bearer(std::string_view url, std::string_view access_token,
                                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                                        const AccountLookupTexts& texts, std::chrono::milliseconds timeout) {
  http::HttpClient client(http::ClientOptions{.connect_timeout = timeout, .no_data_timeout = timeout, .total_timeout = timeout});
  // The bearer token goes to this origin only, never along a redirect to another.
  http::Request request{.method = "GET",
                        .url = std::string(url),
                        .headers = {{"Authorization", "Bearer " + std::string(access_token)}},
                        .redirect_to_other_hosts = false};
  // Added after Authorization, without a check for repeated names.
  for (const auto& [name, value] : headers) request.headers.push_back({name, value});
  auto response = client.send(request);
  if (!response) {
    // Once the head was in, what failed was reading the body.
    return std::unexpected(with_cause(response.error().head_received ? texts.parse : texts.transport, response.error().message));
  }
  // Unlike post_token, this reports the status alone and leaves the answer's body out of the
  // message.
  if (!response->success()) return std::unexpected(with_cause(texts.status, http::status_text(response->status)));
  return AccountBody{std::move(response->body)};
}

}  // namespace brisel_core::calendar::oauth
