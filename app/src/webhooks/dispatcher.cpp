/*
 * Turns a finished meeting into a stored delivery for each listening webhook and starts their
 * first attempts. The caller's thread reads the meeting and its lines, claims the one-time send
 * and builds the payload; the webhook lookup, the JSON bodies and the delivery rows are left to a
 * task of the delivery worker. The two halves meet in a process-wide application link behind a
 * mutex, which has to be installed before the first dispatch. Failures end in the log, so callers
 * get no result to act on.
 */
#include "webhooks/dispatcher.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "database/repositories/meeting.h"
#include "database/repositories/speaker.h"
#include "database/repositories/webhook_delivery.h"
#include "database/repositories/webhooks.h"
#include "log/log.h"
#include "sync/process_state.h"
#include "webhooks/commands.h"

namespace app_lib::webhooks {

namespace {

namespace log = brisel_core::log;
using brisel_core::database::Pool;
using brisel_core::database::repositories::meeting::MeetingsRepository;
using brisel_core::database::repositories::speaker::SpeakersRepository;
using brisel_core::database::repositories::webhook_delivery::WebhookDeliveriesRepository;
using brisel_core::database::repositories::webhooks::WebhooksRepository;

constexpr std::string_view kTarget = "app_lib::webhooks::dispatcher";

// The application the fan-outs run in, reached through its link: a dispatch after its end is
// logged and dropped rather than reaching a gone application.
std::mutex DISPATCH_MUTEX;
std::optional<shell::AppLink> DISPATCH_APP;

// Hands out a copy, so the mutex is released before the link is used and a fan-out never runs
// under it.
std::optional<shell::AppLink> dispatch_app() {
  std::lock_guard lock(DISPATCH_MUTEX);
  return DISPATCH_APP;
}

// The constant exists for its initializer, which enrols the link during static initialization.
const bool kDispatchEnrolled = brisel_core::process_state::enrol({
    .name = "the webhook deliveries' application",
    .read = [] {
      const auto link = dispatch_app();
      return std::string(!link ? "none" : link->alive() ? "an application" : "an ended application");
    },
    .save = [] {
      // The link is copied when the save is taken; the returned closure locks again only when it
      // runs, to put that copy back.
      return [was = dispatch_app()] {
        std::lock_guard lock(DISPATCH_MUTEX);
        DISPATCH_APP = was;
      };
    },
});

}  // namespace

void install_dispatch(shell::AppHandle& app) {
  std::lock_guard lock(DISPATCH_MUTEX);
  DISPATCH_APP = app.link();
}

namespace dispatcher {

std::optional<std::vector<events::DiarizedSegment>> load_speaker_segments(Pool& pool,
                                                                         const std::vector<brisel_core::database::models::Transcript>& lines) {
  // Each speaker is asked for once, in order of first appearance: lines by A, B, none, A give the
  // ids A, B, and later three segments.
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& line : lines) {
    if (line.speaker_id && seen.insert(*line.speaker_id).second) ids.push_back(*line.speaker_id);
  }
  auto speakers = SpeakersRepository::get_speakers_by_ids(pool, ids);
  if (!speakers) {
    log::error(kTarget, "Failed to load speaker names for webhook dispatch: {}", speakers.error().display());
    return std::nullopt;
  }
  std::map<std::string, std::string> names;
  for (const auto& speaker : *speakers) names[speaker.id] = speaker.display_name;
  std::vector<events::DiarizedSegment> segments;
  for (const auto& line : lines) {
    if (!line.speaker_id) continue;
    auto name = names.find(*line.speaker_id);
    if (name == names.end()) continue;  // a speaker deleted since
    segments.push_back({line.id, *line.speaker_id, name->second, line.audio_start_time, line.audio_end_time});
  }
  // An empty list means that no line has a known speaker; only a failed read gives nullopt.
  return segments;
}

namespace {

void fan_out(shell::AppHandle& app, Pool& pool, events::WebhookEvent event) {
  auto secrets = app.state().get<brisel_core::secrets::SecretStore>();
  if (!secrets) {
    log::error(kTarget, "Failed to look up webhooks for event '{}': the secret store is not available", event.event_type());
    return;
  }
  // The task outlives this call, so the worker shares ownership of the pool instead of borrowing
  // the reference. The pool must therefore already be held by a shared_ptr, or shared_from_this
  // throws.
  auto worker = commands::make_worker(app, pool.shared_from_this(), std::move(secrets));
  worker->spawn([worker, event = std::move(event)] {
    const std::string type(event.event_type());
    auto webhooks = WebhooksRepository::find_enabled_for_event(*worker->pool, *worker->secrets, type);
    if (!webhooks) {
      log::error(kTarget, "Failed to look up webhooks for event '{}': {}", type, webhooks.error().display());
      return;
    }
    if (webhooks->empty()) return;
    log::info(kTarget, "Dispatching '{}' event to {} webhook(s)", type, webhooks->size());
    for (auto& webhook : *webhooks) {
      std::string body;
      try {
        // Built anew for each webhook, because its payload mode decides what the body holds. dump
        // throws on text that is not valid UTF-8; that webhook is skipped and the rest still get
        // theirs.
        body = event.to_json(webhook.payload_mode).dump();
      } catch (const nlohmann::json::exception& e) {
        log::error(kTarget, "Failed to serialize webhook payload: {}", e.what());
        continue;
      }
      // The row is stored before the attempt starts, so a delivery cut off by the program's end is
      // still pending for the start-up resume.
      auto delivery = WebhookDeliveriesRepository::create_pending(*worker->pool, webhook.id, type, body, webhook.payload_mode);
      if (!delivery) {
        log::error(kTarget, "Failed to create webhook delivery row: {}", delivery.error().display());
        continue;
      }
      brisel_core::sharing::delivery_worker::spawn_attempt(worker, std::move(webhook), std::move(*delivery));
    }
  });
}

}  // namespace

void spawn_dispatch(Pool& pool, events::WebhookEvent event) {
  const auto link = dispatch_app();
  if (!link) {
    log::error(kTarget, "Webhook deliveries are not set up; '{}' is not sent", event.event_type());
  } else if (!link->run([&](shell::AppHandle& app) { fan_out(app, pool, std::move(event)); })) {
    log::error(kTarget, "The application has ended; '{}' is not sent", event.event_type());
  }
}

}  // namespace dispatcher

// Both reads come before the claim: if one fails, the meeting stays unclaimed and a later call can
// still send it.
void dispatch_transcription_completed_webhook(Pool& pool, std::string_view meeting_id, std::string_view status) {
  auto meeting = MeetingsRepository::get_meeting_metadata(pool, meeting_id);
  if (!meeting) {
    log::error(kTarget, "Failed to load meeting {} for webhook dispatch: {}", meeting_id, meeting.error().display());
    return;
  }
  // The read worked but there is no such meeting: nothing to send, and nothing is logged.
  if (!*meeting) return;
  auto lines = MeetingsRepository::get_all_meeting_transcripts(pool, meeting_id);
  if (!lines) {
    log::error(kTarget, "Failed to load transcripts for meeting {} webhook dispatch: {}", meeting_id, lines.error().display());
    return;
  }
  // The claim comes before anything is looked up: a meeting counts as sent even when nobody hears it.
  auto claimed = MeetingsRepository::try_claim_transcription_webhook_dispatch(pool, meeting_id);
  if (!claimed) {
    log::error(kTarget, "Failed to claim transcription.completed dispatch for meeting {}: {}", meeting_id, claimed.error().display());
    return;
  }
  if (!*claimed) {
    log::info(kTarget, "Skipping transcription.completed dispatch for meeting {}: already dispatched", meeting_id);
    return;
  }
  events::TranscriptionCompletedPayload payload;
  payload.meeting_id = std::string(meeting_id);
  payload.meeting_title = (*meeting)->title;
  // Counts every line, with or without a speaker, so it can exceed the number of speaker segments.
  payload.segment_count = lines->size();
  payload.folder_path = (*meeting)->folder_path;
  payload.created_at = (*meeting)->created_at;
  std::string text;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    // The break goes between lines only: "Hi" and "Bye" give "Hi\nBye", and a meeting without
    // lines gives an empty text, not an absent one.
    if (i > 0) text += '\n';
    text += (*lines)[i].transcript;
  }
  payload.transcript_text = std::move(text);
  payload.diarization_status = std::string(status);
  // For any other status, or when the names cannot be read, the segments stay absent and the event
  // is sent without them.
  if (status == "completed") payload.speaker_segments = dispatcher::load_speaker_segments(pool, *lines);
  dispatcher::spawn_dispatch(pool, events::WebhookEvent{events::TranscriptionCompleted{std::move(payload)}});
}

}  // namespace app_lib::webhooks
