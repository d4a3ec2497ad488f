// Secrets and their comparison: random tokens from the system's secure generator, digests, and
// a comparison whose time does not depend on where two texts differ.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisel_core::crypto {

// `bytes` random bytes as lower-case hexadecimal (twice as many characters). Throws
// std::runtime_error when the system generator fails: a weak secret is worse than none.
std::string random_hex(std::size_t bytes);

// Whether `a` and `b` are equal, in time that depends only on their lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

// The SHA-256 digest of `data` as lower-case hexadecimal.
std::string sha256_hex(std::string_view data);

}  // namespace brisel_core::crypto
