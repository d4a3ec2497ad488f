// The local API's key: how one is made, the one-way form in which it is stored, and the bearer
// check in front of every meeting route.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"

namespace app_lib::local_api::auth {

// Every key starts with this; clients treat the key as opaque.
inline constexpr std::string_view kKeyPrefix = "brsl_lsk_";

// A new key: the prefix and the 64 hexadecimal digits of 32 bytes from the system's secure
// generator (73 characters). It is shown to the user once and never stored or logged.
std::string generate_api_key();

// The stored form of a key: the SHA-256 digest of the whole text, prefix included, as 64
// lower-case hexadecimal digits. A plain digest, not a slow hash: it is checked on every request,
// and a key of 256 random bits needs no stretching.
std::string hash_api_key(std::string_view key);

enum class KeyCheck { Pass, Unauthorized, DatabaseError };

// Checks the first "Authorization" value of a request (nothing when the header is absent) against
// the stored form, read on every call so that a new key counts from the next request on. Only
// "Bearer " exactly, then the key unchanged, passes; a database failure is logged.
KeyCheck require_api_key(brisel_core::database::Pool& pool, std::optional<std::string_view> authorization);

}  // namespace app_lib::local_api::auth
