/*
 * Gathers what a caller needs to show how far a recording's processing has come, and estimates how
 * long it will take. `get_processing_info` reads the session, its markers, its tag's rule and its
 * transcript coverage in turn, and the first read that fails ends the call with an error text. The
 * estimate then takes one of two paths: a fixed formula while a cloud job is in flight, or else
 * the recording's length times a factor learned from earlier write-ups. That history is optional:
 * when it cannot be read, a default factor stands in and no error is reported.
 */
#include "processing/processing.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include "cloud/queue.h"
#include "database/date_time.h"
#include "database/repositories/recording_extras.h"
#include "database/repositories/webhooks.h"
#include "partial/coverage.h"
#include "timeline/timeline.h"

namespace brisel_core::processing {
namespace {

using database::repositories::recording_extras::RecordingExtrasRepository;
using database::repositories::webhooks::WebhooksRepository;

// One completed write-up of the history: how long it took and what measures its recording.
struct WriteUp {
  // In seconds, like the length it is divided by; the query lets through only values above 0.
  double processing_time = 0.0;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  // None when the meeting has no transcript rows, since MAX over no rows is NULL.
  std::optional<double> last_line_end;
};

// The recording's length: its stored times when both read, however they compare, else its last
// line's end, else 0.
double recording_length(const WriteUp& w) {
  const auto start = w.started_at ? database::parse_rfc3339(*w.started_at) : std::nullopt;
  const auto end = w.ended_at ? database::parse_rfc3339(*w.ended_at) : std::nullopt;
  // Two readable times settle it even when their difference is zero or negative; the last line's
  // end is not tried then, and the caller's 60 s minimum drops such a recording.
  if (start && end) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*end - *start).count();
    return static_cast<double>(ms) / 1000.0;
  }
  return w.last_line_end.value_or(0.0);
}

std::vector<WriteUp> recent_write_ups(database::Pool& pool) {
  auto conn = pool.acquire();
  // No connection looks the same to the caller as no history.
  if (!conn) return {};
  // The limit counts write-ups before their recordings are measured, so short ones among the
  // newest 20 are not replaced by older ones.
  auto rows = (*conn)->fetch_all<WriteUp>(
      "SELECT sp.processing_time AS processing_time, m.started_at AS started_at, m.ended_at AS ended_at, "
      "(SELECT MAX(t.audio_end_time) FROM transcripts t WHERE t.meeting_id = m.id) AS last_line_end "
      "FROM summary_processes sp JOIN meetings m ON m.id = sp.meeting_id "
      "WHERE sp.status = 'completed' AND sp.processing_time > 0 ORDER BY sp.updated_at DESC LIMIT 20",
      {}, [](const database::Row& row) -> database::DbResult<WriteUp> {
        WriteUp w;
        auto time = row.real("processing_time");
        if (!time) return std::unexpected(time.error());
        auto started = row.optional_text("started_at");
        if (!started) return std::unexpected(started.error());
        auto ended = row.optional_text("ended_at");
        if (!ended) return std::unexpected(ended.error());
        auto last = row.optional_real("last_line_end");
        if (!last) return std::unexpected(last.error());
        return WriteUp{*time, std::move(*started), std::move(*ended), *last};
      });
  if (!rows) return {};
  return std::move(*rows);
}

// 30 s plus 12 s per minute of audio, for a meeting Brisel Cloud is processing.
double cloud_estimate(std::optional<double> audio_duration, std::optional<double> timeline_duration) {
  // The timeline's length is used only when the audio's is absent; an audio length of 0 still
  // wins. With neither, or a negative one, the estimate is the bare 30 s; 600 s of audio gives 10
  // * 12 + 30 = 150 s.
  const double length = std::max(audio_duration ? *audio_duration : timeline_duration.value_or(0.0), 0.0);
  return length / 60.0 * 12.0 + 30.0;
}

}  // namespace

// Every key is written each time: an absent optional becomes null rather than a missing key.
void to_json(nlohmann::json& j, const ProcessingInfo& info) {
  const auto text_or_null = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  const auto number_or_null = [](const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  j = nlohmann::json{
      {"title", info.title},
      {"duration", info.duration},
      {"markerCount", info.marker_count},
      {"imported", info.imported},
      {"tag", text_or_null(info.tag)},
      {"ruleDestination", text_or_null(info.rule_destination)},
      {"estimateSeconds", info.estimate_seconds},
      {"transcribedUntil", number_or_null(info.transcribed_until)},
      {"audioDuration", number_or_null(info.audio_duration)},
      {"failureReason", text_or_null(info.failure_reason)},
      {"partial", info.partial},
      {"deferred", info.deferred},
  };
}

// Seconds of processing per second of recording, as the median of recent write-ups, so one
// unusually slow run hardly moves it. A 600 s recording written up in 30 s counts as 0.05.
double outcome_real_time_factor(database::Pool& pool) {
  std::vector<double> factors;
  for (const auto& w : recent_write_ups(pool)) {
    const double length = recording_length(w);
    // Very short recordings would give inflated ratios, and a length of 0 would divide by zero.
    if (length > 60.0) factors.push_back(w.processing_time / length);
  }
  // With no usable history, an hour of recording is estimated at 150 s.
  if (factors.empty()) return 1.0 / 24.0;
  std::stable_sort(factors.begin(), factors.end(), [](double a, double b) { return a < b; });
  // With an even count this is the upper of the two middle values: of 0.04 and 0.06 it takes 0.06.
  return factors[factors.size() / 2];
}

std::expected<ProcessingInfo, std::string> get_processing_info(database::Pool& pool, secrets::SecretStore* secrets,
                                                               std::string_view meeting_id) {
  auto sessions = timeline::load_timeline_for(pool, meeting_id);
  if (!sessions) return std::unexpected("Failed to load the session: " + sessions.error().display());
  if (sessions->empty()) return std::unexpected(std::string("Session not found"));
  // Refers into `sessions`, which must outlive every use of it below.
  const auto& session = sessions->front();

  auto extras = RecordingExtrasRepository::load(pool, meeting_id);
  if (!extras) return std::unexpected("Failed to load markers: " + extras.error().display());

  ProcessingInfo info;
  info.title = session.title;
  info.duration = session.duration.value_or(0.0);
  info.marker_count = extras->markers.size();
  info.imported = session.status == "imported" || session.status == "watch";
  info.tag = session.tag;

  if (session.tag) {
    // The store is required only for a tagged session; an untagged one passes with null.
    if (!secrets) return std::unexpected(std::string("Failed to load the tag's rule: the secret store is not available"));
    auto rule = WebhooksRepository::find_by_auto_tag(pool, *secrets, *session.tag);
    if (!rule) return std::unexpected("Failed to load the tag's rule: " + rule.error().display());
    // A tag without a rule is no error and leaves the destination unset; a rule whose name is
    // missing or empty is shown by its URL.
    if (*rule) info.rule_destination = (*rule)->name && !(*rule)->name->empty() ? *(*rule)->name : (*rule)->url;
  }

  auto coverage = partial::load_coverage(pool, meeting_id);
  if (!coverage) return std::unexpected(coverage.error());
  info.transcribed_until = coverage->covered_until;
  info.audio_duration = coverage->audio_duration;

  if (cloud::jobs::is_in_flight(meeting_id)) {
    // The cloud job will transcribe the whole recording: what the device missed no longer counts.
    info.estimate_seconds = cloud_estimate(coverage->audio_duration, session.duration);
  } else {
    info.failure_reason = coverage->reason;
    info.partial = coverage->partial;
    info.estimate_seconds = outcome_real_time_factor(pool) * info.duration;
  }
  // Must follow the branch above, which sets both values it reads.
  info.deferred = info.partial && partial::is_resumable(info.failure_reason);
  return info;
}

}  // namespace brisel_core::processing
