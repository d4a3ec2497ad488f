/*
 * Makes local API keys, turns them into their stored form and checks the key a request presents.
 * The check hashes the presented key with the same function that produced the stored digest and
 * compares the two digests, so the plain key is never needed from the database. Changing
 * hash_api_key would therefore make every stored key stop matching.
 */
#include "local_api/auth.h"

#include "crypto/random.h"
#include "database/repositories/local_api_settings.h"
#include "log/log.h"

namespace app_lib::local_api::auth {
namespace {

constexpr auto kTarget = "app_lib::local_api::auth";
// The trailing space is part of the scheme and the match is case-sensitive, so "bearer x" and
// "Bearer" alone are refused.
constexpr std::string_view kScheme = "Bearer ";

// A header value a client may send: tab and visible ASCII only.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    // The upper bound of 0x7e shuts out DEL (0x7f) as well as all bytes of non-ASCII text.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace

std::string generate_api_key() { return std::string(kKeyPrefix) + brisel_core::crypto::random_hex(32); }

std::string hash_api_key(std::string_view key) { return brisel_core::crypto::sha256_hex(key); }

KeyCheck require_api_key(brisel_core::database::Pool& pool, std::optional<std::string_view> authorization) {
  using brisel_core::database::repositories::local_api_settings::LocalApiSettingsRepository;
  // The header's form is checked first, so a malformed request costs no database read.
  if (!authorization || authorization->empty() || !visible_ascii(*authorization)) return KeyCheck::Unauthorized;
  if (!authorization->starts_with(kScheme)) return KeyCheck::Unauthorized;
  // Nothing is trimmed: with two spaces after "Bearer", the second becomes part of the key and
  // changes its digest.
  const std::string_view presented = authorization->substr(kScheme.size());

  auto settings = LocalApiSettingsRepository::get(pool);
  if (!settings) {
    brisel_core::log::error(kTarget, "Local API database error: {}", settings.error().display());
    return KeyCheck::DatabaseError;
  }
  // The read succeeded, but there is no settings row or no key was made yet. That is a refusal,
  // not a database error.
  if (!*settings || !(*settings)->hashed_api_key) return KeyCheck::Unauthorized;
  // The comparison takes the same time wherever the digests differ, so response times do not show
  // how much of a digest matched.
  const bool match = brisel_core::crypto::constant_time_equals(hash_api_key(presented), *(*settings)->hashed_api_key);
  return match ? KeyCheck::Pass : KeyCheck::Unauthorized;
}

}  // namespace app_lib::local_api::auth
