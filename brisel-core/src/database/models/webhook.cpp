/*
 * Loads webhooks and their delivery records from rows, writes both as JSON and decides whether a
 * webhook wants an event type. Each from_row returns a full record or the first column's error.
 * The event types stay the stored text throughout: listens_to parses them anew on each call, while
 * write_json passes them on unparsed.
 */
#include "database/models/webhook.h"

#include <nlohmann/json.hpp>

#include "database/models/json_writer.h"
#include "database/models/row_fields.h"

namespace brisel_core::database::models {

DbResult<Webhook> Webhook::from_row(const Row& row) {
  Webhook w;
  return RowFields(row)
      .read(w.id, &Row::text, "id")
      .read(w.url, &Row::text, "url")
      .read(w.secret, &Row::text, "secret")
      .read(w.description, &Row::optional_text, "description")
      .read(w.event_types, &Row::text, "event_types")
      .read(w.enabled, &Row::boolean, "enabled")
      .read(w.payload_mode, &Row::text, "payload_mode")
      .read(w.created_at, &Row::time, "created_at")
      .read(w.updated_at, &Row::time, "updated_at")
      .read(w.name, &Row::optional_text, "name")
      .read(w.send_consent, &Row::boolean, "send_consent")
      .read(w.auto_tag, &Row::optional_text, "auto_tag")
      .finish(std::move(w));
}

// event_types goes out as a string holding JSON, not as a nested array: a stored ["x"] appears as
// "[\"x\"]". Switching it to raw would change the form clients receive and would break the whole
// object if the stored text were not valid JSON.
void Webhook::write_json(std::string& out) const {
  json::ObjectWriter(out)
      .text("id", id)
      .text("url", url)
      .text("secret", secret)
      .text("description", description)
      .text("event_types", event_types)
      .boolean("enabled", enabled)
      .text("payload_mode", payload_mode)
      .time("created_at", created_at)
      .time("updated_at", updated_at)
      .text("name", name)
      .boolean("send_consent", send_consent)
      .text("auto_tag", auto_tag)
      .close();
}

std::string Webhook::to_json() const { return json::to_json(*this); }

// Only the list of types is consulted here, not the enabled flag, so a disabled webhook can still
// answer true.
bool Webhook::listens_to(std::string_view event_type) const {
  // With exceptions off, text that is not JSON gives a discarded value instead of a throw. That
  // value is not an array, so the next test rejects it together with objects, numbers and bare
  // strings.
  const auto types = nlohmann::json::parse(event_types, nullptr, /*allow_exceptions=*/false);
  if (!types.is_array()) return false;
  // Remembers a match instead of returning at once, because the rest of the list must still be
  // checked: ["x",5] answers false for "x", although its first element matches. An empty array
  // leaves this false.
  bool found = false;
  for (const auto& element : types) {
    // One element that is not a text spoils the whole list, even after a match.
    if (!element.is_string()) return false;
    // get_ref compares without copying the string, but it throws when the element has another
    // type, so the string test above must come first.
    if (element.get_ref<const std::string&>() == event_type) found = true;
  }
  return found;
}

// The columns are read in this order, so when several would fail, the error names the earliest one
// listed.
DbResult<WebhookDelivery> WebhookDelivery::from_row(const Row& row) {
  WebhookDelivery d;
  return RowFields(row)
      .read(d.id, &Row::text, "id")
      .read(d.webhook_id, &Row::text, "webhook_id")
      .read(d.event_type, &Row::text, "event_type")
      .read(d.payload, &Row::text, "payload")
      .read(d.payload_mode, &Row::text, "payload_mode")
      .read(d.status, &Row::text, "status")
      .read(d.attempt_count, &Row::integer, "attempt_count")
      .read(d.max_attempts, &Row::integer, "max_attempts")
      .read(d.next_retry_at, &Row::optional_time, "next_retry_at")
      .read(d.last_error, &Row::optional_text, "last_error")
      .read(d.response_status_code, &Row::optional_integer, "response_status_code")
      .read(d.response_body_snippet, &Row::optional_text, "response_body_snippet")
      .read(d.created_at, &Row::time, "created_at")
      .read(d.updated_at, &Row::time, "updated_at")
      .read(d.delivered_at, &Row::optional_time, "delivered_at")
      .read(d.meeting_id, &Row::optional_text, "meeting_id")
      .read(d.payload_hash, &Row::optional_text, "payload_hash")
      .finish(std::move(d));
}

// The payload is written as an escaped string, like the event types of a webhook. A delivery
// without a response status, next retry or delivery time still has those keys, each with null.
void WebhookDelivery::write_json(std::string& out) const {
  json::ObjectWriter(out)
      .text("id", id)
      .text("webhook_id", webhook_id)
      .text("event_type", event_type)
      .text("payload", payload)
      .text("payload_mode", payload_mode)
      .text("status", status)
      .integer("attempt_count", attempt_count)
      .integer("max_attempts", max_attempts)
      .time("next_retry_at", next_retry_at)
      .text("last_error", last_error)
      .integer("response_status_code", response_status_code)
      .text("response_body_snippet", response_body_snippet)
      .time("created_at", created_at)
      .time("updated_at", updated_at)
      .time("delivered_at", delivered_at)
      .text("meeting_id", meeting_id)
      .text("payload_hash", payload_hash)
      .close();
}

std::string WebhookDelivery::to_json() const { return json::to_json(*this); }

}  // namespace brisel_core::database::models
