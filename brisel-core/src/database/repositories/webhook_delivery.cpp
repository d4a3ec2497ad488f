/*
 * Stores webhook deliveries as rows that move between "pending", "success" and "failed", and reads
 * them back for the log and for retries. A delivery is inserted as pending, each attempt's outcome
 * is written over the row by record_attempt, and reset_failed_for_retry can make a failed one
 * pending again. No request is sent here, and the methods share no state but the table; each takes
 * its own connection from the pool.
 */
#include "database/repositories/webhook_delivery.h"

#include "crypto/random.h"
#include "text/uuid.h"

namespace brisel_core::database::repositories::webhook_delivery {

DbResult<models::WebhookDelivery> WebhookDeliveriesRepository::create_pending(Pool& pool, std::string_view webhook_id,
                                                                             std::string_view event_type,
                                                                             std::string_view payload,
                                                                             std::string_view payload_mode) {
  // Without a meeting the column is NULL, which the equality test in list_for_meeting does not
  // match.
  return create_pending_for_meeting(pool, webhook_id, event_type, payload, payload_mode, std::nullopt);
}

DbResult<models::WebhookDelivery> WebhookDeliveriesRepository::create_pending_for_meeting(
    Pool& pool, std::string_view webhook_id, std::string_view event_type, std::string_view payload,
    std::string_view payload_mode, const std::optional<std::string>& meeting_id) {
  const std::string id = "delivery-" + text::new_uuid_v4();
  const auto now = now_utc();
  // Taken over the payload exactly as it is stored in the row, so the two columns belong together.
  const std::string hash = crypto::sha256_hex(payload);
  {
    // The block ends this connection's scope before get acquires its own, so one call does not
    // hold two at once.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    // One `now` fills next_retry_at, created_at and updated_at, so the three are equal on a new
    // row. The values are bound by position and must follow the column order, with status and
    // attempt_count left out as literals.
    auto inserted = (*conn)->execute(
        "INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, payload_mode, status, attempt_count, "
        "max_attempts, next_retry_at, created_at, updated_at, meeting_id, payload_hash) "
        "VALUES (?, ?, ?, ?, ?, 'pending', 0, ?, ?, ?, ?, ?, ?)",
        {id, webhook_id, event_type, payload, payload_mode, kMaxAttempts, now, now, now, meeting_id, hash});
    if (!inserted) return std::unexpected(inserted.error());
  }
  auto read = get(pool, id);
  if (!read) return std::unexpected(read.error());
  // A row that is gone by the time it is read back becomes an error, so a successful answer always
  // carries a delivery.
  if (!*read) return std::unexpected(DbError::row_not_found());
  return std::move(**read);
}

// An unknown id is no error: the result succeeds with an empty optional.
DbResult<std::optional<models::WebhookDelivery>> WebhookDeliveriesRepository::get(Pool& pool, std::string_view id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_optional<models::WebhookDelivery>("SELECT * FROM webhook_deliveries WHERE id = ?", {id},
                                                          models::WebhookDelivery::from_row);
}

// Overwrites the row with the outcome as given. attempt_count is the new total and not an
// increment, so after a third try the caller passes 3. An id that matches no row still answers
// success, because the number of changed rows is not looked at.
DbResult<void> WebhookDeliveriesRepository::record_attempt(Pool& pool, std::string_view id, const AttemptRecord& attempt) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  const auto now = now_utc();
  // The status is bound twice, once for its column and once for the CASE, and so is `now`. A
  // repeated "success" moves delivered_at to the newer time, while any other status leaves it as
  // it was.
  auto changed = (*conn)->execute(
      "UPDATE webhook_deliveries SET status = ?, attempt_count = ?, next_retry_at = ?, last_error = ?, "
      "response_status_code = ?, response_body_snippet = ?, updated_at = ?, "
      "delivered_at = CASE WHEN ? = 'success' THEN ? ELSE delivered_at END WHERE id = ?",
      {attempt.status, attempt.attempt_count, attempt.next_retry_at, attempt.last_error, attempt.response_status_code,
       attempt.response_body_snippet, now, attempt.status, now, id});
  if (!changed) return std::unexpected(changed.error());
  return {};
}

DbResult<DeliveryPage> WebhookDeliveriesRepository::list(Pool& pool, const std::optional<std::string>& webhook_id,
                                                         std::int64_t limit, std::int64_t offset) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto count = [](const Row& r) { return r.integer("n"); };
  DeliveryPage page;
  if (webhook_id) {
    // The count ignores limit and offset: with 25 matching rows, limit 10 and offset 20, the page
    // holds 5 deliveries and total is 25.
    auto total = (*conn)->fetch_one<std::int64_t>("SELECT COUNT(*) AS n FROM webhook_deliveries WHERE webhook_id = ?",
                                                  {*webhook_id}, count);
    if (!total) return std::unexpected(total.error());
    page.total = *total;
    auto rows = (*conn)->fetch_all<models::WebhookDelivery>(
        "SELECT * FROM webhook_deliveries WHERE webhook_id = ? ORDER BY created_at DESC LIMIT ? OFFSET ?",
        {*webhook_id, limit, offset}, models::WebhookDelivery::from_row);
    if (!rows) return std::unexpected(rows.error());
    page.deliveries = std::move(*rows);
  } else {
    auto total = (*conn)->fetch_one<std::int64_t>("SELECT COUNT(*) AS n FROM webhook_deliveries", {}, count);
    if (!total) return std::unexpected(total.error());
    page.total = *total;
    auto rows = (*conn)->fetch_all<models::WebhookDelivery>(
        "SELECT * FROM webhook_deliveries ORDER BY created_at DESC LIMIT ? OFFSET ?", {limit, offset},
        models::WebhookDelivery::from_row);
    if (!rows) return std::unexpected(rows.error());
    page.deliveries = std::move(*rows);
  }
  return page;
}

DbResult<std::vector<models::WebhookDelivery>> WebhookDeliveriesRepository::list_for_meeting(Pool& pool,
                                                                                            std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<models::WebhookDelivery>(
      "SELECT * FROM webhook_deliveries WHERE meeting_id = ? ORDER BY created_at DESC", {meeting_id},
      models::WebhookDelivery::from_row);
}

DbResult<std::vector<models::WebhookDelivery>> WebhookDeliveriesRepository::find_due_for_retry(Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Only the status narrows the query. next_retry_at and attempt_count come back in the rows, so a
  // caller to whom either matters has to check it there.
  return (*conn)->fetch_all<models::WebhookDelivery>(
      "SELECT * FROM webhook_deliveries WHERE status = 'pending' ORDER BY created_at ASC", {},
      models::WebhookDelivery::from_row);
}

DbResult<void> WebhookDeliveriesRepository::reset_failed_for_retry(Pool& pool, std::string_view id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  const auto now = now_utc();
  // The status test sits in the UPDATE itself, so a delivery that has just left "failed" cannot be
  // reopened between a check and the write. attempt_count and last_error keep their values, and a
  // row left alone still answers success.
  auto changed = (*conn)->execute(
      "UPDATE webhook_deliveries SET status = 'pending', next_retry_at = ?, updated_at = ? WHERE id = ? AND status = 'failed'",
      {now, now, id});
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace brisel_core::database::repositories::webhook_delivery
