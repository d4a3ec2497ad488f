// Destinations and webhooks of `webhooks`, and their delivery log `webhook_deliveries`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/connection.h"

namespace brisel_core::database::models {

struct Webhook {
  std::string id;
  std::string url;
  std::string secret;  // the signing secret; written in the JSON form, never to a log
  std::optional<std::string> description;
  std::string event_types;  // JSON array of event-type names, as stored
  bool enabled = false;
  std::string payload_mode;  // "metadata_only" or "full_content"
  DateTimeUtc created_at{};
  DateTimeUtc updated_at{};
  std::optional<std::string> name;
  bool send_consent = false;
  std::optional<std::string> auto_tag;

  // Reads the fields by column name.
  static DbResult<Webhook> from_row(const Row& row);
  // Appends the JSON object to `out`.
  void write_json(std::string& out) const;
  std::string to_json() const;

  // True when `event_types` is a JSON array of texts one of which is `event_type`, byte for byte.
  // Anything else (a bare text, an array holding a number, text that is not JSON) listens to nothing.
  bool listens_to(std::string_view event_type) const;
};

struct WebhookDelivery {
  std::string id;
  std::string webhook_id;
  std::string event_type;
  std::string payload;  // the JSON body sent, as text
  std::string payload_mode;
  std::string status;  // "pending", "success" or "failed"
  std::int64_t attempt_count = 0;
  std::int64_t max_attempts = 0;
  std::optional<DateTimeUtc> next_retry_at;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> response_status_code;
  std::optional<std::string> response_body_snippet;
  DateTimeUtc created_at{};
  DateTimeUtc updated_at{};
  std::optional<DateTimeUtc> delivered_at;
  std::optional<std::string> meeting_id;
  std::optional<std::string> payload_hash;

  // Reads the fields by column name.
  static DbResult<WebhookDelivery> from_row(const Row& row);
  // Appends the JSON object to `out`.
  void write_json(std::string& out) const;
  std::string to_json() const;
};

}  // namespace brisel_core::database::models
