// Secrets and their comparison: random tokens from the system's secure generator, digests, and
// a comparison whose time does not depend on where two texts differ.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's digest context

namespace brisel_core::crypto {

// `bytes` random bytes as lower-case hexadecimal (twice as many characters). Throws
// std::runtime_error when the system generator fails: a weak secret is worse than none.
std::string random_hex(std::size_t bytes);

// Whether `a` and `b` are equal, in time that depends only on their lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

// The SHA-256 digest of `data` as lower-case hexadecimal.
std::string sha256_hex(std::string_view data);

// A SHA-256 digest of data that arrives in pieces (a file read a buffer at a time).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view piece);
  // The digest of everything given so far, as lower-case hexadecimal; call once.
  std::string hex_digest();

 private:
  evp_md_ctx_st* context_;
};

}  // namespace brisel_core::crypto
