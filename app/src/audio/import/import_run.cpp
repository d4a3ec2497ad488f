/*
 * Turns a source file into a stored meeting with its own folder. run_import picks the branch by
 * the file's extension: a transcript is parsed before its folder is made, while a recording is
 * copied into its folder and then transcribed, in the cloud or on the device. Both branches then
 * build segments, create the meeting in the database and write the folder's JSON and markdown
 * files. A guard object deletes the folder on a return before the meeting is stored, so the create
 * call is the turning point: errors before it undo the folder, later ones leave it. Cancelling is
 * cooperative, through a flag in the application's import slot that is read between steps.
 */
#include "audio/import/import_run.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "audio/audio_processing.h"
#include "audio/common.h"
#include "audio/import/import.h"
#include "audio/import/import_cloud.h"
#include "audio/import/import_files.h"
#include "audio/import/import_local.h"
#include "audio/recording/folder_taken.h"
#include "audio/recording/recording_preferences.h"
#include "cloud_desktop/cloud_run.h"
#include "database/repositories/speaker.h"
#include "importing/transcript.h"
#include "log/log.h"
#include "recording/atomic_file.h"
#include "meeting_markdown/meeting_markdown.h"
#include "partial/duration.h"
#include "settings/store.h"
#include "database/state.h"
#include "sync/clock.h"
#include "text/path_text.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace app_lib::audio::import {
namespace {

namespace fs = std::filesystem;
using brisel_core::database::repositories::speaker::SpeakersRepository;

// Writes `bytes` to `file` through a temporary name in the same folder.
std::expected<void, std::string> write_file(const fs::path& file, const std::string& bytes) {
  // For source.srt the temporary name is .source.srt.tmp. Being in the same folder, both names lie
  // on one volume, where a rename can replace the target without copying.
  return brisel_core::recording::atomic_file::write_via(file, file.parent_path() / ("." + file.filename().string() + ".tmp"), bytes);
}

// The name of the kept transcript: source.<extension in lower case>, or source.txt.
std::string transcript_copy_name(const fs::path& source) {
  // extension() keeps its dot, so a size of 1 or less means no extension or a bare trailing dot.
  // "talk.SRT" gives source.srt; "talk" and "talk." give source.txt, as does an extension that is
  // not valid UTF-8.
  std::string extension = source.extension().string();
  if (extension.size() <= 1 || !brisel_core::text::is_valid_utf8(extension.substr(1))) return "source.txt";
  return "source." + brisel_core::text::to_lower(extension.substr(1));
}

// The check between two steps once a folder exists: an empty success means go on, an error means
// the flag was set and the folder is gone. A removal that fails is not reported, since the cancel
// is the answer the caller needs.
std::expected<void, std::string> removed_on_cancel(shell::AppHandle& app, const fs::path& folder) {
  if (!import_slot(app).cancelled.load()) return {};
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return std::unexpected(std::string("Import cancelled"));
}

// The meeting folder an import made, removed with everything in it unless the meeting was stored.
struct FolderUntilStored {
  fs::path folder;
  // Set right after the create call succeeds, because from then on a stored meeting names this
  // folder.
  bool stored = false;
  // Runs on each way out of the owning scope, an exception included, so the early returns need no
  // clean-up of their own. Errors go into an error_code because a destructor must not throw. Hand
  // the guard on by reference: a copy would run this too and delete the folder while it is in use.
  ~FolderUntilStored() {
    if (stored) return;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// What a transcription of the copied recording hands the saving steps. A cloud job also brings its
// speakers and outcome; a device transcription brings the lines' scores.
struct Transcribed {
  // Start and end are in milliseconds, whichever side did the transcription.
  std::vector<common::RecognisedPiece> lines;
  common::ConfidenceTable confidences;
  // In seconds: the service's covered_until for a cloud job, the local duration_seconds for a
  // device transcription.
  double duration = 0.0;
  // Its presence also tells save_recording to store the speakers and outcome; it stays empty for a
  // device transcription.
  std::optional<brisel_core::cloud::jobs::JobOutput> cloud;
};

// The saving steps of a transcribed recording: the meeting and its lines, then the folder's files
// (and a cloud job's speakers and outcome); only the meeting's creation can fail the import.
std::expected<ImportResult, std::string> save_recording(shell::AppHandle& app, const ImportEnv& env, FolderUntilStored& made,
                                                        const std::string& title, const Transcribed& transcribed,
                                                        const std::string& audio_name,
                                                        std::optional<brisel_core::database::DateTimeUtc> created_at) {
  const fs::path& folder = made.folder;
  emit_progress(app, "saving", 85, "Creating meeting...");
  const auto segments = common::create_scored_transcript_segments(transcribed.lines, transcribed.confidences);
  auto state = app.state().get<state::AppState>();
  // This return, like the others above `made.stored = true`, lets the caller's guard remove the
  // folder with the copied audio.
  if (!state || !state->db_manager) return std::unexpected(std::string("App state not available"));
  auto pool = state->pool();
  // The whole file was transcribed (the detector or the service looked at all of it): it is
  // covered to its end, however long its silence after the last line. The end is the longer of
  // the decoded length and the one its header states, which is all there is to transcribe.
  const double covered = std::max(transcribed.duration, brisel_core::partial::probe_audio_duration(folder / audio_name).value_or(0.0));
  // The meeting keeps its folder as text, so a path that has no text form must fail here, before
  // anything is stored.
  const auto folder_text = brisel_core::text::path_to_text(folder);
  if (!folder_text) return std::unexpected("Failed to save the meeting folder: " + folder_text.error());
  auto meeting_id = create_meeting_with_transcripts(*pool, title, *folder_text, segments, created_at, covered);
  if (!meeting_id) return std::unexpected(meeting_id.error());
  // Must come before the file writing below, whose failures are only logged: the lines are in the
  // database by now, and the folder has to stay for them.
  made.stored = true;
  emit_progress(app, "saving", 90, "Writing transcript files...");
  if (auto written = common::write_transcripts_json(folder, segments); !written) {
    brisel_core::log::warn(kTarget, "Failed to write transcripts.json: {}", written.error());
  }
  // Takes the transcribed length, not the possibly longer `covered`, and so agrees with the
  // duration in the result returned below.
  if (auto written = write_import_metadata(folder, *meeting_id, title, transcribed.duration, audio_name, "import", created_at); !written) {
    brisel_core::log::warn(kTarget, "Failed to write metadata.json: {}", written.error());
  }
  brisel_core::meeting_markdown::regenerate_meeting_markdown(*pool, *meeting_id);
  if (transcribed.cloud) store_cloud_extras(app, env, pool, *meeting_id, *transcribed.cloud);
  emit_progress(app, "complete", 100, "Import complete");
  return ImportResult{*meeting_id, title, segments.size(), transcribed.duration};
}

// Where the copied recording is transcribed: by Brisel Cloud when meetings are processed there
// (whatever `provider` and `model` say), else on this device.
std::expected<Transcribed, std::string> transcribe_copy(shell::AppHandle& app, const ImportEnv& env, const fs::path& audio,
                                                        const fs::path& folder, const std::optional<std::string>& language,
                                                        const std::optional<std::string>& model, common::BatchEngine kind) {
  // An empty processor means the device does the work. With a processor, a failed job ends the
  // import; there is no second try on the device.
  if (auto processor = cloud_processor_for_import(app)) {
    auto output = transcribe_in_cloud(app, std::move(processor), audio, folder, language, env.clock);
    if (!output) return std::unexpected(output.error());
    Transcribed done;
    // These times are milliseconds already and go over unscaled, unlike a transcript file's
    // seconds. No scores are filled in, so the confidence table stays empty.
    for (const auto& line : output->lines) done.lines.push_back({line.text, line.start_ms, line.end_ms});
    done.duration = output->covered_until;
    // Moved last, since the lines and the duration above are read from the same output.
    done.cloud = std::move(*output);
    return done;
  }
  auto local = transcribe_locally(language, model, app, audio, folder, kind);
  if (!local) return std::unexpected(local.error());
  return Transcribed{std::move(local->lines), std::move(local->confidences), local->duration_seconds, std::nullopt};
}

}  // namespace

// The two steps are independent: when storing the speakers fails, the outcome is still stored.
void store_cloud_extras(shell::AppHandle& app, const ImportEnv& env, const std::shared_ptr<brisel_core::database::Pool>& pool,
                        const std::string& meeting_id, const brisel_core::cloud::jobs::JobOutput& output) {
  const auto data = app.app_data_dir();
  // Without an application data folder there is no setting to read, and voices are remembered.
  const bool remember = !data || brisel_core::settings::store::remember_voices(*data);
  // The conditional gives a temporary function object in both cases, a copy when the env has one;
  // the const reference keeps it alive to the end of the function.
  const auto& apply = env.apply_speakers ? env.apply_speakers : ImportEnv::ApplySpeakers(brisel_core::cloud::speakers::apply);
  if (auto applied = apply(*pool, meeting_id, output.speaker_lines, output.speakers, remember); !applied) {
    brisel_core::log::warn(kTarget, "Could not store the cloud speakers for {}: {}", meeting_id, applied.error());
  }
  // With exceptions turned off, text that is not JSON parses to a discarded value, which is stored
  // as a JSON null instead.
  const auto outcome = nlohmann::json::parse(output.outcome, nullptr, false);
  // Here a value means failure and holds its text, the reverse of the expected results elsewhere
  // in these steps.
  if (auto failed = cloud_run::store_outcome(app, pool, meeting_id, outcome.is_discarded() ? nlohmann::json(nullptr) : outcome)) {
    brisel_core::log::warn(kTarget, "Could not store the cloud outcome for {}: {}", meeting_id, *failed);
  }
}

// Unlike the kept transcript's name, the case is left alone: "Lecture.MP3" becomes audio.MP3. A
// missing, bare-dot or non-UTF-8 extension gives audio.mp4.
std::string recording_copy_name(const fs::path& source) {
  std::string extension = source.extension().string();
  if (extension.size() <= 1 || !brisel_core::text::is_valid_utf8(extension.substr(1))) return "audio.mp4";
  return "audio." + extension.substr(1);
}

ImportEnv import_env(shell::AppHandle& app) {
  // A managed env is taken whole, as a copy; its fields are not filled up from the defaults below.
  if (auto managed = app.state().get<ImportEnv>()) return *managed;
  ImportEnv env;
  env.recordings_folder = recording_preferences::get_default_recordings_folder();
  env.apply_speakers = brisel_core::cloud::speakers::apply;
  env.clock = app.state().get<brisel_core::sync::Clock>();
  return env;
}

std::expected<ImportResult, std::string> run_import(shell::AppHandle& app, const ImportEnv& env, const fs::path& source, const std::string& title,
                                                    const std::optional<std::string>& language, const std::optional<std::string>& model,
                                                    const std::optional<std::string>& provider,
                                                    std::optional<brisel_core::database::DateTimeUtc> created_at) {
  std::error_code ec;
  (void)fs::status(source, ec);
  // A status error counts as not found too, so a source that cannot be examined stops here.
  // Invalid bytes in the path are replaced to keep the message valid UTF-8.
  if (ec || !fs::exists(source, ec)) return std::unexpected("Source file not found: " + brisel_core::text::replace_invalid_utf8(source.string()));
  const std::string extension = source.extension().string();
  // The dot is cut off before the test, so ".vtt" is looked up as "vtt". An extension that is not
  // valid UTF-8 falls through to the recording branch. Language, model and provider have no use
  // for a transcript and are dropped.
  if (extension.size() > 1 && brisel_core::text::is_valid_utf8(extension.substr(1)) && brisel_core::importing::transcript::is_transcript_extension(extension.substr(1))) {
    return run_transcript_import(app, env.recordings_folder, source, title, created_at);
  }
  return run_recording_import(app, env, source, title, language, model, provider, created_at);
}

std::expected<ImportResult, std::string> run_recording_import(shell::AppHandle& app, const ImportEnv& env,
                                                                        const fs::path& source, const std::string& title,
                                                                        const std::optional<std::string>& language,
                                                                        const std::optional<std::string>& model,
                                                                        const std::optional<std::string>& provider,
                                                                        std::optional<brisel_core::database::DateTimeUtc> created_at) {
  const auto debug_form = [](const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : std::string("None"); };
  brisel_core::log::info(kTarget, "Starting an import with language {}, model {}, provider {}", debug_form(language), debug_form(model),
                         debug_form(provider));
  // run_claimed_import maps the provider with the same function to know which engine to unload
  // afterwards, so the two must stay in step.
  const common::BatchEngine kind = common::batch_engine_for_provider(provider);
  emit_progress(app, "copying", 5, "Creating meeting folder...");
  // Nothing is on the disk yet, so a plain return is enough here.
  if (import_slot(app).cancelled.load()) return std::unexpected(std::string("Import cancelled"));
  auto folder = audio_processing::create_meeting_folder(env.recordings_folder, title, false, folder_taken::of_app(app));
  if (!folder) return std::unexpected(folder.error());
  // A failure before the meeting is stored leaves no folder with a copy of the source behind.
  FolderUntilStored made{*folder};

  emit_progress(app, "copying", 10, "Copying audio file...");
  const std::string audio_name = recording_copy_name(source);
  const fs::path audio = *folder / audio_name;
  try {
    std::error_code ec;
    fs::copy_file(source, audio, fs::copy_options::overwrite_existing, ec);
    // On the disk before the meeting that names it is stored.
    if (!ec) {
      // A failed flush goes into the same error_code as a failed copy, so both end in the one
      // return below and the guard removes the partial folder.
      if (auto flushed = brisel_core::recording::atomic_file::flush_in_place(audio); !flushed) ec = flushed.error();
    }
    if (ec) return std::unexpected("Failed to copy audio file: " + ec.message());
  } catch (const std::exception& e) {
    return std::unexpected("Copy task join error: " + std::string(e.what()));
  }
  brisel_core::log::info(kTarget, "Copied the audio into the meeting folder");
  // The copy itself does not look at the flag, so a cancel during a large file takes effect here.
  // The guard then runs on a folder that is already gone, which does no harm.
  if (auto go_on = removed_on_cancel(app, *folder); !go_on) return std::unexpected(go_on.error());

  auto transcribed = transcribe_copy(app, env, audio, *folder, language, model, kind);
  if (!transcribed) return std::unexpected(transcribed.error());
  return save_recording(app, env, made, title, *transcribed, audio_name, created_at);
}

// The JSON library finds this by argument-dependent lookup when run_claimed_import builds the
// event payload. The keys are what receivers of that event read, so renaming one changes the
// payload.
void to_json(nlohmann::json& j, const ImportResult& result) {
  j = nlohmann::json{{"meeting_id", result.meeting_id},
                     {"title", result.title},
                     {"segments_count", result.segments_count},
                     {"duration_seconds", result.duration_seconds}};
}

std::expected<ImportResult, std::string> run_transcript_import(shell::AppHandle& app, const fs::path& recordings_folder, const fs::path& source,
                                                               const std::string& title,
                                                               std::optional<brisel_core::database::DateTimeUtc> created_at) {
  emit_progress(app, "copying", 10, "Reading the transcript...");
  std::string bytes;
  {
    // Binary mode avoids newline translation, so the copy kept in the folder has the source's
    // exact bytes.
    std::ifstream in(source, std::ios::binary);
    if (!in) return std::unexpected("Failed to read transcript: " + std::string(std::strerror(errno)));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::string("Failed to read transcript: read error"));
  }
  // Parsing comes before the folder is made, so a file that is no valid transcript leaves nothing
  // to clean up.
  auto parsed = brisel_core::importing::transcript::parse_transcript(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const double duration = parsed->duration_seconds();
  brisel_core::log::info(kTarget, "Parsed transcript: {} lines, {:.0f}s, timings {}", parsed->lines.size(), duration,
                         parsed->timed ? "from the file" : "estimated");

  // The one look at the cancel flag in this branch, placed before the first write to the disk.
  if (import_slot(app).cancelled.load()) return std::unexpected(std::string("Import cancelled"));

  auto folder = audio_processing::create_meeting_folder(recordings_folder, title, false, folder_taken::of_app(app));
  if (!folder) return std::unexpected(folder.error());
  FolderUntilStored made{*folder};
  // Losing the copy is only worth a warning, since the parsed lines the meeting is built from are
  // in memory.
  if (auto kept = write_file(*folder / transcript_copy_name(source), bytes); !kept) {
    brisel_core::log::warn(kTarget, "Failed to keep the original transcript file: {}", kept.error());
  }

  emit_progress(app, "saving", 60, "Creating meeting...");
  std::vector<common::RecognisedPiece> pieces;
  pieces.reserve(parsed->lines.size());
  // The parser gives seconds and the pieces take milliseconds: a line from 12.5 to 15.0 becomes
  // 12500 to 15000.
  for (const auto& line : parsed->lines) pieces.push_back({line.text, line.start * 1000.0, line.end * 1000.0});
  const auto segments = common::create_transcript_segments(pieces);

  auto state = app.state().get<state::AppState>();
  if (!state || !state->db_manager) return std::unexpected(std::string("App state not available"));
  auto pool = state->pool();
  const auto folder_text = brisel_core::text::path_to_text(*folder);
  if (!folder_text) return std::unexpected("Failed to save the meeting folder: " + folder_text.error());
  auto meeting_id = create_meeting_with_transcripts(*pool, title, *folder_text, segments, created_at);
  if (!meeting_id) return std::unexpected(meeting_id.error());
  // From here the guard leaves the folder alone, also when a speaker step below returns an error.
  made.stored = true;

  // Speakers by exact name, one new speaker per distinct name.
  std::map<std::string, std::string> speaker_of_name;
  // Pairs of segment id and speaker id. Lines by Host, Guest and Host make two speakers and three
  // pairs; "host" in another case would be a third speaker.
  std::vector<std::pair<std::string, std::string>> assignments;
  // Segment i is matched with parsed line i, which relies on create_transcript_segments giving one
  // segment per piece in the same order. Dropping or merging pieces there would put names on the
  // wrong lines.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& name = parsed->lines[i].speaker;
    if (!name) continue;
    auto found = speaker_of_name.find(*name);
    if (found == speaker_of_name.end()) {
      const std::string id = "speaker-" + brisel_core::text::new_uuid_v4();
      if (auto created = SpeakersRepository::create_speaker(*pool, id, *name); !created) {
        return std::unexpected("Failed to create speaker '" + *name + "': " + created.error().display());
      }
      found = speaker_of_name.emplace(*name, id).first;
    }
    assignments.emplace_back(segments[i].id, found->second);
  }
  // A transcript that names no speaker skips the database call; otherwise all pairs go in one
  // call, after the speakers they refer to exist.
  if (!assignments.empty()) {
    if (auto assigned = SpeakersRepository::assign_transcript_speakers(*pool, *meeting_id, assignments); !assigned) {
      return std::unexpected("Failed to assign speakers: " + assigned.error().display());
    }
  }

  emit_progress(app, "saving", 90, "Writing transcript files...");
  if (auto written = common::write_transcripts_json(*folder, segments); !written) {
    brisel_core::log::warn(kTarget, "Failed to write transcripts.json: {}", written.error());
  }
  // The empty optional stands where the recording branch passes its audio file's name, as this
  // folder holds no audio.
  if (auto written = write_import_metadata(*folder, *meeting_id, title, duration, std::nullopt, "import", created_at); !written) {
    brisel_core::log::warn(kTarget, "Failed to write metadata.json: {}", written.error());
  }
  brisel_core::meeting_markdown::regenerate_meeting_markdown(*pool, *meeting_id);
  emit_progress(app, "complete", 100, "Import complete");
  return ImportResult{*meeting_id, title, segments.size(), duration};
}

}  // namespace app_lib::audio::import
