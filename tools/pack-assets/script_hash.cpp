#include "script_hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace pack_assets {

std::string script_hash_source(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int digest_len = 0;
  if (EVP_Digest(script.data(), script.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  // Standard alphabet with padding: 44 characters for 32 bytes, plus the terminator EVP writes.
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int base64_len = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), base64_len) + "'";
}

}  // namespace pack_assets
