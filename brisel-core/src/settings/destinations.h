// Destinations: every webhook row as the pages see it (a place a meeting's outcome is sent to),
// with its latest delivery result, the check of a destination URL and the sample outcome a
// destination test sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/models/webhook.h"
#include "database/pool.h"
#include "secrets/secret_store.h"

namespace brisel_core::settings::destinations {

inline constexpr std::string_view kFullContent = "full_content";
inline constexpr std::string_view kMetadataOnly = "metadata_only";

// The summary of one delivery row.
struct DestinationResult {
  bool ok = false;  // status "success"
  std::string status;
  std::optional<std::int64_t> response_status_code;
  std::optional<std::string> last_error;
  std::int64_t attempt_count = 0;
  std::int64_t max_attempts = 0;
  database::DateTimeUtc at{};  // the row's updated_at

  // {"ok","status","response_status_code","last_error","attempt_count","max_attempts","at"}
  void write_json(std::string& out) const;
};

// One webhook row as a destination; its secret, event types and description are not part of it.
struct Destination {
  std::string id;
  std::string name;  // the URL when the row has no name; an empty name stays empty
  std::string url;
  bool send_transcript = false;  // payload mode exactly "full_content"
  bool send_consent = false;
  std::optional<std::string> auto_tag;
  bool enabled = false;
  std::optional<DestinationResult> last_result;

  // {"id","name","url","send_transcript","send_consent","auto_tag","enabled","last_result"}
  void write_json(std::string& out) const;
};

// The answer of a destination test: the status when an answer arrived, else the client's error.
struct DestinationTestResult {
  bool ok = false;
  std::optional<std::uint16_t> status_code;
  std::optional<std::string> status_text;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> error;
  std::optional<std::string> detail;

  // {"ok","status_code","status_text","elapsed_ms","error","detail"}
  void write_json(std::string& out) const;
};

// The destination view of `row`, with `latest` (its latest attempted delivery, if any) as result.
Destination to_destination(database::models::Webhook row, const database::models::WebhookDelivery* latest);

// Every webhook row as a destination, newest first, each with its latest attempted delivery that
// is not a test ping (one statement for all of them). Fails with "Failed to list destinations: …"
// or "Failed to load delivery results: …".
std::expected<std::vector<Destination>, std::string> list_destinations(database::Pool& pool, secrets::SecretStore& secrets);

// Nothing when `url`, trimmed of Unicode white space, is an absolute http or https URL (scheme in
// any case); else "That URL doesn't look right" or "Use an http:// or https:// URL".
std::optional<std::string> validate_destination_url(std::string_view url);

// A new signing secret: 64 lower-case hex digits.
std::string generate_secret();

// The JSON text of the sample outcome a destination test sends: compact, keys in byte order, no
// consent, the transcript of one sample line only when asked for; "startedAt" and "sentAt" are
// the same current time.
std::string sample_outcome_payload(bool include_transcript, std::string_view app_version);

// What a destination test needs besides the URL; the secret is used as given, never trimmed.
struct TestRequest {
  std::string url;
  std::string secret;
  bool send_transcript = false;
  bool send_consent = false;  // changes nothing in the sample
  std::string app_version;
};

// The whole-request limit of a test, and how much of an error body it examines.
inline constexpr std::chrono::seconds kTestTimeout{12};
inline constexpr std::size_t kTestErrorBodyBytes = 4096;

// Posts the signed sample outcome ("test.ping", delivery id "test-<uuid>") to the URL with a client
// of its own and reports what came back. A receiver that refuses or cannot be reached is a result
// with `ok` false; only an unusable URL fails, with its message. Writes and logs nothing.
std::expected<DestinationTestResult, std::string> test_destination(const TestRequest& request);

}  // namespace brisel_core::settings::destinations
