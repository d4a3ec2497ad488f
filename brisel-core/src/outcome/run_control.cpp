/*
 * Starts, replaces and cancels write-up runs, keeping at most one registered run per meeting.
 * process_transcript stamps a start, resets the meeting's record, stores the transcript, registers
 * a cancel token and hands the work to the host. From then on the stamp is the run's identity:
 * cancel_summary, the clean-up and the recording of a failure act only while it still matches, so
 * a replaced run cannot disturb its successor. The registry is shared between threads under
 * registry_mutex, and tokens are cancelled only after that mutex is released.
 */
#include "outcome/run_control.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "database/repositories/summary.h"
#include "database/repositories/transcript_chunks.h"
#include "llm/text.h"
#include "log/log.h"
#include "outcome/background_run.h"
#include "text/uuid.h"

namespace brisel_core::outcome {
namespace {

// Fallbacks for a request without its own values; process_transcript stores them with the
// transcript and does not pass them to the run.
constexpr std::int32_t kDefaultChunkSize = 40000;
constexpr std::int32_t kDefaultOverlap = 1000;

using database::repositories::summary::SummaryProcessesRepository;
using database::repositories::transcript_chunks::TranscriptChunksRepository;

struct RegisteredCancellation {
  std::shared_ptr<sync::CancelToken> token;
  DateTimeUtc started;
};

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
// Keyed by meeting id; std::less<> lets find take a string_view without building a string. Read or
// change it only while holding registry_mutex.
std::map<std::string, RegisteredCancellation, std::less<>>& registry() {
  static std::map<std::string, RegisteredCancellation, std::less<>> r;
  return r;
}
// Told whenever a registration goes, under registry_mutex.
std::condition_variable& registry_changed() {
  static std::condition_variable cv;
  return cv;
}

// Serialises the starts of all meetings: stamps, record resets and registrations happen in one order.
std::mutex& start_lock() {
  static std::mutex m;
  return m;
}

std::string trim_copy(std::string_view s) {
  const auto ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  // Text of white space only ends here, as substr would throw on npos.
  if (b == std::string_view::npos) return std::string();
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

// Gives strictly rising stamps even when the clock stands still or steps back, since runs are told
// apart by stamp alone: readings of 500, 500 and 400 ns give 500, 501 and 502.
DateTimeUtc next_summary_start(DateTimeUtc now) {
  static std::mutex m;
  static std::optional<DateTimeUtc> last;
  std::lock_guard lock(m);
  const DateTimeUtc stamp = (last && now <= *last) ? *last + std::chrono::nanoseconds(1) : now;
  last = stamp;
  return stamp;
}

std::string process_id_text(DateTimeUtc stamp) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day and the fraction non-negative for
  // stamps before 1970 too. 5 ms past 09:07:03 ends in "T09:07:03.005000000Z".
  const auto secs = floor<seconds>(stamp);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  const hh_mm_ss hms{secs - days};
  const auto nanos = (stamp - secs).count();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:09d}Z", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(), nanos);
}

namespace summary_service {

std::shared_ptr<sync::CancelToken> register_cancellation_token(std::string_view meeting_id, DateTimeUtc started) {
  auto token = std::make_shared<sync::CancelToken>();
  std::shared_ptr<sync::CancelToken> replaced;
  {
    std::lock_guard lock(registry_mutex());
    // Creates an empty slot for a meeting without a run, so `replaced` stays null and nothing is
    // cancelled below.
    auto& slot = registry()[std::string(meeting_id)];
    replaced = std::move(slot.token);
    slot = RegisteredCancellation{token, started};
    // Wakes stop_and_wait as well: the run it waits for has lost its registration to this one.
    registry_changed().notify_all();
  }
  if (replaced) {
    log::info(kTarget, "Cancelling the earlier write-up of meeting {} for a newer start", meeting_id);
    replaced->cancel();
  }
  return token;
}

void cleanup_cancellation_token(std::string_view meeting_id, DateTimeUtc started) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(meeting_id);
  // A replaced run cleans up late, when the slot may already hold its successor; without the stamp
  // check it would remove the newer run's token and leave that run beyond cancelling.
  if (it != registry().end() && it->second.started == started) {
    registry().erase(it);
    registry_changed().notify_all();
  }
}

// Cancels whatever run is registered and waits until its registration goes, round after round
// until none is left. The deadline is set once, so newer runs do not extend it. The result tells
// whether there was a run to cancel, and is true after a timeout as well.
bool stop_and_wait(std::string_view meeting_id, sync::Clock& clock, sync::Duration limit) {
  const auto deadline = clock.now() + limit;
  bool stopped = false;
  for (;;) {
    std::shared_ptr<sync::CancelToken> token;
    DateTimeUtc started;
    {
      std::lock_guard lock(registry_mutex());
      auto it = registry().find(meeting_id);
      if (it == registry().end()) return stopped;
      token = it->second.token;
      started = it->second.started;
    }
    // Outside the registry's lock, as cancel_summary does: what a cancel wakes may clean up.
    token->cancel();
    stopped = true;
    std::unique_lock lock(registry_mutex());
    // A run started meanwhile takes the registration over; it is stopped in the next round.
    const bool ended = clock.wait_until(lock, registry_changed(), deadline, [&] {
      // Looked up afresh, as the run may have cleaned up, or a newer one registered, while the
      // mutex was free.
      auto it = registry().find(meeting_id);
      return it == registry().end() || it->second.started != started;
    });
    if (!ended) {
      log::warn(kTarget, "The write-up of meeting {} did not stop in time", meeting_id);
      return stopped;
    }
  }
}

bool cancel_summary(std::string_view meeting_id, DateTimeUtc started) {
  std::shared_ptr<sync::CancelToken> token;
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(meeting_id);
    // A request meant for an earlier run must not stop the newer one that took its place.
    if (it == registry().end() || it->second.started != started) return false;
    token = it->second.token;
  }
  token->cancel();
  return true;
}

bool has_registration(std::string_view meeting_id) {
  std::lock_guard lock(registry_mutex());
  return registry().find(meeting_id) != registry().end();
}

void update_process_failed(const OutcomeEnv& env, database::Pool& pool, std::string_view meeting_id, DateTimeUtc started,
                           std::string_view failure) {
  // The text may quote a provider (its error page, its answer): made safe before the log, the
  // record and the pages see it.
  const std::string error = llm::text::provider_text(failure);
  log::error(kTarget, "Summary generation failed for meeting_id={}: {}", meeting_id, error);
  auto changed = SummaryProcessesRepository::update_process_failed(pool, meeting_id, started, error);
  if (!changed) {
    log::error(kTarget, "Failed to record the failure of meeting_id={}: {}", meeting_id, changed.error().display());
    return;
  }
  // No row changed means the stamp no longer owns the record; returning here keeps the pages from
  // seeing a failure while the newer run is at work.
  if (!*changed) {
    log::warn(kTarget, "Skipped a stale failure of meeting_id={} (a newer write-up owns the record)", meeting_id);
    return;
  }
  env.emit_outcome_failed(meeting_id, error);
}

void fail_and_cleanup(const OutcomeEnv& env, database::Pool& pool, std::string_view meeting_id, DateTimeUtc started,
                      std::string_view error) {
  // The record is written before the registration goes, so whoever stop_and_wait releases finds
  // the failure already stored.
  update_process_failed(env, pool, meeting_id, started, error);
  cleanup_cancellation_token(meeting_id, started);
}

}  // namespace summary_service

std::expected<ProcessTranscriptResponse, std::string> process_transcript(ProcessTranscriptRequest request, OutcomeEnv env,
                                                                         std::shared_ptr<database::Pool> pool) {
  const std::string meeting_id = request.meeting_id ? *request.meeting_id : "meeting-" + text::new_uuid_v4();
  std::string custom_prompt = request.custom_prompt.value_or(std::string());
  std::string template_id = request.template_id.value_or(std::string("daily_standup"));
  std::optional<std::string> language;
  if (request.summary_language) {
    // A blank language counts as none given: " de " becomes "de", "  " leaves it unset.
    if (auto trimmed = trim_copy(*request.summary_language); !trimmed.empty()) language = std::move(trimmed);
  }
  const std::int32_t chunk_size = request.chunk_size.value_or(kDefaultChunkSize);
  const std::int32_t overlap = request.overlap.value_or(kDefaultOverlap);

  // Held until the return. Otherwise an older start could reset the record or take the
  // registration after a newer one had done so.
  std::lock_guard start(start_lock());
  const DateTimeUtc started = next_summary_start(database::now_utc());
  if (auto reset = database::repositories::summary::SummaryProcessesRepository::create_or_reset_process(*pool, meeting_id, started); !reset) {
    return std::unexpected("Failed to initialize process: " + reset.error().display());
  }
  if (auto saved = TranscriptChunksRepository::save_transcript_data(*pool, meeting_id, request.text, request.model, request.model_name,
                                                                    chunk_size, overlap);
      !saved) {
    // The record was already reset for this start, so it is marked failed. No event is sent, as
    // the caller gets the message directly; the result of the marking is ignored in favour of the
    // first error.
    std::string message = "Failed to save transcript data: " + saved.error().display();
    (void)SummaryProcessesRepository::update_process_failed(*pool, meeting_id, started, message);
    return std::unexpected(std::move(message));
  }
  // Comes after both writes, so a start that fails to store its data leaves the earlier run's
  // token uncancelled, and before the spawn, so the run can be cancelled from its first moment.
  auto token = summary_service::register_cancellation_token(meeting_id, started);
  RunInputs inputs{.env = env,
                   .pool = pool,
                   .meeting_id = meeting_id,
                   .text = std::move(request.text),
                   .model = std::move(request.model),
                   .model_name = std::move(request.model_name),
                   .custom_prompt = std::move(custom_prompt),
                   .template_id = std::move(template_id),
                   .summary_language = std::move(language),
                   .token = std::move(token),
                   .started = started};
  auto host = env.host;
  // The lambda is mutable so that the inputs can be moved on rather than copied. The caller gets
  // its answer without waiting for the outcome, which arrives later as an event.
  host->spawn_blocking([inputs = std::move(inputs)]() mutable { process_transcript_background(std::move(inputs)); });
  return ProcessTranscriptResponse{"Summary generation started", process_id_text(started)};
}

}  // namespace brisel_core::outcome
