#include "database/repositories/webhooks.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace brisel_core::database::repositories::webhooks {

std::string generate_secret() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes fails only when the system generator cannot be seeded; a weak secret is worse than none.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("the secure random generator failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace brisel_core::database::repositories::webhooks
