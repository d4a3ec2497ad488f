/*
 * Waits for the live transcription's future in short slices and, between slices, tells the page
 * how long it has waited and checks the worker's completed counter. There is no limit on the total
 * wait, only on the time the counter stays unchanged. Once that runs out, the worker is told to
 * skip what is pending and gets one last bounded wait, then the reason is recorded and the page is
 * told. The skip command makes the same worker call from outside and shares no other state with
 * the loop, which returns when the future becomes ready.
 */
#include "audio/recording/transcription_drain.h"

#include <nlohmann/json.hpp>

#include "audio/recording/recording_preferences.h"
#include "audio/transcription/worker.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "partial/coverage.h"
#include "record_flow/failure.h"

namespace app_lib::audio::transcription_drain {
namespace {

namespace worker = transcription::worker;
using Clock = std::chrono::steady_clock;
constexpr auto kTarget = "app_lib::audio::recording_commands";

std::int64_t whole_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// `progress` stays at 40 throughout the drain; only the elapsed seconds change. A failed emit is
// swallowed so that it can't end the wait.
void emit_detailed_progress(shell::AppHandle& app, std::int64_t elapsed) {
  try {
    app.emit("recording-shutdown-progress", nlohmann::json{{"stage", "processing_transcripts"},
                                                           {"message", "Processing transcripts... (" + std::to_string(elapsed) + "s elapsed)"},
                                                           {"progress", 40},
                                                           {"detailed", true},
                                                           {"elapsed_seconds", elapsed}});
  } catch (const std::exception&) {
  }
}

// Reads the preference at the time of the call, not as it stood when the recording started.
bool audio_saved(shell::AppHandle& app) { return recording_preferences::load_recording_preferences(app).auto_save; }

}  // namespace

void to_json(nlohmann::json& out, const SkipTranscriptionResult& result) {
  out = nlohmann::json{{"pending_chunks", result.pending_chunks}, {"audio_saved", result.audio_saved}};
}

void drain(shell::AppHandle& app, std::optional<std::future<void>> task, const recording_stop::StopSeams& seams) {
  if (!task) {
    brisel_core::log::info(kTarget, "ℹ️ No transcription task found to wait for");
    return;
  }
  brisel_core::log::info(kTarget, "⏳ Waiting for ALL transcription chunks to be processed (for as long as it keeps making progress, or until the user skips)");
  auto& clock = *seams.clock;
  const auto& limits = seams.limits;
  const Clock::time_point started = clock.now();
  // Baseline for the stall check: chunks completed before the drain began don't count as progress.
  std::uint64_t last_seen = worker::live_progress(app).completed.load();
  Clock::time_point last_change = started;
  Clock::time_point next_progress = started + limits.drain_progress;
  Clock::time_point next_poll = started + limits.drain_poll;

  // One loop does the waiting and the page's progress: the worker is waited for in slices up to
  // the next progress event or the next look at its counter, whichever comes first.
  for (;;) {
    const auto now = clock.now();
    const auto until = std::min(next_progress, next_poll);
    // A deadline may already have passed when the loop comes round; the clamp turns a negative
    // wait into a plain check of the task.
    const auto slice = std::max(Clock::duration::zero(), until - now);
    if (recording_stop::wait_for_task(clock, *task, slice)) {
      try {
        // Rethrows what the task threw. A failed transcription is logged and ends the drain like a
        // finished one.
        task->get();
        brisel_core::log::info(kTarget, "✅ ALL transcription chunks processed successfully - no data lost");
      } catch (const std::exception& e) {
        brisel_core::log::warn(kTarget, "⚠️ Transcription task completed with error: {}", e.what());
      }
      return;
    }
    const auto after = clock.now();
    if (after >= next_progress) {
      emit_detailed_progress(app, whole_seconds(after - started));
      // Counts on from the previous deadline, not from `after`, so late wake-ups don't shift the
      // rhythm of the events.
      next_progress += limits.drain_progress;
    }
    if (after < next_poll) continue;
    next_poll = after + limits.drain_poll;
    const std::uint64_t completed = worker::live_progress(app).completed.load();
    if (completed != last_seen) {
      last_seen = completed;
      last_change = after;
      continue;
    }
    // Looked at only on a poll, so giving up can come later than the limit: with polls every 2s
    // and a limit of 5s, an unchanged counter ends the wait at about 6s.
    if (after - last_change >= limits.drain_stall) break;
  }

  const auto stall_seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.drain_stall).count();
  brisel_core::log::warn(kTarget, "⏱️ Transcription has not finished a chunk in {}s, giving up on the rest to prevent an indefinite hang", stall_seconds);
  std::uint64_t pending = 0;
  // When the skip fails, `pending` stays 0 and the event reports 0 chunks.
  if (auto skipped = worker::skip_pending_transcription(app)) pending = *skipped;
  if (!recording_stop::wait_for_task(clock, *task, limits.drain_abandon)) {
    brisel_core::log::warn(kTarget, "⏱️ Transcription worker did not stop {}s after skipping, abandoning it",
                           std::chrono::duration_cast<std::chrono::seconds>(limits.drain_abandon).count());
    // The worker's future is dropped: it ends on its own, or never, without the stop.
  }
  record_flow::failure::record(app, brisel_core::partial::drain_stalled_reason());
  try {
    app.emit("transcription-drain-stalled", nlohmann::json(SkipTranscriptionResult{pending, audio_saved(app)}));
  } catch (const std::exception&) {
  }
}

std::expected<SkipTranscriptionResult, std::string> skip_transcription_drain(shell::AppHandle& app) {
  auto pending = worker::skip_pending_transcription(app);
  if (!pending) return std::unexpected(pending.error());
  return SkipTranscriptionResult{*pending, audio_saved(app)};
}

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("skip_transcription_drain", ipc::Mode::Async, ipc::Area::Recording, skip_transcription_drain));
}

}  // namespace app_lib::audio::transcription_drain
