/*
 * Builds the signed message, runs OpenSSL's one-call HMAC over it and spells the digest in hex,
 * keeping no state between calls.
 */
#include "sharing/signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace brisel_core::sharing::signing {

std::string sign_payload(std::string_view secret, std::int64_t timestamp, std::string_view body) {
  // The time is part of the signed bytes: timestamp 1700 and body {} give the message 1700.{}
  // here.
  const std::string message = std::to_string(timestamp) + "." + std::string(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // HMAC hashes a key longer than the block size first, as RFC 2104 asks.
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), mac, &mac_len) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256=";
  // Seven characters of prefix and two digits for each of the 32 digest bytes, 71 in all.
  out.reserve(7 + 2 * mac_len);
  for (unsigned int i = 0; i < mac_len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xF]);
  }
  return out;
}

}  // namespace brisel_core::sharing::signing
