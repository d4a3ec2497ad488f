// Webhooks and delivery destinations, their signing secrets kept in the secret store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/models/webhook.h"
#include "database/pool.h"
#include "secrets/secret_store.h"

namespace brisel_core::database::repositories::webhooks {

// A new signing secret: 32 random bytes from the system's secure generator, as 64 lower-case hex digits.
std::string generate_secret();

struct WebhooksRepository {
  // The enabled webhooks that listen to `event_type` (Webhook::listens_to), in the database's
  // order, each with its signing secret. Rows whose event types do not read are skipped.
  static DbResult<std::vector<models::Webhook>> find_enabled_for_event(Pool& pool, secrets::SecretStore& secrets,
                                                                       std::string_view event_type);
};

}  // namespace brisel_core::database::repositories::webhooks
