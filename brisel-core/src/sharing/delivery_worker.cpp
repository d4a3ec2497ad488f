#include "sharing/delivery_worker.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "database/repositories/webhook_delivery.h"
#include "database/repositories/webhooks.h"
#include "log/log.h"
#include "sharing/signing.h"
#include "sync/meeting_work.h"
#include "text/unicode.h"

namespace brisel_core::sharing::delivery_worker {

namespace {

using database::models::Webhook;
using database::models::WebhookDelivery;
using database::repositories::webhook_delivery::AttemptRecord;
using database::repositories::webhook_delivery::WebhookDeliveriesRepository;
using database::repositories::webhooks::WebhooksRepository;

constexpr std::string_view kTarget = "brisel_core::sharing::delivery_worker";

// 500 characters take at most 4 bytes each in every charset a receiver is likely to name, and a
// byte-order mark 3 more: past this the body is read to its end but not kept.
constexpr std::size_t kKeptBytes = 8 * 1024;

void run_detached(const WorkerPtr& worker, std::function<void()> task) {
  if (worker->spawn) {
    worker->spawn(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
}

database::DateTimeUtc wall_now(const Worker& worker) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(worker.clock->wall_now());
}

std::string charset_of(std::string_view content_type) {
  const std::string lower = text::to_lower(content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lower.substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

// `bytes` in `charset` as UTF-8; nothing when ICU does not know the charset.
std::optional<std::string> decode(std::string_view bytes, const char* charset) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(charset, &status), &ucnv_close);
  if (U_FAILURE(status) || !converter) return std::nullopt;
  icu::UnicodeString decoded(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(), status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

// The meeting a delivery carries: its column, else the payload's "meeting_id".
std::optional<std::string> meeting_of(const WebhookDelivery& delivery) {
  if (delivery.meeting_id && !delivery.meeting_id->empty()) return delivery.meeting_id;
  const auto payload = nlohmann::json::parse(delivery.payload, nullptr, /*allow_exceptions=*/false);
  if (payload.is_object()) {
    if (auto id = payload.find("meeting_id"); id != payload.end() && id->is_string() && !id->get<std::string>().empty()) return id->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const http::HttpClient> webhook_http_client() {
  static const std::shared_ptr<const http::HttpClient> client = [] {
    http::ClientOptions options;
    options.total_timeout = kRequestTimeout;
    options.reuse_connections = true;
    return std::make_shared<const http::HttpClient>(options);
  }();
  return client;
}

std::chrono::seconds retry_delay(std::int64_t attempt) {
  const std::int64_t doublings = std::min<std::int64_t>(std::max<std::int64_t>(attempt - 1, 0), kMaxDoublings);
  return std::min(kBaseRetryDelay * (std::int64_t{1} << doublings), std::chrono::seconds(kMaxRetryDelay));
}

void SnippetReader::add(std::string_view piece) {
  if (kept_.size() >= kKeptBytes) return;
  kept_.append(piece.substr(0, kKeptBytes - kept_.size()));
}

std::string SnippetReader::text() const {
  std::string_view bytes = kept_;
  std::optional<std::string> decoded;
  // A byte-order mark outranks the header.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    decoded = text::replace_invalid_utf8(bytes.substr(3));
  } else if (bytes.starts_with("\xFF\xFE")) {
    decoded = decode(bytes.substr(2), "UTF-16LE");
  } else if (bytes.starts_with("\xFE\xFF")) {
    decoded = decode(bytes.substr(2), "UTF-16BE");
  } else if (content_type_) {
    const std::string charset = charset_of(*content_type_);
    if (!charset.empty() && charset != "utf-8" && charset != "utf8") decoded = decode(bytes, charset.c_str());
  }
  if (!decoded) decoded = text::replace_invalid_utf8(bytes);
  return std::string(text::first_chars(*decoded, kSnippetChars));
}

void spawn_attempt(const WorkerPtr& worker, Webhook webhook, WebhookDelivery delivery) {
  run_detached(worker, [worker, webhook = std::move(webhook), delivery = std::move(delivery)]() mutable {
    attempt_delivery(worker, std::move(delivery), webhook);
  });
}

void attempt_delivery(const WorkerPtr& worker, WebhookDelivery delivery, const Webhook& webhook) {
  // Held while the attempt sends: an erasure or deletion of the meeting cuts the request and waits
  // for the attempt to end before it changes the row, so what a later attempt reads below is the
  // row as the erasure left it.
  std::optional<sync::meeting_work::Claim> work;
  if (auto meeting = meeting_of(delivery)) work.emplace(std::move(*meeting));
  // The guard: only a row still pending at the count this task was handed is sent, and what is
  // sent is the row as stored now, never the copy the task was handed (an erasure may have
  // scrubbed the payload since).
  auto current = WebhookDeliveriesRepository::get(*worker->pool, delivery.id);
  if (!current) {
    log::error(kTarget, "Failed to reload webhook delivery {}: {}", delivery.id, current.error().display());
    return;
  }
  if (!*current || (*current)->status != "pending" || (*current)->attempt_count != delivery.attempt_count) return;
  delivery = std::move(**current);

  const std::int64_t attempt = delivery.attempt_count + 1;
  const std::int64_t timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(worker->clock->wall_now().time_since_epoch()).count();
  http::Request request;
  request.method = "POST";
  request.url = webhook.url;
  request.headers = {
      {"Content-Type", "application/json"},
      {"X-Brisel-Event", delivery.event_type},
      {"X-Brisel-Delivery-Id", delivery.id},
      {"X-Brisel-Timestamp", std::to_string(timestamp)},
      {"X-Brisel-Signature", signing::sign_payload(webhook.secret, timestamp, delivery.payload)},
  };
  request.body = delivery.payload;
  // A redirect within the address's origin is followed with the payload and its signature (a 301
  // or 302 too, never as a GET without it); one to another origin is the answer, since a payload
  // is never sent on to a host it was not meant for.
  request.delivers_body = true;

  const auto client = worker->client ? worker->client : webhook_http_client();
  std::optional<http::ResponseHead> head;
  std::optional<SnippetReader> snippet;
  auto sent = client->stream(
      request,
      [&](const http::ResponseHead& h) {
        head = h;
        snippet.emplace(h.header("content-type"));
        return true;
      },
      [&](std::string_view piece) {
        if (snippet) snippet->add(piece);
        return true;
      },
      work ? work->token().get() : nullptr);
  if (!sent && !head) {
    log::warn(kTarget, "Webhook delivery {} to {} errored: {}", delivery.id, webhook.url, sent.error().message);
    // A receiver whose redirects go round would get the payload again at every retry, as it just
    // got it at every hop: such an address is not tried again.
    schedule_retry_or_fail(worker, std::move(delivery), webhook, sent.error().message, attempt, std::nullopt, std::nullopt,
                           !sent.error().endless_redirects);
    return;
  }
  // A body that broke off after the head still leaves the status; its text then counts as empty.
  const int status = sent ? sent->status : head->status;
  const std::string text = sent && snippet ? snippet->text() : std::string();
  if (status >= 200 && status <= 299) {
    log::info(kTarget, "Webhook delivery {} to {} succeeded ({})", delivery.id, webhook.url, http::status_text(status));
    (void)WebhookDeliveriesRepository::record_attempt(*worker->pool, delivery.id,
                                                      AttemptRecord{"success", attempt, std::nullopt, std::nullopt, status, text});
    return;
  }
  const std::string error = (head ? http::redirect_not_followed(*head) : std::nullopt).value_or("Non-success response: " + http::status_text(status));
  log::warn(kTarget, "Webhook delivery {} to {} failed: {}", delivery.id, webhook.url, error);
  schedule_retry_or_fail(worker, std::move(delivery), webhook, error, attempt, status, text, status == 429 || status >= 500);
}

void schedule_retry_or_fail(const WorkerPtr& worker, WebhookDelivery delivery, const Webhook& webhook, const std::string& error,
                            std::int64_t attempt, std::optional<std::int64_t> status, std::optional<std::string> snippet,
                            bool retryable) {
  const auto delay = retry_delay(attempt);
  const auto next = wall_now(*worker) + delay;
  const auto deadline = delivery.created_at + kRetryWindow;
  if (retryable && attempt < delivery.max_attempts && next <= deadline) {
    (void)WebhookDeliveriesRepository::record_attempt(*worker->pool, delivery.id,
                                                      AttemptRecord{"pending", attempt, next, error, status, snippet});
    // Scheduled whether or not the row was written: a retry whose count no longer matches the
    // row ends at the guard, and the row waits for the next start.
    delivery.attempt_count = attempt;
    worker->clock->after(delay, [worker, delivery = std::move(delivery), webhook]() mutable {
      spawn_attempt(worker, std::move(webhook), std::move(delivery));
    });
    return;
  }
  if (retryable) {
    log::error(kTarget, "Webhook delivery {} to {} permanently failed after {} attempts: {}", delivery.id, webhook.url, attempt,
               error);
  } else {
    log::error(kTarget, "Webhook delivery {} to {} failed with a non-retryable response, giving up after {} attempt(s): {}",
               delivery.id, webhook.url, attempt, error);
  }
  (void)WebhookDeliveriesRepository::record_attempt(*worker->pool, delivery.id,
                                                    AttemptRecord{"failed", attempt, std::nullopt, error, status, snippet});
}

void resume_pending_deliveries(const WorkerPtr& worker) {
  auto pending = WebhookDeliveriesRepository::find_due_for_retry(*worker->pool);
  if (!pending) {
    log::error(kTarget, "Failed to load pending webhook deliveries on startup: {}", pending.error().display());
    return;
  }
  if (pending->empty()) return;
  log::info(kTarget, "Resuming {} pending webhook delivery(ies) after startup", pending->size());
  const auto now = wall_now(*worker);
  for (auto& delivery : *pending) {
    auto webhook = WebhooksRepository::get(*worker->pool, *worker->secrets, delivery.webhook_id);
    if (!webhook) {
      log::error(kTarget, "Failed to load webhook {} for resumed delivery: {}", delivery.webhook_id, webhook.error().display());
      continue;
    }
    if (!*webhook) continue;
    std::chrono::seconds delay{0};
    if (delivery.next_retry_at && *delivery.next_retry_at > now) {
      delay = std::chrono::duration_cast<std::chrono::seconds>(*delivery.next_retry_at - now);
    }
    if (delay.count() == 0) {
      spawn_attempt(worker, std::move(**webhook), std::move(delivery));
    } else {
      worker->clock->after(delay, [worker, delivery = std::move(delivery), webhook = std::move(**webhook)]() mutable {
        spawn_attempt(worker, std::move(webhook), std::move(delivery));
      });
    }
  }
}

std::expected<bool, std::string> retry_now(const WorkerPtr& worker, std::string_view delivery_id) {
  auto found = WebhookDeliveriesRepository::get(*worker->pool, delivery_id);
  if (!found) return std::unexpected("Failed to load delivery: " + found.error().display());
  if (!*found) return std::unexpected(std::string("Delivery not found"));
  auto delivery = std::move(**found);
  if (delivery.status == "failed") {
    if (auto reset = WebhookDeliveriesRepository::reset_failed_for_retry(*worker->pool, delivery.id); !reset) {
      return std::unexpected("Failed to reset delivery for retry: " + reset.error().display());
    }
    delivery.status = "pending";
  } else if (delivery.status != "pending") {
    return false;
  }
  auto webhook = WebhooksRepository::get(*worker->pool, *worker->secrets, delivery.webhook_id);
  if (!webhook) return std::unexpected("Failed to load webhook: " + webhook.error().display());
  if (!*webhook) return std::unexpected(std::string("Webhook for this delivery no longer exists"));
  spawn_attempt(worker, std::move(**webhook), std::move(delivery));
  return true;
}

}  // namespace brisel_core::sharing::delivery_worker
