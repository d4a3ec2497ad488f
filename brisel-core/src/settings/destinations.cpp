/*
 * Turns webhook rows into the destination records the pages read as JSON, checks destination URLs,
 * and posts a signed sample outcome on request. Listing takes two reads: the rows come from the
 * webhook repository, then one statement fetches the latest deliveries, which are joined to the
 * rows by webhook id in memory. A test passes through the URL check, the sample payload, its
 * signature and a streamed POST, and touches no database. No state is kept between calls.
 */
#include "settings/destinations.h"

#include <curl/curl.h>

#include <memory>
#include <chrono>
#include <unordered_map>

#include "database/date_time.h"
#include "database/models/json_writer.h"
#include "database/repositories/webhooks.h"
#include "http/http_client.h"
#include "sharing/signing.h"
#include "text/unicode.h"
#include "text/uuid.h"
#include "settings/response_detail.h"

namespace brisel_core::settings::destinations {
namespace {

namespace json = database::models::json;
using database::models::Webhook;
using database::models::WebhookDelivery;

constexpr std::string_view kUnreadableUrl = "That URL doesn't look right";
constexpr std::string_view kWrongScheme = "Use an http:// or https:// URL";

// The latest attempted delivery of every webhook; ties on updated_at all come back, and the first
// one returned wins when they are matched to the rows.
constexpr const char* kLatestResults =
    "SELECT d.* FROM webhook_deliveries d "
    "WHERE d.event_type != 'test.ping' AND d.attempt_count > 0 AND d.updated_at = ("
    "SELECT MAX(l.updated_at) FROM webhook_deliveries l "
    "WHERE l.webhook_id = d.webhook_id AND l.event_type != 'test.ping' AND l.attempt_count > 0)";

// The scheme a URL opens with ("ALPHA *( ALPHA / DIGIT / + / - / . )" and a colon), lower-cased.
std::optional<std::string> leading_scheme(std::string_view url) {
  // "mailto:x" yields "mailto", while ":x" and "9p:x" yield nothing, because a scheme needs at
  // least one character and must start with a letter.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(url[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return text::ascii_lower(url.substr(0, colon));
}

}  // namespace

void DestinationResult::write_json(std::string& out) const {
  json::ObjectWriter(out)
      .boolean("ok", ok)
      .text("status", status)
      .integer("response_status_code", response_status_code)
      .text("last_error", last_error)
      .integer("attempt_count", attempt_count)
      .integer("max_attempts", max_attempts)
      .time("at", at)
      .close();
}

void Destination::write_json(std::string& out) const {
  // The nested object is built apart and inserted unescaped by raw(), so this string must hold a
  // complete JSON value at all times; "null" serves when there is no delivery.
  std::string result = "null";
  if (last_result) {
    result.clear();
    last_result->write_json(result);
  }
  json::ObjectWriter(out)
      .text("id", id)
      .text("name", name)
      .text("url", url)
      .boolean("send_transcript", send_transcript)
      .boolean("send_consent", send_consent)
      .text("auto_tag", auto_tag)
      .boolean("enabled", enabled)
      .raw("last_result", result)
      .close();
}

void DestinationTestResult::write_json(std::string& out) const {
  json::ObjectWriter writer(out);
  writer.boolean("ok", ok);
  // The absent status is written out as null so that the key stays present for the reader.
  if (status_code) {
    writer.integer("status_code", std::int64_t{*status_code});
  } else {
    writer.raw("status_code", "null");
  }
  writer.text("status_text", status_text).unsigned64("elapsed_ms", elapsed_ms).text("error", error).text("detail", detail).close();
}

Destination to_destination(Webhook row, const WebhookDelivery* latest) {
  Destination d;
  // This must run before row.url is moved from below, since a row without a name copies its URL
  // here. A name that is present but empty counts as a name.
  d.name = row.name ? std::move(*row.name) : row.url;
  d.id = std::move(row.id);
  d.url = std::move(row.url);
  d.send_transcript = row.payload_mode == kFullContent;
  d.send_consent = row.send_consent;
  d.auto_tag = std::move(row.auto_tag);
  d.enabled = row.enabled;
  if (latest != nullptr) {
    // The initialisers are positional and follow the field order in the header; the two
    // neighbouring integers at the end could be swapped without a compile error.
    d.last_result = DestinationResult{latest->status == "success", latest->status,        latest->response_status_code,
                                      latest->last_error,          latest->attempt_count, latest->max_attempts,
                                      latest->updated_at};
  }
  return d;
}

std::expected<std::vector<Destination>, std::string> list_destinations(database::Pool& pool, secrets::SecretStore& secrets) {
  auto rows = database::repositories::webhooks::WebhooksRepository::list(pool, secrets);
  if (!rows) return std::unexpected("Failed to list destinations: " + rows.error().display());
  std::vector<WebhookDelivery> latest;
  {
    // The scope ends this function's hold on the connection before the rows are joined, which
    // needs only memory.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Failed to load delivery results: " + conn.error().display());
    auto found = (*conn)->fetch_all<WebhookDelivery>(kLatestResults, {}, WebhookDelivery::from_row);
    if (!found) return std::unexpected("Failed to load delivery results: " + found.error().display());
    latest = std::move(*found);
  }
  // Keys and values point into `latest`, so that vector must not be changed or moved while the map
  // is in use.
  std::unordered_map<std::string_view, const WebhookDelivery*> by_webhook;
  // try_emplace leaves an existing entry alone, which is what makes the first delivery win when
  // several share the newest updated_at.
  for (const auto& delivery : latest) by_webhook.try_emplace(delivery.webhook_id, &delivery);
  std::vector<Destination> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // The lookup has to come before the row is moved into to_destination, because it reads row.id.
    // A webhook whose deliveries were never attempted, or were only test pings, is not found and
    // gets no last result.
    const auto it = by_webhook.find(row.id);
    out.push_back(to_destination(std::move(row), it == by_webhook.end() ? nullptr : it->second));
  }
  return out;
}

std::optional<std::string> validate_destination_url(std::string_view url) {
  const std::string trimmed(text::trim_unicode_space(url));
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::string(kUnreadableUrl);
  std::optional<std::string> scheme;
  if (curl_url_set(handle.get(), CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* part = nullptr;
    // libcurl allocates the returned part, so it is copied first and then released with curl_free.
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part != nullptr) {
      scheme = text::ascii_lower(part);
      curl_free(part);
    }
    if (!scheme) return std::string(kUnreadableUrl);
  } else {
    // libcurl reads only URLs with an authority ("scheme://host"); an absolute URL of another
    // kind ("mailto:…") still names its scheme, and that is what the user must change.
    scheme = leading_scheme(trimmed);
    // An http or https text that libcurl refused is malformed in some other way, and telling the
    // user to use http would mislead. "mailto:x" passes this line and ends at the wrong-scheme
    // message.
    if (!scheme || *scheme == "http" || *scheme == "https") return std::string(kUnreadableUrl);
  }
  if (*scheme == "http" || *scheme == "https") return std::nullopt;
  return std::string(kWrongScheme);
}

std::string generate_secret() { return database::repositories::webhooks::generate_secret(); }

std::string sample_outcome_payload(bool include_transcript, std::string_view app_version) {
  const std::string now = database::to_db_text(database::now_utc());
  std::string out;
  out.reserve(512);
  // The writer emits keys in call order: device, outcome, sentAt, session, test, transcript. A new
  // key must be slotted in at its byte-order place, and each nested object must be closed before
  // it is handed to raw().
  json::ObjectWriter top(out);
  std::string device;
  json::ObjectWriter(device).text("appVersion", app_version).text("model", std::string_view("sample")).close();
  top.raw("device", device);
  std::string outcome;
  json::ObjectWriter(outcome)
      .raw("actions", "[\"This is a sample action.\"]")
      .raw("decisions", "[\"This is a sample decision.\"]")
      .raw("notes", "[]")
      .text("summary", std::string_view("A sample outcome from Brisel. No real session was sent."))
      .close();
  top.raw("outcome", outcome).text("sentAt", now);
  std::string session;
  json::ObjectWriter(session)
      .real("duration", 2880.0)
      .text("id", std::string_view("sample"))
      .raw("languages", "[\"da\",\"en\"]")
      .text("startedAt", now)
      .raw("tag", "null")
      .text("title", std::string_view("Sample session"))
      .close();
  top.raw("session", session).boolean("test", true);
  // Without a transcript the key is left out altogether, not written as null.
  if (include_transcript) {
    std::string line;
    json::ObjectWriter(line).boolean("edited", false).text("speaker", std::string_view("Speaker A")).real("t", 0.0).text("text", std::string_view("This is a sample line.")).close();
    top.raw("transcript", "[" + line + "]");
  }
  top.close();
  return out;
}

std::expected<DestinationTestResult, std::string> test_destination(const TestRequest& request) {
  // The check runs first, so an unusable URL returns before anything is signed or sent.
  if (auto refused = validate_destination_url(request.url)) return std::unexpected(*refused);
  const std::string body = sample_outcome_payload(request.send_transcript, request.app_version);
  const std::int64_t timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The signature covers this exact body and timestamp; both are sent unchanged below, and
  // altering either after this point would make the signature mismatch.
  const std::string signature = sharing::signing::sign_payload(request.secret, timestamp, body);

  // A client of its own: a test never shares connections with the deliveries, nor waits on them.
  http::ClientOptions options;
  options.total_timeout = kTestTimeout;
  const http::HttpClient client(options);

  http::Request post;
  post.method = "POST";
  // The check accepts surrounding white space, so the URL is trimmed again before it is used.
  post.url = std::string(text::trim_unicode_space(request.url));
  post.headers = {{"Content-Type", "application/json"},
                  {"X-Brisel-Event", "test.ping"},
                  {"X-Brisel-Delivery-Id", "test-" + text::new_uuid_v4()},
                  {"X-Brisel-Timestamp", std::to_string(timestamp)},
                  {"X-Brisel-Signature", signature}};
  post.body = body;
  // Redirects are followed as the deliveries follow them: within the address's origin only, the
  // payload sent again whole.
  post.delivers_body = true;

  // The steady clock keeps the measured time unaffected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&start] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  // The callbacks fill these by reference; a status still empty afterwards means that no response
  // head arrived.
  std::optional<int> status;
  std::optional<std::string> redirected;
  std::uint64_t head_ms = 0;
  std::string error_body;
  auto ended = client.stream(
      post,
      [&](const http::ResponseHead& head) {
        status = head.status;
        redirected = http::redirect_not_followed(head);
        head_ms = elapsed();
        return !head.success();  // a success's body is not read
      },
      [&](std::string_view piece) {
        // The piece is cut to the room left, so the subtraction cannot wrap: with 4000 bytes held,
        // a 500-byte piece adds 96, and reaching 4096 returns false to stop the reading.
        error_body.append(piece.substr(0, kTestErrorBodyBytes - error_body.size()));
        return error_body.size() < kTestErrorBodyBytes;
      });

  DestinationTestResult result;
  if (!status) {
    // No answer: whatever ended the request, its text is the result.
    result.elapsed_ms = elapsed();
    // A request that ended without an error and yet without a head still needs a text, hence the
    // fixed one.
    result.error = ended ? std::string("No response") : ended.error().message;
    return result;
  }
  // An answer arrived; a body read cut short (time-out, broken connection) keeps what came.
  result.ok = *status >= 200 && *status <= 299;
  result.status_code = static_cast<std::uint16_t>(*status);
  if (const auto phrase = http::reason_phrase(*status); !phrase.empty()) result.status_text = std::string(phrase);
  // The time reported runs up to the response head, so a slow error body does not lengthen it.
  result.elapsed_ms = head_ms;
  // The cut at the byte limit can split a multi-byte character, so invalid UTF-8 is replaced
  // before the text is examined.
  if (!result.ok) result.detail = response_detail::error_detail(text::replace_invalid_utf8(error_body));
  // A redirect that was not followed fills `error` beside the status code, so `error` being set
  // does not imply that no answer came.
  if (redirected) result.error = std::move(*redirected);
  return result;
}

}  // namespace brisel_core::settings::destinations
