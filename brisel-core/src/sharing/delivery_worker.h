// Sends webhook and destination deliveries: each `webhook_deliveries` row is signed, posted,
// recorded attempt by attempt, and retried with back-off until it succeeds, runs out of attempts
// or time, or the receiver's answer says retrying is pointless. Pending rows a previous run left
// are resumed once at start-up.
//
// Every attempt and every waiting retry is a task of its own; no lock is taken. What stops a stale
// or repeated task from sending a delivery twice is the guard at the start of each attempt: the
// row must still be "pending" with the attempt count the task was handed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/models/webhook.h"
#include "database/pool.h"
#include "http/http_client.h"
#include "secrets/secret_store.h"
#include "sync/clock.h"

namespace brisel_core::sharing::delivery_worker {

inline constexpr std::chrono::seconds kRequestTimeout{12};
inline constexpr std::size_t kSnippetChars = 500;
inline constexpr std::chrono::seconds kBaseRetryDelay{60};
inline constexpr int kMaxDoublings = 16;
inline constexpr std::chrono::seconds kMaxRetryDelay{1800};
inline constexpr std::chrono::seconds kRetryWindow{86400};

// What the worker runs on. The pool and store are held while any of its tasks runs.
struct Worker {
  std::shared_ptr<database::Pool> pool;
  std::shared_ptr<secrets::SecretStore> secrets;
  // Times and retry waits.
  std::shared_ptr<sync::Clock> clock = sync::system_clock();
  // Null: the process's webhook client (`webhook_http_client`).
  std::shared_ptr<const http::HttpClient> client{};
  // Starts a task detached; null: a thread of its own. Attempts block on the network.
  std::function<void(std::function<void()>)> spawn{};
};
using WorkerPtr = std::shared_ptr<const Worker>;

// The one client every delivery of the process goes through, made at first use: the whole request
// within 12 s, connections to a receiver kept for the next attempt.
std::shared_ptr<const http::HttpClient> webhook_http_client();

// The wait after failed attempt `n`: 60 s doubled n - 1 times (at most 16), at most 1,800 s.
std::chrono::seconds retry_delay(std::int64_t attempt);

// The start of a response body as text: decoded by a byte-order mark, else by the charset its
// Content-Type names (UTF-8 when none or an unknown one), malformed bytes replaced; at most 500
// characters. Fed piece by piece, it keeps only the bytes those characters can need.
class SnippetReader {
 public:
  explicit SnippetReader(std::optional<std::string> content_type) : content_type_(std::move(content_type)) {}
  void add(std::string_view piece);
  std::string text() const;

 private:
  std::optional<std::string> content_type_;
  std::string kept_;
};

// Starts one attempt of `delivery` as a detached task and returns at once.
void spawn_attempt(const WorkerPtr& worker, database::models::Webhook webhook, database::models::WebhookDelivery delivery);

// One attempt, on the calling thread; a failure hands over to `schedule_retry_or_fail`.
void attempt_delivery(const WorkerPtr& worker, database::models::WebhookDelivery delivery,
                      const database::models::Webhook& webhook);

// After failed attempt `attempt`: records the row "pending" and schedules the next attempt, or
// records it "failed".
void schedule_retry_or_fail(const WorkerPtr& worker, database::models::WebhookDelivery delivery,
                            const database::models::Webhook& webhook, const std::string& error, std::int64_t attempt,
                            std::optional<std::int64_t> status, std::optional<std::string> snippet, bool retryable);

// The start-up pass: every pending row, oldest first, attempted when its next time comes.
void resume_pending_deliveries(const WorkerPtr& worker);

// The manual retry of one delivery: a "failed" row is put back to "pending" and attempted at
// once, a "pending" one is attempted as it is; false for any other (a delivered one). Errors are
// the texts the pages show.
std::expected<bool, std::string> retry_now(const WorkerPtr& worker, std::string_view delivery_id);

}  // namespace brisel_core::sharing::delivery_worker
