/*
 * Transcribes the part of a saved recording that its transcript does not cover yet, and appends
 * the new lines to the meeting. The command checks the meeting and hands it either to the cloud
 * queue or to start_on_device, which takes the slot shared with re-transcription, claims the
 * meeting and spawns a task. That task calls run, which decodes the audio, cuts off the covered
 * part, recognises the remainder and saves it; finish then reports the outcome to the pages.
 * Cancelling works through a flag in the slot that run looks at between its steps. After a
 * restart, resume_cut_off_rests sends unfinished meetings down the same device path.
 */
#include "record_flow/transcribe_rest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "audio/import/import_cloud.h"
#include "audio/recording/recording_commands.h"
#include "audio/retranscription/retranscription.h"
#include "audio/transcription/transcript_rows.h"
#include "audio_files/audio_files.h"
#include "cloud/job_start.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "preferences/language_preference.h"
#include "log/log.h"
#include "meeting_markdown/meeting_markdown.h"
#include "partial/coverage.h"
#include "partial/dedupe.h"
#include "record_flow/cloud_process.h"
#include "record_flow/events.h"
#include "database/repositories/meeting.h"
#include "database/state.h"
#include "sync/clock.h"
#include "sync/meeting_work.h"

namespace app_lib::record_flow::transcribe_rest {
namespace {

constexpr std::string_view kTarget = "app_lib::record_flow::transcribe_rest";
namespace fs = std::filesystem;
namespace retranscription = audio::retranscription;
using audio::common::RecognisedPiece;
using brisel_core::database::Row;

// Fewer kept samples than this (0.1 s) hold nothing worth transcribing.
constexpr std::size_t kMinRestSamples = 1'600;

// Reads the flag of the shared slot, so cancelling a re-transcription and cancelling a rest are
// the same act. The decoder gets this as a callback; elsewhere run calls it between steps and
// passes the error up as its result.
std::expected<void, std::string> cancel_check(shell::AppHandle& app) {
  if (retranscription::retranscription_slot(app).cancelled.load()) return std::unexpected(std::string("Transcription cancelled"));
  return {};
}

audio::common::BatchEngine batch_engine(RestEngine engine) {
  switch (engine) {
    case RestEngine::Parakeet:
      return audio::common::BatchEngine::Parakeet;
    case RestEngine::Tolmar:
      return audio::common::BatchEngine::Tolmar;
    case RestEngine::Whisper:
      break;
  }
  return audio::common::BatchEngine::Whisper;
}

// An exception while sending is only logged, so a page that cannot be reached does not turn a
// finished run into a failed one.
void emit_quietly(shell::AppHandle& app, std::string_view name, const nlohmann::json& payload) {
  try {
    app.emit(name, payload);
  } catch (const std::exception& e) {
    brisel_core::log::debug(kTarget, "{} not sent: {}", name, e.what());
  }
}

// The stored lines that may overlap the rest: those ending after 10 s before the covered point.
std::expected<std::vector<brisel_core::partial::TimedText>, std::string> lines_near(brisel_core::database::Connection& c,
                                                                                    const std::string& meeting_id, double covered) {
  // With 60 s covered this reads the lines that end after 50 s. The margin is wider than the 2 s
  // that cut_point transcribes a second time, so the comparison also sees the lines before the
  // overlap. Lines without an end time cannot be placed and are left out.
  auto rows = c.fetch_all<brisel_core::partial::TimedText>(
      "SELECT transcript, audio_start_time, audio_end_time FROM transcripts WHERE meeting_id = ? AND audio_end_time IS NOT NULL "
      "AND audio_end_time > ?",
      {meeting_id, covered - 10.0}, [](const Row& r) -> brisel_core::database::DbResult<brisel_core::partial::TimedText> {
        auto text = r.text("transcript");
        if (!text) return std::unexpected(text.error());
        auto start = r.optional_real("audio_start_time");
        if (!start) return std::unexpected(start.error());
        auto end = r.real("audio_end_time");
        if (!end) return std::unexpected(end.error());
        // The table keeps seconds, the recognised pieces milliseconds; both sides of the
        // comparison must be in milliseconds. A missing start counts as 0.
        return brisel_core::partial::TimedText{std::move(*text), start->value_or(0.0) * 1000.0, *end * 1000.0};
      });
  if (!rows) return std::unexpected("Failed to read the transcript: " + rows.error().display());
  return std::move(*rows);
}

// The line pieces of one transcription, moved by `offset_ms`, with their scores re-keyed to the
// moved starts.
void shift(std::vector<RecognisedPiece>& lines, audio::common::ConfidenceTable& confidences, double offset_ms) {
  // A second table is needed because old and new keys can meet: with an offset of 58 000 ms the
  // line at 0 moves to the key that a line at 58 000 had before, and writing in place would
  // overwrite a score not yet moved. Scores that belong to no line are dropped.
  audio::common::ConfidenceTable moved;
  for (auto& line : lines) {
    const auto old_key = audio::common::confidence_key(line.start_ms);
    line.start_ms += offset_ms;
    line.end_ms += offset_ms;
    if (auto found = confidences.find(old_key); found != confidences.end()) moved[audio::common::confidence_key(line.start_ms)] = found->second;
  }
  confidences = std::move(moved);
}

// Ends a run that is to be reported: the engine is unloaded on success and failure alike, then one
// event goes out, complete or error. The caller must still hold the slot here.
void finish(shell::AppHandle& app, const std::string& meeting_id, const std::optional<std::string>& language, double audio_duration,
            RestEngine engine, const std::expected<std::size_t, std::string>& result) {
  audio::common::unload_engine_after_batch(app, batch_engine(engine));
  if (result) {
    emit_quietly(app, "retranscription-complete",
                 events::retranscription_complete_payload(meeting_id, *result, language, audio_duration, "rest"));
  } else {
    brisel_core::log::error(kTarget, "Transcribing the rest of {} failed: {}", meeting_id, result.error());
    emit_quietly(app, "retranscription-error", events::retranscription_error_payload(meeting_id, result.error()));
  }
}

std::expected<std::optional<std::string>, std::string> stored_provider(brisel_core::database::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected("Failed to read the transcription settings: " + conn.error().display());
  auto row = (*conn)->fetch_optional<std::optional<std::string>>("SELECT provider FROM transcript_settings WHERE id = '1'", {},
                                                                 [](const Row& r) { return r.optional_text("provider"); });
  if (!row) return std::unexpected("Failed to read the transcription settings: " + row.error().display());
  // A missing settings row and an empty provider column both come out as nullopt, which
  // engine_for_provider takes as Whisper.
  return *row ? **row : std::nullopt;
}

std::expected<void, std::string> start_on_device(shell::AppHandle& app, brisel_core::database::Pool& pool, const std::string& meeting_id,
                                                 const brisel_core::partial::Coverage& coverage, const std::optional<std::string>& language);

// Returns as soon as the work is started; how it ends reaches the pages through events. The checks
// come before anything is claimed, so a refusal leaves nothing to undo. The summary language
// matters only to the cloud job, as the device run writes no summary.
std::expected<void, std::string> api_transcribe_rest(shell::AppHandle& app, std::string meeting_id, std::optional<std::string> language,
                                                     std::optional<std::string> summary_language) {
  auto state = app.state().get<state::AppState>();
  if (!state || !state->db_manager) return std::unexpected(std::string("App state not available"));
  auto pool = state->pool();
  auto coverage = brisel_core::partial::load_coverage(*pool, meeting_id);
  if (!coverage) return std::unexpected(coverage.error());
  // start_on_device dereferences both values without a check of its own, so each caller has to
  // rule out a missing one first.
  if (!coverage->folder_path || !coverage->audio_duration) return std::unexpected(std::string("This session has no saved audio."));
  if (!coverage->partial) return std::unexpected(std::string("The whole recording is already transcribed."));
  if (audio::recording_commands::running_flags(app).recording.load()) return std::unexpected(std::string("Stop the recording before transcribing the rest."));

  if (audio::import::cloud_processor_for_import(app)) {
    // The queue writes the job's result into the meeting and reports through its own events.
    auto started = brisel_core::cloud::jobs::start_job(cloud_process::job_env(app), pool, meeting_id,
                                                       {.transcription = language, .summary = summary_language});
    if (!started) return std::unexpected(started.error());
    // Refused: other cloud work of the meeting (a re-transcription, a job) holds its claim.
    if (!*started) return std::unexpected(std::string(retranscription::kCloudWorkRunning));
    return {};
  }

  return start_on_device(app, *pool, meeting_id, *coverage, language);
}

// The device run of a partial meeting whose coverage was just read: takes the slot and spawns the
// task. A run cut off before its commit (a quit, a kill, a crash) leaves the row as it was, so the
// meeting stays partial and the next start resumes it (resume_cut_off_rests).
std::expected<void, std::string> start_on_device(shell::AppHandle& app, brisel_core::database::Pool& pool, const std::string& meeting_id,
                                                 const brisel_core::partial::Coverage& coverage, const std::optional<std::string>& language) {
  // The engine is settled before the slot is taken, so a provider that cannot run on this device
  // is refused without blocking other runs.
  auto provider = stored_provider(pool);
  if (!provider) return std::unexpected(provider.error());
  auto engine = engine_for_provider(*provider);
  if (!engine) return std::unexpected(engine.error());
  auto slot = retranscription::RetranscriptionGuard::acquire(app);
  if (!slot) return std::unexpected(slot.error());
  auto& running = retranscription::retranscription_slot(app);
  // Cleared only once the slot is held. Clearing it earlier could wipe out a cancel meant for the
  // run that still owns the slot; not clearing it could let an old cancel end this run at its
  // first check.
  running.cancelled.store(false);
  const std::string used_language = language ? *language : get_language_preference_internal();

  // The guard and the claim travel into the task through shared pointers, so that the task can let
  // go of each at a chosen moment with reset() and not merely when it is destroyed.
  auto held = std::make_shared<retranscription::RetranscriptionGuard>(std::move(*slot));
  // Taken before the task starts: an erasure of the meeting from now on stops the run and waits.
  auto work = std::make_shared<brisel_core::sync::meeting_work::Claim>(meeting_id, [&running] { running.stop_running(); });
  // Reaches the application through its link: the application's end stops the run as a cancel
  // does, waits for it, and the run then writes and sends nothing more.
  (void)app.link().spawn_blocking([held = std::move(held), work = std::move(work), meeting_id, folder = fs::path(*coverage.folder_path),
                                   covered = coverage.covered_until, used_language, duration = *coverage.audio_duration,
                                   engine = *engine](shell::AppHandle& app) mutable {
    const auto& ending = app.ending();
    const auto watch = ending->on_cancel([&running = retranscription::retranscription_slot(app)] { running.stop_running(); });
    std::expected<std::size_t, std::string> result = std::unexpected(std::string("Transcription failed"));
    try {
      // An exception becomes an ordinary error result, so the code below still unloads the engine,
      // tells the pages and releases the claim and the slot in order.
      result = run(app, meeting_id, folder, covered, used_language, duration, engine, work->token().get());
    } catch (const std::exception& e) {
      result = std::unexpected("Transcription failed: " + std::string(e.what()));
    }
    ending->remove_on_cancel(watch);
    // Checked before the result is looked at: once the application is ending, even a successful
    // run sends no event.
    if (ending->is_cancelled()) {
      brisel_core::log::info(kTarget, "Transcribing the rest of {} ended with the application", meeting_id);
      // Each way out releases the claim first and the slot second, so a run that gets the slot
      // next does not find this run's claim on the same meeting.
      work.reset();
      held.reset();
      return;
    }
    std::optional<std::string> stopped_text;
    // A stop counts only when the run failed. If the lines were committed before the stop took
    // effect, the result stands and is reported as complete. Otherwise the text for the stop
    // replaces the error that run returned.
    if (!result && work->stopped()) {
      stopped_text = retranscription::stopped_run_text(app, *work);
      if (!stopped_text) {
        // The meeting was deleted: nobody waits for its events.
        audio::common::unload_engine_after_batch(app, batch_engine(engine));
        work.reset();
        held.reset();
        return;
      }
      result = std::unexpected(std::move(*stopped_text));
    }
    finish(app, meeting_id, used_language, duration, engine, result);
    work.reset();
    held.reset();  // the slot is held until the final event is out
  });
  return {};
}

}  // namespace

// Without a stored choice the engine is Whisper, which is known under two names. A provider
// outside this list is refused with a text meant for the user, not silently replaced by another
// model.
std::expected<RestEngine, std::string> engine_for_provider(const std::optional<std::string>& provider) {
  if (!provider || *provider == "whisper" || *provider == "localWhisper") return RestEngine::Whisper;
  if (*provider == "parakeet") return RestEngine::Parakeet;
  if (*provider == "tolmar") return RestEngine::Tolmar;
  return std::unexpected(std::string(
      "Transcribing the rest needs a transcription model on this device. Choose Whisper, Parakeet or the Danish model in Settings."));
}

// Steps back 2 s so that speech running across the covered point is heard whole; the lines this
// repeats are dropped later by dedupe_appended. 60 s gives 58 s, while 1.5 s or no value gives 0,
// the whole recording. The negated comparison also sends a NaN to 0.
double cut_point(std::optional<double> covered_until) {
  if (!covered_until || !(*covered_until > 2.0)) return 0.0;
  return *covered_until - 2.0;
}

std::expected<std::size_t, std::string> append_scored_lines(brisel_core::database::Pool& pool, const std::string& meeting_id,
                                                            std::optional<double> covered_until, double audio_duration,
                                                            const std::vector<RecognisedPiece>& lines,
                                                            const audio::common::ConfidenceTable& confidences) {
  // Nothing covered counts as 0, so lines_near then asks for lines ending after -10 s, which is
  // each one with an end time.
  const double covered = covered_until.value_or(0.0);
  auto conn = pool.acquire();
  if (!conn) return std::unexpected("Failed to read the transcript: " + conn.error().display());
  auto& c = **conn;
  auto existing = lines_near(c, meeting_id, covered);
  if (!existing) return std::unexpected(existing.error());

  std::vector<brisel_core::partial::TimedText> appended;
  appended.reserve(lines.size());
  for (const auto& line : lines) appended.push_back({line.text, line.start_ms, line.end_ms});
  std::vector<RecognisedPiece> kept;
  // Compares the new pieces with the stored lines around the covered point, in milliseconds, and
  // keeps those that are not repeats.
  for (auto& line : brisel_core::partial::dedupe_appended(*existing, std::move(appended), covered * 1000.0)) {
    kept.push_back({std::move(line.text), line.start, line.end});
  }
  // Scores are keyed by start time, so the kept pieces must carry the starts that shift wrote into
  // the table; a changed start would lose its score.
  const auto segments = audio::common::create_scored_transcript_segments(kept, confidences);

  // IMMEDIATE takes SQLite's write lock at once, so a busy database shows up here and not after
  // some lines are in. Lines and coverage share the transaction: the meeting cannot hold the new
  // lines and still count as partial, which would have them transcribed again.
  if (auto begun = c.execute_script("BEGIN IMMEDIATE"); !begun) return std::unexpected("Failed to start transaction: " + begun.error().display());
  audio::transcript_rows::OpenTransaction transaction(c);
  for (const auto& s : segments) {
    if (auto line = audio::transcript_rows::insert_line(c, meeting_id, s); !line) {
      return std::unexpected("Failed to insert transcript: " + line.error().display());
    }
  }
  // Runs even when no line was added, since a silent rest is done too. MAX keeps a coverage that
  // is already further: stored 130 and a duration of 120 stay 130. COALESCE is needed because
  // SQLite's two-argument MAX yields NULL when either side is NULL. The failure note goes, as the
  // gap it told of is filled.
  auto recorded = c.execute(
      "UPDATE meetings SET transcription_error = NULL, transcription_covered_until = MAX(COALESCE(transcription_covered_until, 0), ?) "
      "WHERE id = ?",
      {audio_duration, meeting_id});
  if (!recorded) return std::unexpected("Failed to record the coverage: " + recorded.error().display());
  if (auto committed = transaction.commit(); !committed) return std::unexpected("Failed to commit transaction: " + committed.error().display());
  brisel_core::log::info(kTarget, "Appended {} line(s) to {}", segments.size(), meeting_id);
  return segments.size();
}

// Reads the meeting's whole transcript, old lines and new, in time order. It follows the commit,
// so a failure is only logged: the database already holds the lines.
void rewrite_transcripts_json(brisel_core::database::Pool& pool, const std::string& meeting_id, const fs::path& folder) {
  // The inner function ends the use of the connection before the file is written, so slow disk
  // work does not keep one from the pool.
  auto rows = [&]() -> brisel_core::database::DbResult<std::vector<api::api::TranscriptSegment>> {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->fetch_all<api::api::TranscriptSegment>(
        "SELECT id, transcript, timestamp, audio_start_time, audio_end_time, duration FROM transcripts WHERE meeting_id = ? "
        "ORDER BY audio_start_time, timestamp",
        {meeting_id}, [](const Row& r) -> brisel_core::database::DbResult<api::api::TranscriptSegment> {
          api::api::TranscriptSegment s;
          auto id = r.text("id");
          auto text = r.text("transcript");
          auto timestamp = r.text("timestamp");
          auto start = r.optional_real("audio_start_time");
          auto end = r.optional_real("audio_end_time");
          auto duration = r.optional_real("duration");
          if (!id) return std::unexpected(id.error());
          if (!text) return std::unexpected(text.error());
          if (!timestamp) return std::unexpected(timestamp.error());
          if (!start) return std::unexpected(start.error());
          if (!end) return std::unexpected(end.error());
          if (!duration) return std::unexpected(duration.error());
          s.id = std::move(*id);
          s.text = std::move(*text);
          s.timestamp = std::move(*timestamp);
          s.audio_start_time = *start;
          s.audio_end_time = *end;
          s.duration = *duration;
          return s;
        });
  }();
  if (!rows) {
    brisel_core::log::warn(kTarget, "Failed to read the transcript for transcripts.json: {}", rows.error().display());
    return;
  }
  if (auto written = audio::common::write_transcripts_json(folder, *rows); !written) {
    brisel_core::log::warn(kTarget, "Failed to write transcripts.json: {}", written.error());
  }
}

// Returns the number of lines added, which may be 0. Until the save a failure or cancel leaves the
// meeting untouched; `stopped` is the claim's token, through which an erasure of the meeting keeps
// the save from starting.
std::expected<std::size_t, std::string> run(shell::AppHandle& app, const std::string& meeting_id, const fs::path& folder,
                                            std::optional<double> covered_until, const std::optional<std::string>& language,
                                            double audio_duration, RestEngine engine, const brisel_core::sync::CancelToken* stopped) {
  auto audio = brisel_core::audio_files::find_audio_file(folder);
  if (!audio) return std::unexpected(audio.error());
  const double cut = cut_point(covered_until);
  retranscription::emit_progress(app, meeting_id, "decoding", 5, "Decoding audio file...");
  auto samples = retranscription::decode_to_16k_mono(app, meeting_id, *audio, [&app] { return cancel_check(app); });
  if (!samples) return std::unexpected(samples.error());

  // Saturating: a cut past the end keeps nothing.
  const double first = cut * 16'000.0;
  // At 16 000 samples a second a cut of 58 s starts at sample 928 000. The comparison is made on
  // doubles before the cast, because converting a double too large for size_t is undefined.
  const std::size_t from = first >= static_cast<double>(samples->mono16k.size()) ? samples->mono16k.size() : static_cast<std::size_t>(first);
  std::vector<float> rest(samples->mono16k.begin() + static_cast<std::ptrdiff_t>(from), samples->mono16k.end());
  samples->mono16k = {};
  brisel_core::log::info(kTarget, "Transcribing the rest of {} from {:.1f}s ({} samples)", meeting_id, cut, rest.size());

  std::vector<RecognisedPiece> lines;
  audio::common::ConfidenceTable confidences;
  // A remainder that is too short, or in which no speech is found, skips recognition but not the
  // save. That records the coverage up to the end, so the meeting stops being partial.
  if (rest.size() >= kMinRestSamples) {
    retranscription::emit_progress(app, meeting_id, "vad", 20, "Detecting speech segments...");
    auto segments = retranscription::detect_speech(app, meeting_id, rest, static_cast<double>(rest.size()) / 16'000.0);
    if (!segments) return std::unexpected(segments.error());
    rest = {};
    if (auto go_on = cancel_check(app); !go_on) return std::unexpected(go_on.error());
    if (segments->empty()) {
      brisel_core::log::info(kTarget, "No speech in the rest of {}", meeting_id);
    } else {
      auto found = retranscription::transcribe_vad_segments(app, meeting_id, *segments, language, std::nullopt, batch_engine(engine));
      if (!found) return std::unexpected(found.error());
      lines = std::move(found->lines);
      confidences = std::move(found->confidences);
      // The recogniser counts from the start of the remainder, the stored lines from the start of
      // the recording: with a cut at 58 s, a piece at 3 000 ms belongs at 61 000.
      shift(lines, confidences, cut * 1000.0);
    }
  }

  // The last look at the cancel flag in this function; from here on only an erasure of the meeting
  // is checked for, at the gate below.
  if (auto go_on = cancel_check(app); !go_on) return std::unexpected(go_on.error());
  retranscription::emit_progress(app, meeting_id, "saving", 80, "Saving transcripts...");
  auto state = app.state().get<state::AppState>();
  if (!state || !state->db_manager) return std::unexpected(std::string("App state not available"));
  auto pool = state->pool();
  // Declared outside the block so that the gate is released before the final progress goes out.
  std::size_t appended_count = 0;
  {
    // Held until the files are written, so an erasure of the meeting sees all of this save or none.
    const brisel_core::sync::meeting_work::Write gate(meeting_id, stopped);
    if (!gate) return std::unexpected(std::string(brisel_core::sync::meeting_work::kStoppedByErasure));
    auto appended = append_scored_lines(*pool, meeting_id, covered_until, audio_duration, lines, confidences);
    // Past this point the lines are committed, so trouble with the files is logged and the run
    // still succeeds.
    if (!appended) return appended;
    retranscription::emit_progress(app, meeting_id, "saving", 90, "Writing transcript files...");
    // The folder is read again because the one passed in dates from the start of a long run; it
    // serves only when no stored one is found.
    const auto stored = brisel_core::database::repositories::meeting::MeetingsRepository::stored_folder(*pool, meeting_id);
    rewrite_transcripts_json(*pool, meeting_id, stored ? fs::path(*stored) : folder);
    if (auto regenerated = brisel_core::meeting_markdown::try_regenerate(*pool, meeting_id); !regenerated) {
      brisel_core::log::warn(kTarget, "Failed to regenerate the Markdown file of {}: {}", meeting_id, regenerated.error());
    }
    appended_count = *appended;
  }
  retranscription::emit_progress(app, meeting_id, "complete", 100, "Transcription complete");
  return appended_count;
}

// Newest meetings first. The ids are read completely and the connection given back before
// load_coverage goes to the pool for each meeting. A failed listing gives an empty list, and a
// meeting whose coverage cannot be read is left out.
std::vector<std::string> cut_off_rests(brisel_core::database::Pool& pool) {
  auto ids = [&]() -> brisel_core::database::DbResult<std::vector<std::string>> {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->fetch_all<std::string>(
        "SELECT id FROM meetings WHERE folder_path IS NOT NULL AND TRIM(folder_path) <> '' ORDER BY created_at DESC, id", {},
        [](const Row& r) { return r.text("id"); });
  }();
  if (!ids) {
    brisel_core::log::error(kTarget, "Could not list the meetings whose rest is still to be transcribed: {}", ids.error().display());
    return {};
  }
  std::vector<std::string> owed;
  for (auto& id : *ids) {
    // The same test as the processing page's: partial, for a reason after which the rest may
    // simply be transcribed (a rest that ended before its commit left the row exactly so).
    const auto coverage = brisel_core::partial::load_coverage(pool, id);
    if (coverage && coverage->partial && coverage->folder_path && brisel_core::partial::is_resumable(coverage->reason)) owed.push_back(std::move(id));
  }
  return owed;
}

// Blocks while it waits between runs, so it belongs on a worker. It returns after starting the
// last run, without waiting for that one to end.
void resume_cut_off_rests(shell::AppHandle& app, brisel_core::database::Pool& pool, brisel_core::sync::Clock& clock) {
  constexpr auto kPause = std::chrono::seconds(1);
  auto& slot = retranscription::retranscription_slot(app);
  const auto ending = app.ending();
  // One after another: each waits for the slot (a run the pages started goes first) and for its
  // own run to end, so a later meeting is not refused for the slot its predecessor holds.
  const auto slot_free = [&] {
    // Looks once a second. False means the application is ending, and the caller then gives up the
    // whole pass.
    while (slot.in_progress.load()) {
      if (!clock.sleep_for(kPause, ending.get())) return false;
    }
    return !ending->is_cancelled();
  };
  for (const auto& meeting_id : cut_off_rests(pool)) {
    if (!slot_free()) return;
    // Read again now: the pages may have finished it, or a recording started, meanwhile.
    auto coverage = brisel_core::partial::load_coverage(pool, meeting_id);
    // The folder and the duration must be present for start_on_device. A meeting that no longer
    // qualifies is skipped and the pass goes on, whereas the recording and cloud checks below
    // concern the whole application and end it.
    if (!coverage || !coverage->partial || !coverage->folder_path || !coverage->audio_duration ||
        !brisel_core::partial::is_resumable(coverage->reason)) {
      continue;
    }
    if (audio::recording_commands::running_flags(app).recording.load()) return;  // the next start resumes them
    // A meeting processed in Brisel Cloud has its job resumed by the job queue; the device leaves it be.
    if (audio::import::cloud_processor_for_import(app)) return;
    brisel_core::log::info(kTarget, "Transcribing the rest of {} again: the last run ended before it was done", meeting_id);
    // Without a given language the run uses the stored preference. Should another run take the
    // slot after the wait, this start is refused, logged, and the next meeting gets its turn.
    if (auto started = start_on_device(app, pool, meeting_id, *coverage, std::nullopt); !started) {
      brisel_core::log::warn(kTarget, "Could not resume transcribing the rest of {}: {}", meeting_id, started.error());
    }
  }
}

void register_commands(ipc::CommandTable& table) {
  // The names stand in the order of the handler's parameters after `app`; the two have to change
  // together.
  table.add(ipc::command("api_transcribe_rest", ipc::Mode::Async, ipc::Area::Import, api_transcribe_rest, "meetingId", "language",
                         "summaryLanguage"));
}

}  // namespace app_lib::record_flow::transcribe_rest
