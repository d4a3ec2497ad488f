/*
 * Turns raw bytes, drawn from the kernel or computed by OpenSSL's SHA-256, into lower-case
 * hexadecimal text, and compares texts without an early exit at the first difference. Both digest
 * routes and the random route end in the same hex helper. For piecewise hashing, one OpenSSL
 * context lives from constructor to destructor: updates feed it and a single final call closes it.
 * Failures are thrown as std::runtime_error.
 */
#include "crypto/random.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace brisel_core::crypto {
namespace {

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first, so the byte 0xAF becomes "af".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  // The kernel's generator: the page server's token is drawn while the first window is made, and
  // OpenSSL's would be opened and seeded for it.
  std::vector<unsigned char> buffer(bytes);
  for (std::size_t filled = 0; filled < buffer.size();) {
    // getrandom may deliver fewer bytes than asked, so each pass requests only the rest, placed
    // after what is already filled.
    const ssize_t got = getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("the secure random generator failed");
    filled += static_cast<std::size_t>(got);
  }
  return hex(buffer.data(), buffer.size());
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must leave here.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return hex(digest, length);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    // A destructor does not run for an object whose constructor throws, so the context is freed
    // here; freeing null is harmless.
    EVP_MD_CTX_free(context_);
    throw std::runtime_error("SHA-256 failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::string_view piece) {
  if (EVP_DigestUpdate(context_, piece.data(), piece.size()) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalizing ends the context's computation; it takes no more data without a new init, which
  // this class never does.
  if (EVP_DigestFinal_ex(context_, digest, &length) != 1) throw std::runtime_error("SHA-256 failed");
  return hex(digest, length);
}

}  // namespace brisel_core::crypto
