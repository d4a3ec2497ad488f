/*
 * Runs one re-transcription at a time, from a page's command to the stored transcript. The start
 * command checks the request and queues start_retranscription on a worker, which claims the shared
 * slot, clears the last cancel request, and lets run_retranscription pick the cloud path or the
 * on-device path; both end in save_retranscription. Failures travel back as error texts in
 * std::expected, and start_retranscription alone turns the outcome into a closing event. Stop
 * requests from a page, an erasure or the application's end all go through the slot, whose flag is
 * polled between steps and whose token reaches the cloud requests.
 */
#include "audio/retranscription/retranscription.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "audio/codec/decoder.h"
#include "audio/import/import_cloud.h"
#include "audio/import/import_engine.h"
#include "audio/import/import_run.h"
#include "audio/retranscription/retranscription_save.h"
#include "audio_files/audio_files.h"
#include "cloud/job_run.h"
#include "cloud/queue.h"
#include "database/repositories/meeting.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "partial/duration.h"
#include "record_flow/events.h"
#include "database/state.h"
#include "sync/meeting_work.h"
#include "text/path_text.h"

namespace app_lib::audio::retranscription {
namespace {

// Given both to the speech detection and to the statistics logged about it, so that the logged
// value is the one the detection ran with.
constexpr std::uint32_t kRedemptionMs = 2000;
namespace fs = std::filesystem;
namespace jobs = brisel_core::cloud::jobs;

// Events are only news for the page: a throwing emit is logged at debug level and dropped, so it
// can neither end a run halfway nor skip the steps that follow it.
void emit_quietly(shell::AppHandle& app, std::string_view name, const nlohmann::json& payload) {
  try {
    app.emit(name, payload);
  } catch (const std::exception& e) {
    brisel_core::log::debug(kTarget, "{} not sent: {}", name, e.what());
  }
}

// Shaped as a step result so that callers can pass the error straight up as the run's own. It only
// reads the flag: the request stays set, and every later check of the same run fails as well.
std::expected<void, std::string> cancel_check(shell::AppHandle& app) {
  if (retranscription_slot(app).cancelled.load()) return std::unexpected(std::string("Retranscription cancelled"));
  return {};
}

// Runs a step the blocking pool would run, turning an escaped exception into its panic text.
template <typename F>
auto guarded(std::string_view panic_text, F&& step) -> decltype(step()) {
  // The step must itself return a std::expected whose error can be made from a string, since both
  // paths share its return type. An error the step returns passes through without the prefix; only
  // a thrown std::exception gets it, and anything else thrown goes on to the caller.
  try {
    return step();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}{}", panic_text, e.what()));
  }
}

// For log lines only: the text is put between the quotes as it is, without escaping.
std::string debug_form(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : std::string("None"); }

// "transcribing" of a cloud run: 10 to 80 % by the share the service reports done.
std::uint32_t cloud_percentage(double transcribed_until, double duration) {
  // Written as a negation so that a NaN length, for which every comparison is false, also ends
  // here and not in the division.
  if (!(duration > 0)) return 10;
  // With 30 s done of 120 s the share is 0.25 * 70 = 17.5, which is cut to 17 and reported as 27
  // %. A position past the end counts as 1.0, so the result stays at 80 or below.
  double share = std::min(transcribed_until / duration, 1.0) * 70.0;
  // Catches a negative or NaN share before the cast below, as converting such a value to an
  // unsigned integer is undefined.
  if (!(share > 0)) share = 0;
  return 10 + static_cast<std::uint32_t>(std::trunc(share));
}

// Null when the application state or its database is not there yet, so the caller must be able to
// go on without a pool.
std::shared_ptr<brisel_core::database::Pool> state_pool(shell::AppHandle& app) {
  auto state = app.state().get<state::AppState>();
  return state && state->db_manager ? state->pool() : nullptr;
}

// The stages run strictly one after another on the calling worker, each reporting its own stretch
// of the bar: decoding from 5 %, speech detection from 20 %, transcription from 25 % and saving
// from 80 %. The first failure ends the run, and since the save is the last step, the old
// transcript is untouched until then.
std::expected<RetranscriptionResult, std::string> run_on_device(shell::AppHandle& app, const std::string& meeting_id, const fs::path& folder,
                                                                const fs::path& audio, const std::optional<std::string>& language,
                                                                const std::optional<std::string>& model,
                                                                const std::optional<std::string>& provider,
                                                                const brisel_core::sync::CancelToken* stopped) {
  brisel_core::log::info(kTarget, "Starting retranscription for meeting {} with language {}, model {}, provider {}", meeting_id,
                         debug_form(language), debug_form(model), debug_form(provider));
  emit_progress(app, meeting_id, "decoding", 5, "Decoding audio file...");
  if (auto go_on = cancel_check(app); !go_on) return std::unexpected(go_on.error());
  auto samples = decode_to_16k_mono(app, meeting_id, audio, [&app] { return cancel_check(app); });
  if (!samples) return std::unexpected(samples.error());

  emit_progress(app, meeting_id, "vad", 20, "Detecting speech segments...");
  // Checked after the progress event and before the long step, so a cancel that came in meanwhile
  // does not have to wait for the detection to begin.
  if (auto go_on = cancel_check(app); !go_on) return std::unexpected(go_on.error());
  auto segments = detect_speech(app, meeting_id, samples->mono16k, samples->duration_seconds);
  if (!segments) return std::unexpected(segments.error());
  samples->mono16k = {};
  if (segments->empty()) {
    // Nothing to replace the transcript with: a silent recording is not a failure of the run, and
    // the meeting keeps its lines, as an import of a silent file keeps its meeting.
    brisel_core::log::warn(kTarget, "No speech detected in audio");
    return RetranscriptionResult{.meeting_id = meeting_id,
                                 .language = language,
                                 .segments_count = 0,
                                 .duration_seconds = samples->duration_seconds,
                                 .kept = RetranscriptionWarning{"No speech detected in audio file",
                                                                "The recording was transcribed again, but VAD did not detect any speech. "
                                                                "The meeting was kept as it was."}};
  }

  auto lines = transcribe_vad_segments(app, meeting_id, *segments, language, model, common::batch_engine_for_provider(provider));
  if (!lines) return std::unexpected(lines.error());
  // The last look at the slot's cancel flag on this path. Once saving has begun, only `stopped`,
  // the token of the meeting's work claim, can still refuse the save.
  if (auto go_on = cancel_check(app); !go_on) return std::unexpected(go_on.error());
  emit_progress(app, meeting_id, "saving", 80, "Saving transcripts...");
  // Lines and confidences are handed over as two parallel lists from the same run of the segment
  // loop; the cloud path has no confidences and uses the unscored variant.
  const auto rows = common::create_scored_transcript_segments(lines->lines, lines->confidences);
  return save_retranscription(app, meeting_id, rows, language, folder, audio, samples->duration_seconds, stopped);
}

// Blocks the calling worker until the service has answered. Neither model nor provider is a
// parameter, so what the page chose for those has no effect on a cloud run.
std::expected<RetranscriptionResult, std::string> run_in_cloud(shell::AppHandle& app,
                                                               std::shared_ptr<const brisel_core::cloud::processing::CloudProcessor> processor,
                                                               const std::string& meeting_id, const fs::path& folder, const fs::path& audio,
                                                               const std::optional<std::string>& language,
                                                               const brisel_core::sync::CancelToken* stopped) {
  // One piece of cloud work per meeting: this run holds the meeting's claim while it runs, and a
  // cancel of the meeting's cloud work reaches it as the re-transcription's own cancel does.
  auto claim = jobs::FlightGuard::begin(meeting_id);
  if (!claim) return std::unexpected(std::string(kCloudWorkRunning));
  emit_progress(app, meeting_id, "transcribing", 10, "Sending the audio to Brisel Cloud...");
  jobs::JobInput input;
  input.audio_path = audio;
  input.language = jobs::language_for_job(language);
  // A recording whose length cannot be probed is still sent, with 0 as its length.
  const double duration = brisel_core::partial::probe_audio_duration(audio).value_or(0.0);
  // Captures locals by reference, so it may be called only while this function is running.
  auto progress = [&](double transcribed_until, double length) {
    emit_progress(app, meeting_id, "transcribing", cloud_percentage(transcribed_until, length), "Brisel Cloud is writing it up...");
  };
  const auto env = import::import_env(app);
  // The cancel reaches the upload and every request to the service, not only the polls.
  auto& slot = retranscription_slot(app);
  // Kept in a local for the whole job, because RunControl below receives only the raw pointer
  // taken from it.
  const auto cancel = slot.cancel.token();
  // Two separate requests can end the job: the slot's flag, set by stop_running, and the claim's
  // flag, set when the meeting's cloud work is cancelled. Watching only one would leave the other
  // cancel without effect on these polls.
  auto cancelled = [&slot, flag = claim->flag()] { return slot.cancelled.load() || flag->load(); };
  auto output = jobs::run_job(std::move(processor), input, duration, cancelled, nullptr, meeting_id, progress,
                              jobs::RunControl{.clock = env.clock, .cancel = cancel.get(), .kept_deletions = state_pool(app)});
  if (!output) return std::unexpected(output.error().display());

  emit_progress(app, meeting_id, "saving", 80, "Saving transcripts...");
  std::vector<common::RecognisedPiece> pieces;
  pieces.reserve(output->lines.size());
  // Only text and times are carried over here; the rest of the output is still needed for the
  // extras after the save.
  for (const auto& line : output->lines) pieces.push_back({line.text, line.start_ms, line.end_ms});
  // The duration saved with the meeting is the stretch the service covered, not the length probed
  // above.
  auto saved = save_retranscription(app, meeting_id, common::create_transcript_segments(pieces), language, folder, audio,
                                    output->covered_until, stopped);
  if (!saved) return saved;
  // Comes after the save, so a refused or failed save stores no extras next to the old lines. From
  // here on nothing changes `saved`: the run counts as done once its lines are stored.
  if (auto state = app.state().get<state::AppState>(); state && state->db_manager) {
    import::store_cloud_extras(app, env, state->pool(), meeting_id, *output);
  }
  return saved;
}

// The folder the page names, as a path that compares equal for the same folder however written:
// resolved when it exists, else only tidied (trailing separators and "." parts dropped).
fs::path comparable(const fs::path& folder) {
  std::error_code ec;
  // The error_code overload reports a folder that does not exist without throwing, which leads to
  // the tidied form below.
  if (auto resolved = fs::canonical(folder, ec); !ec) return resolved;
  fs::path tidy = folder.lexically_normal();
  // A trailing separator leaves an empty last part: "/data/m1/" has no filename, and its parent is
  // "/data/m1". The second condition keeps a bare root such as "/" from being treated this way.
  if (!tidy.has_filename() && tidy.has_relative_path()) tidy = tidy.parent_path();
  return tidy;
}

// The meeting's own folder when `folder_text` names it. The page's path is never trusted alone:
// it decides which audio is read and where the transcript files are written.
std::expected<fs::path, std::string> meetings_own_folder(shell::AppHandle& app, const std::string& meeting_id, const std::string& folder_text) {
  // One text for a meeting without a folder, a path that cannot be read and a path that does not
  // match, so the answer does not tell these cases apart.
  const std::string refused = "The folder is not this meeting's folder";
  auto state = app.state().get<state::AppState>();
  if (!state || !state->db_manager) return std::unexpected(std::string("App state not available"));
  using brisel_core::database::repositories::meeting::MeetingsRepository;
  auto meeting = MeetingsRepository::get_meeting_metadata(*state->pool(), meeting_id);
  // A failed read is reported as such, while a read that finds no such meeting falls under the
  // refusal below.
  if (!meeting) return std::unexpected("Failed to load the meeting: " + meeting.error().display());
  if (!*meeting || !(*meeting)->folder_path || (*meeting)->folder_path->empty()) return std::unexpected(refused);
  auto asked = brisel_core::text::path_from_text(folder_text);
  if (!asked || asked->empty()) return std::unexpected(refused);
  // Both sides must go through comparable(): comparing the raw texts would refuse the right folder
  // over a link or a trailing separator.
  const fs::path stored = comparable(*(*meeting)->folder_path);
  if (comparable(*asked) != stored) return std::unexpected(refused);
  // Hands back the path derived from the database, and this is the one the run then works with.
  return stored;
}

// Answers as soon as the run is queued. Refusals found here are returned to the caller, while what
// happens during the run reaches the page only through events.
std::expected<nlohmann::json, std::string> start_retranscription_command(shell::AppHandle& app, std::string meeting_id,
                                                                         std::string meeting_folder_path, std::optional<std::string> language,
                                                                         std::optional<std::string> model,
                                                                         std::optional<std::string> provider) {
  // A plain read: two starts may both pass it, and the task's own claim then refuses the second.
  if (retranscription_slot(app).in_progress.load()) return std::unexpected(std::string("Retranscription already in progress"));
  // Two transcriptions of one meeting at once would both write its lines.
  if (jobs::is_in_flight(meeting_id)) return std::unexpected(std::string(kCloudWorkRunning));
  // Checked before anything is queued, so a wrong folder is refused in the reply and never takes
  // the slot.
  auto folder = meetings_own_folder(app, meeting_id, meeting_folder_path);
  if (!folder) return std::unexpected(folder.error());
  // Through the link: a run queued as the application ends is let go with it.
  app.link().spawn_blocking([meeting_id, folder = *folder, language, model, provider](shell::AppHandle& handle) {
    // Works on copies captured by value, since the command has usually returned, and its
    // parameters are gone, by the time this runs.
    start_retranscription(handle, meeting_id, folder, language, model, provider);
  });
  return nlohmann::json{{"meeting_id", meeting_id}, {"message", "Retranscription started"}};
}

// Also true while the rest of a recording is being transcribed, as that work holds the same slot.
bool is_retranscription_in_progress_command(shell::AppHandle& app) { return retranscription_slot(app).in_progress.load(); }

// Only asks: it returns before the run has ended. The slot stays taken until the run reaches its
// next check and unwinds, so a new start right after a cancel can still be refused.
std::expected<void, std::string> cancel_retranscription_command(shell::AppHandle& app) {
  auto& slot = retranscription_slot(app);
  // Without a run there is nothing to stop, and a request left in the slot would be cleared by the
  // next claim anyway.
  if (!slot.in_progress.load()) return std::unexpected(std::string("No retranscription in progress"));
  slot.stop_running();
  brisel_core::log::info(kTarget, "Retranscription cancellation requested");
  return {};
}

}  // namespace

void RetranscriptionSlot::stop_running() {
  // The flag goes first, so that a wait woken by the token already finds the request when it looks
  // at the flag.
  cancelled.store(true);
  cancel.cancel();
}

RetranscriptionSlot& retranscription_slot(shell::AppHandle& app) { return *app.state().get_or_make<RetranscriptionSlot>(); }

std::optional<std::string> stopped_run_text(shell::AppHandle& app, const brisel_core::sync::meeting_work::Claim& work) {
  auto state = app.state().get<state::AppState>();
  if (!state || !state->db_manager) return std::nullopt;
  using brisel_core::database::repositories::meeting::MeetingsRepository;
  auto meeting = MeetingsRepository::get_meeting_metadata(*state->pool(), work.meeting_id());
  // A row that is gone counts as deleted, but a failed read does not: then `meeting` holds an
  // error, and unless the claim itself reports a deletion the run ends with the erasure's text.
  if (work.deleting() || (meeting && !*meeting)) {
    brisel_core::log::info(kTarget, "The work on meeting {} ended: the meeting was deleted", work.meeting_id());
    return std::nullopt;
  }
  return std::string(brisel_core::sync::meeting_work::kStoppedByErasure);
}

std::expected<RetranscriptionGuard, std::string> RetranscriptionGuard::acquire(shell::AppHandle& app) {
  auto& slot = retranscription_slot(app);
  bool idle = false;
  // Test and set in one atomic step: of two starts arriving together exactly one changes false to
  // true, and the other sees true and is refused. A separate load and store would let both in.
  if (!slot.in_progress.compare_exchange_strong(idle, true)) return std::unexpected(std::string("Retranscription already in progress"));
  return RetranscriptionGuard(slot);
}

RetranscriptionGuard::~RetranscriptionGuard() {
  // A guard that was moved from holds null and frees nothing, so the slot is released once, by the
  // guard that ended up owning it.
  if (slot_) slot_->in_progress.store(false);
}

void emit_progress(shell::AppHandle& app, std::string_view meeting_id, std::string_view stage, std::uint32_t percentage,
                   std::string_view message) {
  emit_quietly(app, "retranscription-progress",
               record_flow::events::retranscription_progress_payload(std::string(meeting_id), std::string(stage), percentage, std::string(message)));
}

std::expected<Samples, std::string> decode_to_16k_mono(shell::AppHandle& app, std::string_view meeting_id, const fs::path& audio,
                                                       const std::function<std::expected<void, std::string>()>& between) {
  // Converted to 16 kHz mono as it decodes: the recording is never held whole at its own rate.
  auto decoded = guarded("Decode task panicked: ", [&] { return decoder::decode_audio_file_to_whisper_format(audio); });
  if (!decoded) return std::unexpected(decoded.error());
  brisel_core::log::info(kTarget, "Decoded audio: {:.2f}s, {}Hz, {} channels", decoded->duration_seconds, decoded->sample_rate,
                         decoded->channels);
  emit_progress(app, meeting_id, "decoding", 15, "Converting audio format...");
  // An empty function means no check and is skipped, as calling it would throw.
  if (between) {
    if (auto go_on = between(); !go_on) return std::unexpected(go_on.error());
  }
  brisel_core::log::info(kTarget, "Converted to 16kHz mono format: {} samples", decoded->samples.size());
  // The samples are moved out, not copied, so their count has to be logged before this point.
  return Samples{std::move(decoded->samples), decoded->duration_seconds};
}

std::expected<std::vector<vad::SpeechSegment>, std::string> detect_speech(shell::AppHandle& app, std::string_view meeting_id,
                                                                          std::span<const float> samples, double length_seconds) {
  // Gets the slot's cancel flag itself rather than a copy of its value, so a request made during
  // the detection is seen.
  const auto reporter = vad::retranscription_vad_reporter(app, std::string(meeting_id), retranscription_slot(app).cancelled);
  // The return type is spelled out because the two returns differ in type, and guarded() takes its
  // own return type from this step.
  auto segments = guarded("VAD task panicked: ", [&]() -> std::expected<std::vector<vad::SpeechSegment>, std::string> {
    auto found = vad::get_speech_chunks_with_progress(samples, kRedemptionMs, reporter);
    if (!found) return std::unexpected("VAD processing failed: " + found.error());
    return found;
  });
  if (segments) vad::log_segment_stats(kTarget, *segments, length_seconds, kRedemptionMs);
  return segments;
}

std::expected<segment_loop::Lines, std::string> transcribe_vad_segments(shell::AppHandle& app, std::string_view meeting_id,
                                                                        const std::vector<vad::SpeechSegment>& segments,
                                                                        const std::optional<std::string>& language,
                                                                        const std::optional<std::string>& model, common::BatchEngine kind) {
  emit_progress(app, meeting_id, "transcribing", 25, "Loading transcription engine...");
  // Readied before the loop is set up, so a model that cannot be loaded fails the run before the
  // first segment.
  auto engine = import::prepare_engine(app, kind, model, language);
  if (!engine) return std::unexpected(engine.error());
  segment_loop::Options options;
  // 25 + 55 = 80, the percentage at which "saving" begins; a change to either number has to keep
  // the two stages from overlapping.
  options.base = 25;
  options.span = 55;
  options.engine_label = engine->label;
  options.log_target = kTarget;
  // Holds `meeting_id` as a view, which is sound because the loop is finished when this function
  // returns and the caller's string outlives it.
  options.progress = [&app, meeting_id](std::uint32_t p, const std::string& message) { emit_progress(app, meeting_id, "transcribing", p, message); };
  options.check_cancel = [&app] { return cancel_check(app); };
  return segment_loop::run(segments, options, engine->transcribe);
}

std::expected<RetranscriptionResult, std::string> run_retranscription(shell::AppHandle& app, const std::string& meeting_id,
                                                                      const fs::path& folder, const std::optional<std::string>& language,
                                                                      const std::optional<std::string>& model,
                                                                      const std::optional<std::string>& provider,
                                                                      const brisel_core::sync::CancelToken* stopped) {
  // Looked up before the path is chosen, so a folder without a recording fails alike for both.
  auto audio = brisel_core::audio_files::find_audio_file(folder);
  if (!audio) return std::unexpected(audio.error());
  // A processor means the cloud path. There is no falling back: a cloud run that fails is not
  // repeated on the device.
  if (auto processor = import::cloud_processor_for_import(app)) {
    return run_in_cloud(app, std::move(processor), meeting_id, folder, *audio, language, stopped);
  }
  return run_on_device(app, meeting_id, folder, *audio, language, model, provider, stopped);
}

void start_retranscription(shell::AppHandle& app, const std::string& meeting_id, const fs::path& folder,
                           const std::optional<std::string>& language, const std::optional<std::string>& model,
                           const std::optional<std::string>& provider) {
  // Lives outside the block so that the failure can still be logged after the guards have ended.
  std::optional<std::string> failure;
  {
    // Declared first and so destroyed last: the work claim and the end watch, whose callbacks use
    // the slot, are gone before another run can take it.
    auto slot = RetranscriptionGuard::acquire(app);
    if (!slot) {
      // Only the race of two starts ends here: the running one keeps its slot and its events.
      brisel_core::log::error(kTarget, "Retranscription failed: {}", slot.error());
      return;
    }
    auto& running = retranscription_slot(app);
    // A request left over from an earlier run would stop this one at its first check. The reset
    // has to come before the two watchers below, or it could wipe out a stop they had just asked
    // for.
    running.cancelled.store(false);
    running.cancel.renew();
    // The application's end stops the run as a cancel does, rather than waiting for its end.
    const shell::EndWatch at_end(app, [&running] { running.stop_running(); });
    // Taken with the slot: an erasure of the meeting stops this run and waits for it to end.
    const brisel_core::sync::meeting_work::Claim work(meeting_id, [&running] { running.stop_running(); });
    const common::BatchEngine kind = common::batch_engine_for_provider(provider);
    // Starts as a failure because a default-made std::expected would count as a success with an
    // empty result.
    std::expected<RetranscriptionResult, std::string> result = std::unexpected(std::string("Retranscription failed"));
    try {
      result = run_retranscription(app, meeting_id, folder, language, model, provider, work.token().get());
    } catch (const std::exception& e) {
      result = std::unexpected("Retranscription failed: " + std::string(e.what()));
    }
    // Reached after success, failure and a caught exception alike, and before any closing event is
    // sent.
    common::unload_engine_after_batch(app, kind);
    // An erasure stops the run through the same flag as a cancel, so its error would read
    // "Retranscription cancelled"; the claim tells the two apart. A run that managed to finish
    // keeps its result.
    if (!result && work.stopped()) {
      auto text = stopped_run_text(app, work);
      if (!text) return;
      result = std::unexpected(std::move(*text));
    }
    // Tested after the erasure, whose text is by then in `result`. Only failures are silenced: a
    // run that finished still reports its result while the application ends.
    if (!result && app.ending()->is_cancelled()) {
      // No page waits for the end of a run its application's end stopped; the lines stay as they were.
      brisel_core::log::info(kTarget, "Retranscription stopped by the application's end: {}", result.error());
      return;
    }
    // Must be tested before the plain success, since a kept meeting also has a result and would
    // otherwise be announced as complete.
    if (result && result->kept) {
      emit_quietly(app, "retranscription-warning",
                   record_flow::events::retranscription_warning_payload(meeting_id, result->kept->warning, result->kept->details));
    } else if (result) {
      emit_quietly(app, "retranscription-complete",
                   record_flow::events::retranscription_complete_payload(result->meeting_id, result->segments_count, result->language,
                                                                         result->duration_seconds, "full"));
    } else {
      failure = result.error();
      emit_quietly(app, "retranscription-error", record_flow::events::retranscription_error_payload(meeting_id, *failure));
    }
  }  // the slot is free from here
  if (failure) brisel_core::log::error(kTarget, "Retranscription failed: {}", *failure);
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  // The argument names follow the order of the handler's parameters after `app`; a change to one
  // list needs the same change in the other.
  table.add(ipc::command("start_retranscription_command", Mode::Async, Area::Import, start_retranscription_command, "meetingId",
                         "meetingFolderPath", "language", "model", "provider"));
  table.add(ipc::command("is_retranscription_in_progress_command", Mode::Async, Area::Import, is_retranscription_in_progress_command));
  table.add(ipc::command("cancel_retranscription_command", Mode::Async, Area::Import, cancel_retranscription_command));
}

}  // namespace app_lib::audio::retranscription
