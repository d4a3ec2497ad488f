// The delivery log of webhooks and destinations, with each delivery's retry state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/models/webhook.h"
#include "database/pool.h"

namespace brisel_core::database::repositories::webhook_delivery {

// Every delivery this program creates may be tried this often.
inline constexpr std::int64_t kMaxAttempts = 48;

// What one attempt leaves on its row. Absent values are written as NULL, clearing earlier ones.
struct AttemptRecord {
  std::string status;  // "pending", "success" or "failed"
  std::int64_t attempt_count = 0;
  std::optional<DateTimeUtc> next_retry_at;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> response_status_code;
  std::optional<std::string> response_body_snippet;
};

struct DeliveryPage {
  std::vector<models::WebhookDelivery> deliveries;
  std::int64_t total = 0;
};

struct WebhookDeliveriesRepository {
  // A new "pending" delivery ("delivery-<uuid>", no attempt made, next try now), read back. The
  // delivery is not started here: the caller hands it to the delivery worker.
  static DbResult<models::WebhookDelivery> create_pending(Pool& pool, std::string_view webhook_id, std::string_view event_type,
                                                          std::string_view payload, std::string_view payload_mode);
  static DbResult<models::WebhookDelivery> create_pending_for_meeting(Pool& pool, std::string_view webhook_id,
                                                                      std::string_view event_type, std::string_view payload,
                                                                      std::string_view payload_mode,
                                                                      const std::optional<std::string>& meeting_id);
  static DbResult<std::optional<models::WebhookDelivery>> get(Pool& pool, std::string_view id);
  // Writes the attempt's columns; `delivered_at` is set only by a "success" and never cleared.
  static DbResult<void> record_attempt(Pool& pool, std::string_view id, const AttemptRecord& attempt);
  // One page, newest first, and the number of all matching rows. Limit and offset go to SQLite
  // as given (a negative limit means all).
  static DbResult<DeliveryPage> list(Pool& pool, const std::optional<std::string>& webhook_id, std::int64_t limit,
                                     std::int64_t offset);
  static DbResult<std::vector<models::WebhookDelivery>> list_for_meeting(Pool& pool, std::string_view meeting_id);
  // Every "pending" delivery, oldest first, whenever its next try is due.
  static DbResult<std::vector<models::WebhookDelivery>> find_due_for_retry(Pool& pool);
  // Puts a "failed" delivery back to "pending", due now; a row in any other state is left alone.
  static DbResult<void> reset_failed_for_retry(Pool& pool, std::string_view id);
};

}  // namespace brisel_core::database::repositories::webhook_delivery
