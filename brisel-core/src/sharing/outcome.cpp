#include "sharing/outcome.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "database/date_time.h"
#include "database/models/json_writer.h"
#include "database/repositories/webhook_delivery.h"
#include "log/log.h"
#include "text/unicode.h"

namespace brisel_core::sharing::outcome {
namespace {

using database::models::Webhook;
using database::models::WebhookDelivery;
using database::repositories::webhook_delivery::AttemptRecord;
using database::repositories::webhook_delivery::WebhookDeliveriesRepository;

constexpr std::string_view kTarget = "brisel_core::sharing::outcome";

}  // namespace

std::string device_model(const std::filesystem::path& source) {
  // Read with stdio: a stream would throw on a source that opens but cannot be read (a folder).
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(source.c_str(), "rb"), &std::fclose);
  if (!file) return "Mac";
  std::string bytes;
  char buffer[256];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) bytes.append(buffer, n);
  if (std::ferror(file.get())) return "Mac";
  std::string model = text::replace_invalid_utf8(bytes);
  // The kernel ends the value with a line feed; firmware may pad it with NULs or blanks.
  while (!model.empty() && (model.back() == '\0' || model.back() == ' ' || model.back() == '\t' || model.back() == '\n' ||
                            model.back() == '\r' || model.back() == '\v' || model.back() == '\f')) {
    model.pop_back();
  }
  return model.empty() ? std::string("Mac") : model;
}

double recording_duration(const std::optional<std::string>& started_at, const std::optional<std::string>& ended_at,
                          const std::vector<std::optional<double>>& line_ends) {
  if (started_at && ended_at) {
    const auto start = database::parse_rfc3339(*started_at);
    const auto end = database::parse_rfc3339(*ended_at);
    if (start && end) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*end - *start).count();
      if (ms > 0) return static_cast<double>(ms) / 1000.0;
    }
  }
  // A recording without usable times is as long as its last line.
  double longest = 0.0;
  for (const auto& end : line_ends) {
    if (end && !std::isnan(*end) && *end > longest) longest = *end;
  }
  return longest;
}

const std::string& SpeakerLetters::label(const std::optional<std::string>& key) {
  if (const auto it = labels_.find(key); it != labels_.end()) return it->second;
  const std::size_t n = labels_.size();
  std::string label = "Speaker ";
  if (n <= 25) {
    label.push_back(static_cast<char>('A' + n));
  } else {
    label += std::to_string(n + 1);
  }
  return labels_.emplace(key, std::move(label)).first->second;
}

DeviceInfo DeviceInfo::current(std::string app_version) { return DeviceInfo{device_model(), std::move(app_version)}; }

void DeviceInfo::write_json(std::string& out) const {
  database::models::json::ObjectWriter(out).text("appVersion", app_version).text("model", model).close();
}

std::optional<WebhookDelivery> wait_for_first_attempt(database::Pool& pool, std::string_view delivery_id, std::chrono::milliseconds limit,
                                                      sync::Clock& clock) {
  const auto start = clock.now();
  for (;;) {
    auto row = WebhookDeliveriesRepository::get(pool, delivery_id);
    if (!row || !*row) return std::nullopt;
    if ((*row)->attempt_count > 0) return std::move(**row);
    if (clock.now() - start >= limit) return std::nullopt;
    clock.sleep_for(kFirstAttemptStep);
  }
}

SendStandIn& send_stand_in() {
  static SendStandIn stand_in;
  return stand_in;
}

std::expected<WebhookDelivery, std::string> send_outcome(database::Pool& pool, Webhook destination, std::string_view meeting_id,
                                                         const DeviceInfo& device) {
  std::string event_type = "outcome.created";
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Failed to load meeting: " + conn.error().display());
    auto found = (*conn)->fetch_optional<std::string>("SELECT id FROM meetings WHERE id = ?", {meeting_id},
                                                      [](const database::Row& r) { return r.text("id"); });
    if (!found) return std::unexpected("Failed to load meeting: " + found.error().display());
    if (!*found) return std::unexpected(std::string("Meeting not found"));
    auto earlier = (*conn)->fetch_one<std::int64_t>(
        "SELECT COUNT(*) AS n FROM webhook_deliveries WHERE meeting_id = ? AND webhook_id = ? AND status = 'success' "
        "AND event_type IN ('outcome.created', 'outcome.updated')",
        {meeting_id, destination.id}, [](const database::Row& r) { return r.integer("n"); });
    if (!earlier) return std::unexpected("Failed to check earlier sends: " + earlier.error().display());
    if (*earlier > 0) event_type = "outcome.updated";
  }
  std::string payload = "{\"device\":";
  device.write_json(payload);
  payload += "}";
  auto stored = WebhookDeliveriesRepository::create_pending_for_meeting(pool, destination.id, event_type, payload, destination.payload_mode,
                                                                        std::string(meeting_id));
  if (!stored) return std::unexpected("Failed to queue outcome delivery: " + stored.error().display());

  const auto& stand_in = send_stand_in();
  auto shared_pool = pool.shared_from_this();
  stand_in.clock->after(stand_in.attempt_after, [shared_pool, id = stored->id] {
    AttemptRecord attempt{"success", 1, std::nullopt, std::nullopt, 200, std::nullopt};
    if (auto recorded = WebhookDeliveriesRepository::record_attempt(*shared_pool, id, attempt); !recorded) {
      log::warn(kTarget, "Could not record the attempt of delivery {}: {}", id, recorded.error().display());
    }
  });
  return std::move(*stored);
}

}  // namespace brisel_core::sharing::outcome
