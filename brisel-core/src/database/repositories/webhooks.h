// Webhooks and delivery destinations, their signing secrets kept in the secret store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/models/webhook.h"
#include "database/pool.h"
#include "secrets/secret_store.h"

namespace brisel_core::database::repositories::webhooks {

// A new signing secret: 32 random bytes from the system's secure generator, as 64 lower-case hex digits.
std::string generate_secret();

// Every read below that turns a row into a `Webhook` fills `secret` from the store, moving a secret
// an older version left in the `secret` column into the store first (the column is blanked only
// once the store holds it). The column is always written empty.
struct WebhooksRepository {
  // Inserts a new enabled webhook ("webhook-<uuid>") with a fresh secret and reads it back. The
  // URL is stored as given. When the store refuses the secret the row is deleted again.
  static DbResult<models::Webhook> create(Pool& pool, secrets::SecretStore& secrets, std::string_view url,
                                          const std::optional<std::string>& description,
                                          const std::vector<std::string>& event_types, std::string_view payload_mode);
  static DbResult<std::optional<models::Webhook>> get(Pool& pool, secrets::SecretStore& secrets, std::string_view id);
  // All webhooks, newest first.
  static DbResult<std::vector<models::Webhook>> list(Pool& pool, secrets::SecretStore& secrets);
  // The enabled webhook whose `auto_tag` is `tag`, in any ASCII letter case.
  static DbResult<std::optional<models::Webhook>> find_by_auto_tag(Pool& pool, secrets::SecretStore& secrets,
                                                                   std::string_view tag);
  // The enabled webhooks that listen to `event_type` (Webhook::listens_to), in the database's
  // order, each with its signing secret. Rows whose event types do not read are skipped.
  static DbResult<std::vector<models::Webhook>> find_enabled_for_event(Pool& pool, secrets::SecretStore& secrets,
                                                                       std::string_view event_type);
  // Rewrites URL, description, event types and payload mode; true when a row has the id.
  static DbResult<bool> update(Pool& pool, std::string_view id, std::string_view url,
                               const std::optional<std::string>& description, const std::vector<std::string>& event_types,
                               std::string_view payload_mode);
  static DbResult<bool> set_enabled(Pool& pool, std::string_view id, bool enabled);
  // A new secret in place of the old one; nothing (and nothing written) when no row has the id.
  static DbResult<std::optional<std::string>> regenerate_secret(Pool& pool, secrets::SecretStore& secrets,
                                                                std::string_view id);
  // Destinations (webhook_destinations.cpp).
  // A new destination: a row as `create` makes it (URL trimmed, the two outcome events), then its
  // trimmed name and send-consent switch, then `secret` in place of the generated one unless it is
  // empty. Separate writes: a failure after the insert leaves the row with what was done so far.
  static DbResult<models::Webhook> create_destination(Pool& pool, secrets::SecretStore& secrets, std::string_view name,
                                                      std::string_view url, std::string_view secret, bool send_transcript,
                                                      bool send_consent);
  // Sets trimmed name and URL, the payload mode and the send-consent switch in one statement;
  // true when a row has the id. Event types, secret, description and tag stay as they were.
  static DbResult<bool> update_destination(Pool& pool, std::string_view id, std::string_view name, std::string_view url,
                                           bool send_transcript, bool send_consent);
  // In one transaction, moves the automatic-send tag to the row `id` (taking it from any other row
  // that holds it in any letter case), or clears the row's tag when `tag` is absent. False, with
  // nothing changed, when no row has the id.
  static DbResult<bool> set_auto_tag(Pool& pool, std::string_view id, const std::optional<std::string>& tag);
  // Deletes the row (its deliveries go with it) and its secret; true when a row was deleted.
  static DbResult<bool> remove(Pool& pool, secrets::SecretStore& secrets, std::string_view id);
};

// The event types as stored: compact JSON array text in the given order. Fails with a protocol
// error "Failed to serialize event_types: ..." for a name that is not UTF-8.
DbResult<std::string> event_types_text(const std::vector<std::string>& event_types);

}  // namespace brisel_core::database::repositories::webhooks
