#include "database/repositories/webhooks.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "database/repositories/secret_fields.h"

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

namespace brisel_core::database::repositories::webhooks {

DbResult<std::vector<models::Webhook>> WebhooksRepository::find_enabled_for_event(Pool& pool, secrets::SecretStore& secrets,
                                                                                  std::string_view event_type) {
  DbResult<std::vector<models::Webhook>> enabled = [&]() -> decltype(enabled) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->fetch_all<models::Webhook>("SELECT * FROM webhooks WHERE enabled = 1", {}, models::Webhook::from_row);
  }();
  if (!enabled) return enabled;
  std::vector<models::Webhook> listening;
  for (auto& webhook : *enabled) {
    if (!webhook.listens_to(event_type)) continue;
    // The column is NOT NULL: once its secret is in the store it holds the empty text.
    secret_fields::Legacy legacy{webhook.secret, [&pool, id = webhook.id, value = webhook.secret]() -> DbResult<void> {
                                   auto conn = pool.acquire();
                                   if (!conn) return std::unexpected(conn.error());
                                   auto changed = (*conn)->execute("UPDATE webhooks SET secret = '' WHERE id = ? AND secret = ?", {id, value});
                                   if (!changed) return std::unexpected(changed.error());
                                   return {};
                                 }};
    auto secret = secret_fields::read(secrets, secrets::names::webhook_secret(webhook.id), legacy,
                                      "brisel_core::database::repositories::webhooks");
    if (!secret) return std::unexpected(secret.error());
    webhook.secret = secret->value_or(std::string());
    listening.push_back(std::move(webhook));
  }
  return listening;
}

}  // namespace brisel_core::database::repositories::webhooks
