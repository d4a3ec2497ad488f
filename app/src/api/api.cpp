#include "api/api.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "audio/diarization/job.h"
#include "audio/diarization/models.h"
#include "audio/recording/folder_taken.h"
#include "audio/recording/recording_extras.h"
#include "audio/recording/recording_places.h"
#include "audio/recording/save_wait.h"
#include "audio/transcription/worker.h"
#include "cloud/queue.h"
#include "database/date_time.h"
#include "database/repositories/calendar_event_link.h"
#include "database/repositories/meeting.h"
#include "database/repositories/speaker.h"
#include "database/repositories/transcripts.h"
#include "files/file_access.h"
#include "ipc/command_kit.h"
#include "privacy/page_copies.h"
#include "log/log.h"
#include "meeting_markdown/meeting_markdown.h"
#include "record_flow/cloud_process.h"
#include "record_flow/failure.h"
#include "recording_session/stop_hand_over.h"
#include "retention/retention.h"
#include "settings/retention.h"
#include "sessions/confidence.h"
#include "webhooks/dispatcher.h"
#include "database/state.h"
#include "recording/meeting_places.h"
#include "recording/metadata_file.h"
#include "text/path_text.h"
#include "text/unicode.h"

namespace app_lib::api::api {
namespace {

using nlohmann::json;
using brisel_core::database::Pool;
using brisel_core::database::to_db_text;
using brisel_core::database::models::MeetingModel;
using brisel_core::database::repositories::meeting::MeetingsRepository;
using brisel_core::database::repositories::speaker::SpeakersRepository;
using brisel_core::database::repositories::transcripts::NewTranscriptLine;
using brisel_core::database::repositories::transcripts::TranscriptsRepository;
using AppStateArg = ipc::State<state::AppState>;

namespace log = brisel_core::log;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "app_lib::api::api";
constexpr std::string_view kFolderIsAFile = "the recording folder is a file, not a folder";
constexpr std::string_view kFolderInDataFolder =
    "the recording folder lies in Brisel's own data folder (with the database, logs and models); choose a folder for recordings";
constexpr std::string_view kFolderHoldsOtherMeeting = "the recording folder holds another meeting's Markdown file";
constexpr std::string_view kFolderIsOtherMeetings =
    "the recording folder is another meeting's already, and it could not be given a name of its own";
constexpr std::string_view kFolderIsLiveRecordings = "the recording folder is another recording's, which is not saved yet";

// Why a save that names its recording by its identity finds no folder for it, in plain words.
std::string refusal_text(audio::recording_places::RecordingRefusal why) {
  using audio::recording_places::RecordingRefusal;
  switch (why) {
    case RecordingRefusal::Unknown: return "the recording it names is not one this run of Brisel made";
    case RecordingRefusal::Saved: return "the recording was saved as a meeting already";
    case RecordingRefusal::BeingSaved: return "the recording is being saved already";
    case RecordingRefusal::FolderGone: return "the recording's folder is no longer there (removed, or its disk went away)";
  }
  return "the recording's folder is not known";
}

// ---- Reading the lines the pages send ----------------------------------------------------------

const char* type_name(const json& v) { return v.type_name(); }

// Reads an optional number: null gives an empty optional, a wrong type an error naming the key. A
// floating-point T also takes whole numbers, while an integer T refuses anything written with a
// fraction, even 3.0.
template <typename T>
std::expected<std::optional<T>, std::string> read_number(const json& v, std::string_view key) {
  if (v.is_null()) return std::optional<T>{};
  if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return std::unexpected(fmt::format("invalid type: {}, expected a number for `{}`", type_name(v), key));
    return std::optional<T>(static_cast<T>(v.get<double>()));
  } else {
    if (!v.is_number_integer()) return std::unexpected(fmt::format("invalid type: {}, expected an integer for `{}`", type_name(v), key));
    // The library keeps non-negative parsed integers as unsigned and negative ones as signed, and
    // each kind is compared in its own type so that no conversion wraps. For a 32-bit T,
    // 4294967295 passes, while 4294967296 and -1 are refused.
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() > std::numeric_limits<T>::max() : v.get<std::int64_t>() < 0 ||
                                                                                        v.get<std::int64_t>() > std::int64_t(std::numeric_limits<T>::max())) {
      return std::unexpected(fmt::format("invalid value: {}, expected a u32 for `{}`", v.dump(), key));
    }
    return std::optional<T>(static_cast<T>(v.get<std::int64_t>()));
  }
}

// Null is refused too, so a field that may be null has to be tested before this is called.
std::expected<std::string, std::string> read_text(const json& v, std::string_view key) {
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", type_name(v), key));
  return v.get<std::string>();
}

// The order matters: parse_segment addresses fields by their index here, a line sent as an array
// must list its values in this order, and the first three are the required ones.
constexpr std::array<std::string_view, 10> kSegmentKeys = {"id",         "text",       "timestamp",      "audio_start_time", "audio_end_time",
                                                           "duration",   "confidence", "uncertain_word", "uncertain_start",  "uncertain_end"};

// ---- The post-save seams -------------------------------------------------------------------------

PostSaveSeams application_seams() {
  PostSaveSeams s;
  s.should_start_cloud_job = [](shell::AppHandle& app, Pool& pool, const std::string& id) {
    return record_flow::cloud_process::should_start_after_save(app, pool, id);
  };
  s.start_cloud_job = [](shell::AppHandle& app, state::AppState& st, const std::string& id, const std::optional<std::string>& language) {
    return record_flow::cloud_process::start_job_after_save(app, st, id, language);
  };
  s.cloud_job_in_flight = [](const std::string& id) { return brisel_core::cloud::jobs::is_in_flight(id); };
  s.diarization_models_ready = [](shell::AppHandle& app) { return audio::diarization::models_ready(app).load(); };
  // Queued behind a separation already running rather than refused: one at a time, each in turn.
  s.start_diarization = [](shell::AppHandle& app, const std::string& id) { return audio::diarization::queue_diarization(app, id); };
  s.dispatch_completed_webhook = [](Pool& pool, const std::string& id, const std::string& status) {
    webhooks::dispatch_transcription_completed_webhook(pool, id, status);
  };
  s.persist_pending_failure = [](shell::AppHandle& app, Pool& pool, const std::string& id) { record_flow::failure::persist_pending(app, pool, id); };
  return s;
}

// Holds one set for the whole process, filled with the real functions on first use. Callers get a
// reference, so replacing a member changes what the next save does.
PostSaveSeams& seams_slot() {
  static PostSaveSeams seams = application_seams();
  return seams;
}

// Settles a separation that ends before it began ("unavailable" or "failed"). No job will report
// later, so the status is stored and the webhook sent here.
std::string dispatch_sync_diarization_outcome(Pool& pool, const std::string& meeting_id, const std::string& status) {
  // A failed write does not hold back the webhook or the answer; both still carry the status.
  if (auto set = MeetingsRepository::set_diarization_status(pool, meeting_id, status); !set) {
    log::error(kTarget, "Failed to set diarization_status = {} for meeting {}: {}", status, meeting_id, set.error().display());
  }
  post_save_seams().dispatch_completed_webhook(pool, meeting_id, status);
  return status;
}

// Marks the meeting as waiting while a cloud job is in flight. No webhook goes out here, because
// "pending" is not an outcome.
std::string cloud_diarization_status(Pool& pool, const std::string& meeting_id) {
  if (auto set = MeetingsRepository::set_diarization_status(pool, meeting_id, "pending"); !set) {
    log::error(kTarget, "Failed to set diarization_status = pending for meeting {}: {}", meeting_id, set.error().display());
  }
  return "pending";
}

std::string resolve_diarization_start_result(Pool& pool, const std::string& meeting_id, const std::expected<void, std::string>& started) {
  // Once the separation is accepted, this code neither writes a status nor sends a webhook; it
  // only tells the page that the result is still to come.
  if (started) return "pending";
  log::error(kTarget, "Failed to start diarization for meeting {}: {}", meeting_id, started.error());
  return dispatch_sync_diarization_outcome(pool, meeting_id, "failed");
}

std::string start_diarization_or_dispatch_sync_outcome(shell::AppHandle& app, Pool& pool, const std::string& meeting_id) {
  auto& seams = post_save_seams();
  if (!seams.diarization_models_ready(app)) return dispatch_sync_diarization_outcome(pool, meeting_id, "unavailable");
  return resolve_diarization_start_result(pool, meeting_id, seams.start_diarization(app, meeting_id));
}

// ---- api_save_transcript -------------------------------------------------------------------------

std::string shown(const std::optional<std::string>& text) { return text ? fmt::format("Some(\"{}\")", *text) : "None"; }

// Returns nothing unless id and source are both text and CalendarEventLink::parse accepts them;
// the meeting is then saved without a link.
std::optional<brisel_core::meeting_markdown::CalendarEventLink> calendar_link_from(const json& value) {
  using brisel_core::database::repositories::recording_extras::CalendarEventLink;
  if (!value.is_object() || !value.contains("id") || !value["id"].is_string() || !value.contains("source") || !value["source"].is_string()) {
    return std::nullopt;
  }
  auto link = CalendarEventLink::parse(value["id"].get<std::string>(), value["source"].get<std::string>());
  if (!link) return std::nullopt;
  std::vector<std::string> names;
  if (value.contains("attendees") && value["attendees"].is_array()) {
    for (const auto& name : value["attendees"]) {
      // Entries that are not text are skipped without losing the rest: ["Ann", 7, "Bo"] gives Ann
      // and Bo.
      if (name.is_string()) names.push_back(name.get<std::string>());
    }
  }
  auto full = link->with_attendees(names);
  // The repository and the Markdown code each have their own link type with the same three fields,
  // so the values are copied across.
  return brisel_core::meeting_markdown::CalendarEventLink{full.id, full.source, full.attendees};
}

// Whether `text` names the data folder or a folder in it (links resolved), and not one in a
// recordings folder.
bool in_data_folder(shell::AppHandle& app, const std::string& text) {
  const auto data = app.app_data_dir();
  const auto given = brisel_core::text::path_from_text(text);
  if (!data || !given) return false;
  std::error_code ec;
  // The weak form resolves the part of the path that exists and keeps the rest, so a folder that
  // is not there yet can be compared as well.
  const fs::path folder = fs::weakly_canonical(fs::absolute(*given, ec), ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(*data, ec);
  // Equality is tested separately because "strictly inside" does not cover the data folder itself.
  if (ec || (folder != real && !brisel_core::text::is_strictly_inside(folder, real))) return false;
  // A meeting's held-audio folder is the meeting's own, never the program's: where its recording
  // went on when the disk of its folder went away, and removed with the meeting.
  if (folder.parent_path() == brisel_core::recording::meeting_places::held_audio_root(real)) return false;
  for (const auto& root : retention::recordings_roots(app)) {
    // Recordings folders may lie within the data folder. With data folder /d and recordings in
    // /d/rec, /d/rec/standup is accepted, while /d/rec itself and /d/logs still count as the
    // program's own.
    if (const fs::path r = fs::weakly_canonical(root, ec); !ec && brisel_core::text::is_strictly_inside(folder, r)) return false;
  }
  return true;
}

// The meeting's folder as the row stores it. The recording the save names by its identity
// (`recording`, which its stop handed the page, and whose folder the save claimed: `claimed`) is
// stored where the recording's handle holds its folder now (followed through renames and moves,
// inside the recordings folders or not), whatever name the page holds: an earlier recording of the
// run may have had that name too. A save that names no recording takes a recording's folder of
// record by its name only while no meeting was saved from that recording and no handle of this run
// holds it, and never a folder a recording of this run not saved yet holds (that one is saved by
// its identity alone). Any other folder is stored only when it
// lies inside the recordings folders or the application data folder (links and ".." resolved), so
// that no Markdown or metadata file is ever written elsewhere for a path a page sends. Something
// other than a folder at the path (another meeting's audio file, say) refuses the save: stored,
// deleting this meeting would remove it; left out, the meeting would lose its recording without a
// word. The data folder and every folder in it (logs, speech models) are refused: an erasure
// rewrites and delete-everything removes what lies there as the program's own files. A folder
// whose meeting.md another meeting's row owns is refused too, so that no save replaces another
// meeting's Markdown file. No row is written naming a folder another live row (or a removal not
// finished) names, on disk or away: the recording's folder is given a free name of its own
// through its handle first, and where none can be given the save is refused (the pages keep
// their copy of the meeting). The folder is stored in its one canonical spelling (absolute, links
// resolved), from which every place beside it is named.
std::expected<std::optional<std::string>, std::string> accepted_folder(shell::AppHandle& app, const std::shared_ptr<Pool>& pool_ptr,
                                                                       const std::optional<std::string>& folder, const std::optional<std::string>& recording,
                                                                       const std::optional<fs::path>& claimed) {
  if (!folder) return std::nullopt;
  Pool& pool = *pool_ptr;
  const auto given = brisel_core::text::path_from_text(*folder);
  std::optional<fs::path> of_record = claimed;
  if (!of_record && given) of_record = audio::recording_places::folder_of_unsaved_record(*given);
  const std::string named = of_record ? brisel_core::text::path_to_text(*of_record).value_or(*folder) : *folder;
  if (in_data_folder(app, named)) return std::unexpected(std::string(kFolderInDataFolder));
  std::expected<fs::path, std::string> inside = of_record ? std::expected<fs::path, std::string>(*of_record)
                                                          : file_access::resolve_inside(*folder, file_access::allowed_folders(app));
  if (!inside) {
    log::warn(kTarget, "Not storing the recording folder {}: {}", *folder, inside.error());
    return std::nullopt;
  }
  std::error_code ec;
  if (const auto status = fs::status(*inside, ec); fs::exists(status) && !fs::is_directory(status)) {
    return std::unexpected(std::string(kFolderIsAFile));
  }
  if (!claimed && audio::recording_places::recording_holding(*inside)) return std::unexpected(std::string(kFolderIsLiveRecordings));
  if (fs::exists(*inside / "meeting.md", ec)) {
    auto rows = brisel_core::settings::retention::rows(pool);
    if (!rows) return std::unexpected("the meetings using the folder cannot be read: " + rows.error().display());
    if (!brisel_core::settings::retention::FolderUsers(*rows).of(*inside, "", /*nested=*/false).empty()) {
      return std::unexpected(std::string(kFolderHoldsOtherMeeting));
    }
  }
  if (const auto taken = audio::folder_taken::in_library(pool_ptr, std::nullopt); taken(*inside)) {
    const auto free = recording && claimed ? audio::recording_places::give_free_name(*recording, taken) : std::nullopt;
    if (!free) return std::unexpected(std::string(kFolderIsOtherMeetings));
    log::warn(kTarget, "The recording's folder had a name another meeting's row names: it was given a name of its own");
    inside = *free;
  }
  // Stored only as its exact text: a lossy one would name a folder that does not exist.
  auto stored = brisel_core::text::path_to_text(brisel_core::recording::meeting_places::canonical_folder(*inside));
  if (!stored) {
    log::warn(kTarget, "Not storing the recording folder: {}", stored.error());
    return std::nullopt;
  }
  return std::move(*stored);
}

std::expected<json, std::string> api_save_transcript(shell::AppHandle& app, AppStateArg state, std::string meeting_title, json transcripts,
                                                     std::optional<std::string> folder_path, std::optional<std::string> platform,
                                                     std::optional<std::string> started_at, std::optional<std::string> ended_at,
                                                     std::optional<std::string> auth_token, std::optional<std::string> summary_language,
                                                     std::optional<std::string> recording_id) {
  // However the save ends, the page has answered for its recording: a stopped recording no longer
  // keeps erasures waiting (saved, it is a meeting they see; refused, the page keeps its copy).
  struct Answered {
    shell::AppHandle& app;
    const std::optional<std::string>& folder;
    ~Answered() { audio::save_wait::save_answered(app, folder); }
  } answered{app, folder_path};
  // Nothing becomes a meeting while a removal is under way, behind its look at the library: the
  // page keeps its copy and saves it once the removal has answered.
  const auto claim = privacy::page_copies::claim_save();
  if (!claim) {
    log::warn(kTarget, "Not saving the transcript now: {}", claim.error());
    return std::unexpected(claim.error());
  }
  if (!transcripts.is_array()) {
    return std::unexpected(fmt::format("Invalid transcript data format: invalid type: {}, expected a sequence. Please check the data structure.",
                                       transcripts.type_name()));
  }
  // Titles, folders (named after the title) and lines stay out of the log at info: the log outlives
  // a meeting that is deleted or a person who is erased.
  log::info(kTarget, "api_save_transcript called: transcripts: {}, folder_path given: {}, platform: {}, started_at: {}, ended_at: {}, auth_token: {}",
            transcripts.size(), folder_path.has_value(), shown(platform), shown(started_at), shown(ended_at), auth_token.has_value());
  if (!transcripts.empty()) log::debug(kTarget, "First transcript data: {}", transcripts.front().dump(2));

  std::vector<TranscriptSegment> segments;
  segments.reserve(transcripts.size());
  for (const auto& element : transcripts) {
    auto segment = parse_segment(element);
    if (!segment) {
      log::error(kTarget, "Failed to parse transcript segments: {}", segment.error());
      return std::unexpected(fmt::format("Invalid transcript data format: {}. Please check the data structure.", segment.error()));
    }
    segments.push_back(std::move(*segment));
  }
  // What live transcription measured while the meeting ran replaces what the pages kept of it.
  audio::transcription::worker::live_progress(app).confidences.apply(segments);
  for (auto& segment : segments) clean_segment(segment);
  if (!segments.empty()) {
    const auto& first = segments.front();
    auto time = [](const std::optional<double>& t) { return t ? fmt::format("Some({})", *t) : std::string("None"); };
    log::debug(kTarget, "First parsed segment: text='{}', audio_start_time={}, audio_end_time={}, duration={}",
               brisel_core::text::first_chars(first.text, 50), time(first.audio_start_time), time(first.audio_end_time), time(first.duration));
  }

  std::vector<NewTranscriptLine> lines;
  lines.reserve(segments.size());
  for (auto& s : segments) {
    lines.push_back(NewTranscriptLine{std::move(s.text), std::move(s.timestamp), s.audio_start_time, s.audio_end_time, s.duration, s.confidence,
                                      std::move(s.uncertain_word), s.uncertain_start, s.uncertain_end});
  }
  // The recording the save names answers it once, with the folder its handle holds now: a save of
  // a recording saved already, or whose folder is gone, is refused (the pages keep their copy).
  struct RecordingClaim {
    std::optional<std::string> id;
    ~RecordingClaim() {
      if (id) audio::recording_places::claim_released(*id);
    }
  } recording_claim;
  std::optional<fs::path> claimed;
  if (folder_path && recording_id) {
    auto held = audio::recording_places::claim_recording(*recording_id);
    if (!held) {
      log::error(kTarget, "Not saving the transcript: {}", refusal_text(held.error()));
      return std::unexpected("Failed to save transcript: " + refusal_text(held.error()));
    }
    recording_claim.id = recording_id;
    claimed = std::move(*held);
  }
  const auto accepted = accepted_folder(app, state->pool(), folder_path, recording_id, claimed);
  if (!accepted) {
    log::error(kTarget, "Not saving the transcript: {}", accepted.error());
    return std::unexpected("Failed to save transcript: " + accepted.error());
  }
  const auto& folder = *accepted;
  auto pool_ptr = state->pool();
  Pool& pool = *pool_ptr;
  // The recording the meeting is saved from, as its folder's pieces name it (the page's recovery
  // names none), else as the save named it: only that recording's pieces are ever this meeting's.
  std::optional<std::string> saved_from;
  if (folder) {
    if (const auto path = brisel_core::text::path_from_text(*folder)) saved_from = brisel_core::recording::metadata_file::recording_of(*path);
  }
  if (!saved_from && folder) saved_from = recording_id;
  auto saved = TranscriptsRepository::save_transcript(pool, meeting_title, folder, platform, started_at, ended_at, lines, saved_from);
  if (!saved) {
    log::error(kTarget, "Error saving transcript for meeting '{}': {}", meeting_title, saved.error().display());
    return std::unexpected("Failed to save transcript: " + saved.error().display());
  }
  const std::string meeting_id = *saved;
  log::info(kTarget, "Successfully saved transcript and created meeting with id: {}", meeting_id);
  // A stop the back end holds for this folder has its meeting now: a page that finishes it later
  // (this one ended before it could) saves no second one.
  if (folder_path) recording_session::stop_hand_over::meeting_saved(app, *folder_path, meeting_id);
  // The row names the folder now: a record kept of it for a start after a kill is no longer needed.
  if (folder && recording_claim.id) {
    audio::recording_places::recording_saved(*std::exchange(recording_claim.id, std::nullopt));
  } else if (folder) {
    if (auto stored = brisel_core::text::path_from_text(*folder)) audio::recording_places::saved_as_meeting(*stored);
  }

  post_save_seams().persist_pending_failure(app, pool, meeting_id);
  if (auto carried = audio::recording_extras::take_calendar_event(app)) {
    if (auto link = calendar_link_from(*carried)) {
      using brisel_core::database::repositories::recording_extras::CalendarEventLink;
      if (auto stored = CalendarEventLink::store(pool, meeting_id, CalendarEventLink{link->id, link->source, link->attendees}); !stored) {
        log::error(kTarget, "Failed to link meeting {} to its calendar event: {}", meeting_id, stored.error().display());
      }
      if (folder) {
        if (auto path = brisel_core::text::path_from_text(*folder)) brisel_core::meeting_markdown::sync_metadata_calendar_event(*path, *link);
      }
    }
  }
  brisel_core::meeting_markdown::regenerate_meeting_markdown(pool, meeting_id);
  const std::string status = post_save_processing(app, *state, meeting_id, summary_language);
  return json{{"diarization_status", status}, {"meeting_id", meeting_id}, {"message", "Transcript saved successfully"}, {"status", "success"}};
}

// ---- Meetings and lines --------------------------------------------------------------------------

std::string instant(brisel_core::database::DateTimeUtc t) { return to_db_text(t); }

// An absent value leaves its key out instead of sending null, so the pages have to treat a missing
// key as unknown.
json line_json(const brisel_core::sessions::MeetingTranscript& t) {
  json out{{"id", t.id}, {"text", t.text}, {"timestamp", t.timestamp}};
  if (t.audio_start_time) out["audio_start_time"] = *t.audio_start_time;
  if (t.audio_end_time) out["audio_end_time"] = *t.audio_end_time;
  if (t.duration) out["duration"] = *t.duration;
  if (t.speaker_id) out["speaker_id"] = *t.speaker_id;
  if (t.speaker_name) out["speaker_name"] = *t.speaker_name;
  return out;
}

std::expected<json, std::string> api_get_meetings(AppStateArg state, std::optional<std::string> auth_token) {
  log::info(kTarget, "api_get_meetings called with auth_token(native) : {}", auth_token.has_value());
  auto meetings = MeetingsRepository::get_meetings(*state->pool());
  if (!meetings) {
    log::error(kTarget, "Error getting meetings: {}", meetings.error().display());
    return std::unexpected(meetings.error().display());
  }
  log::info(kTarget, "Successfully got {} meetings", meetings->size());
  json out = json::array();
  // This list spells the key createdAt, while the single-meeting answers use created_at; the pages
  // depend on each as it is.
  for (const auto& m : *meetings) out.push_back({{"id", m.id}, {"title", m.title}, {"createdAt", instant(m.created_at)}});
  return out;
}

std::expected<json, std::string> api_get_meeting(AppStateArg state, std::string meeting_id, std::optional<std::string> auth_token) {
  log::info(kTarget, "api_get_meeting called(native) for meeting_id: {}, auth_token: {}", meeting_id, auth_token.has_value());
  auto details = MeetingsRepository::get_meeting(*state->pool(), meeting_id);
  if (!details) {
    // A missing row is told apart from a database failure, so the page gets a different message,
    // and the log a warning instead of an error.
    if (details.error().kind() == brisel_core::database::DbError::Kind::RowNotFound) {
      log::warn(kTarget, "Meeting not found: {}", meeting_id);
      return std::unexpected("Meeting not found: " + meeting_id);
    }
    log::error(kTarget, "Error retrieving meeting {}: {}", meeting_id, details.error().display());
    return std::unexpected("Failed to retrieve meeting: " + details.error().display());
  }
  log::info(kTarget, "Successfully retrieved meeting {}", meeting_id);
  json lines = json::array();
  for (const auto& t : details->transcripts) lines.push_back(line_json(t));
  return json{{"id", details->id},
              {"title", details->title},
              {"created_at", details->created_at},
              {"updated_at", details->updated_at},
              {"transcripts", std::move(lines)}};
}

std::expected<json, std::string> api_get_meeting_metadata(AppStateArg state, std::string meeting_id) {
  log::info(kTarget, "api_get_meeting_metadata called for meeting_id: {}", meeting_id);
  auto row = MeetingsRepository::get_meeting_metadata(*state->pool(), meeting_id);
  if (!row) {
    log::error(kTarget, "Error retrieving meeting metadata {}: {}", meeting_id, row.error().display());
    return std::unexpected("Failed to retrieve meeting metadata: " + row.error().display());
  }
  // Two layers: the outer result says whether the query worked, the inner one whether the meeting
  // exists. Only after both tests may **row be read.
  if (!*row) {
    log::warn(kTarget, "Meeting not found: {}", meeting_id);
    return std::unexpected("Meeting not found: " + meeting_id);
  }
  const MeetingModel& m = **row;
  log::info(kTarget, "Successfully retrieved meeting metadata {}", meeting_id);
  json out{{"id", m.id}, {"title", m.title}, {"created_at", instant(m.created_at)}, {"updated_at", instant(m.updated_at)}};
  if (m.folder_path) out["folder_path"] = *m.folder_path;
  return out;
}

// Reads one page of lines and adds speaker names with a single second query, instead of one query
// per line.
std::expected<json, std::string> api_get_meeting_transcripts(AppStateArg state, std::string meeting_id, std::int64_t limit, std::int64_t offset) {
  log::info(kTarget, "api_get_meeting_transcripts called for meeting_id: {}, limit: {}, offset: {}", meeting_id, limit, offset);
  Pool& pool = *state->pool();
  auto page = MeetingsRepository::get_meeting_transcripts_paginated(pool, meeting_id, limit, offset);
  if (!page) {
    log::error(kTarget, "Error retrieving transcripts for meeting {}: {}", meeting_id, page.error().display());
    return std::unexpected("Failed to retrieve transcripts: " + page.error().display());
  }
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& t : page->items) {
    // insert reports whether the id was new, so lines spoken by A, B, A ask for A and B once each,
    // in order of first appearance.
    if (t.speaker_id && seen.insert(*t.speaker_id).second) ids.push_back(*t.speaker_id);
  }
  std::unordered_map<std::string, std::string> names;
  if (!ids.empty()) {
    if (auto speakers = SpeakersRepository::get_speakers_by_ids(pool, ids)) {
      for (const auto& s : *speakers) names.emplace(s.id, s.display_name);
    } else {
      // Names are an extra: if they cannot be read, the lines still go out with speaker_id and
      // without speaker_name.
      log::error(kTarget, "Failed to fetch speakers for meeting {}: {}", meeting_id, speakers.error().display());
    }
  }
  json lines = json::array();
  for (const auto& t : page->items) {
    brisel_core::sessions::MeetingTranscript line{t.id, t.transcript, t.timestamp, t.audio_start_time, t.audio_end_time, t.duration, t.speaker_id, {}};
    if (t.speaker_id) {
      if (auto found = names.find(*t.speaker_id); found != names.end()) line.speaker_name = found->second;
    }
    lines.push_back(line_json(line));
  }
  const auto count = static_cast<std::int64_t>(page->items.size());
  log::info(kTarget, "Successfully retrieved {} transcripts for meeting {} (total: {})", count, meeting_id, page->total);
  // Written as a difference, so that a huge offset cannot overflow the sum.
  const bool has_more = offset < page->total - count;
  return json{{"transcripts", std::move(lines)}, {"total_count", page->total}, {"has_more", has_more}};
}

// The lines a search answers when the page asks for no number: a common word in a large library
// matches far more lines than any page shows.
constexpr std::int64_t kSearchPageLines = 100;

// Answers one page, {"results": [...], "total_count": every matching line, "has_more"}, as the
// meeting's transcript pages are answered.
std::expected<json, std::string> api_search_transcripts(AppStateArg state, std::string query, std::optional<std::string> auth_token,
                                                        std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  log::info(kTarget, "api_search_transcripts called with a query of {} chars, auth_token: {}", query.size(), auth_token.has_value());
  // A page that gives neither number gets the first 100 matching lines.
  const std::int64_t page_limit = limit.value_or(kSearchPageLines), page_offset = offset.value_or(0);
  auto page = TranscriptsRepository::search_transcripts(*state->pool(), query, page_limit, page_offset);
  if (!page) {
    log::error(kTarget, "Error searching transcripts for query '{}': {}", query, page.error().display());
    return std::unexpected("Failed to search transcripts: " + page.error().display());
  }
  json results = json::array();
  for (const auto& hit : page->hits) {
    // The id is the meeting's, not the line's, so a meeting with several matching lines appears
    // several times with the same id.
    results.push_back({{"id", hit.meeting_id},
                       {"title", hit.title},
                       {"matchContext", TranscriptsRepository::get_match_context(hit.line, query)},
                       {"timestamp", hit.timestamp}});
  }
  log::info(kTarget, "Search completed successfully with {} results.", results.size());
  // Written so that no offset can overflow; a negative one reads from the first line.
  const std::int64_t from = std::max<std::int64_t>(page_offset, 0);
  // With 250 matches, offset 100 and 100 results give 100 < 150, so more follow; offset 200 and 50
  // results give 50 < 50, so none do. The first test answers false for an offset past the end,
  // where the difference would be negative.
  const bool more = from < page->total && static_cast<std::int64_t>(results.size()) < page->total - from;
  return json{{"results", std::move(results)}, {"total_count", page->total}, {"has_more", more}};
}

}  // namespace

// Reads one line sent either as an object with named fields or as an array in the order of
// kSegmentKeys. Both shapes are first reduced to one table of pointers, so the type checks below
// exist once. Unknown keys of an object are ignored.
std::expected<TranscriptSegment, std::string> parse_segment(const json& value) {
  const json* fields[kSegmentKeys.size()] = {};
  // Missing optional fields all point at this one null and so read the same as fields sent as
  // null.
  static const json kNull = nullptr;
  if (value.is_array()) {
    // In an array only the position names a field, so even trailing optional values may not be
    // left out; an object may omit them.
    if (value.size() != kSegmentKeys.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct TranscriptSegment with 10 elements", value.size()));
    }
    for (std::size_t i = 0; i < kSegmentKeys.size(); ++i) fields[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < kSegmentKeys.size(); ++i) {
      auto found = value.find(std::string(kSegmentKeys[i]));
      if (found != value.end()) {
        fields[i] = &*found;
      } else if (i < 3) {
        return std::unexpected(fmt::format("missing field `{}`", kSegmentKeys[i]));
      } else {
        fields[i] = &kNull;
      }
    }
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected struct TranscriptSegment", value.type_name()));
  }
  TranscriptSegment s;
  // Pairs each target field with its index in kSegmentKeys. A braced list needs one element type,
  // hence a separate loop for each field type.
  for (auto [field, i] : {std::pair{&s.id, 0}, std::pair{&s.text, 1}, std::pair{&s.timestamp, 2}}) {
    auto text = read_text(*fields[i], kSegmentKeys[i]);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  for (auto [field, i] : {std::pair{&s.audio_start_time, 3}, std::pair{&s.audio_end_time, 4}, std::pair{&s.duration, 5}}) {
    auto number = read_number<double>(*fields[i], kSegmentKeys[i]);
    if (!number) return std::unexpected(number.error());
    *field = *number;
  }
  auto confidence = read_number<double>(*fields[6], kSegmentKeys[6]);
  if (!confidence) return std::unexpected(confidence.error());
  // A value beyond the 32-bit range becomes infinite here and is dropped by the cleaning.
  if (*confidence) s.confidence = static_cast<float>(**confidence);
  // Tested for null first because read_text would refuse it, and a line without an uncertain word
  // is ordinary.
  if (!fields[7]->is_null()) {
    auto word = read_text(*fields[7], kSegmentKeys[7]);
    if (!word) return std::unexpected(word.error());
    s.uncertain_word = std::move(*word);
  }
  for (auto [field, i] : {std::pair{&s.uncertain_start, 8}, std::pair{&s.uncertain_end, 9}}) {
    auto number = read_number<std::uint32_t>(*fields[i], kSegmentKeys[i]);
    if (!number) return std::unexpected(number.error());
    *field = *number;
  }
  return s;
}

// Brings a parsed line into the form that is stored. The uncertain word and its range are kept or
// dropped together, so no line is left with a word without a place or a range without a word.
void clean_segment(TranscriptSegment& s) {
  // All three must be present before the range is compared with the text, since the optionals are
  // read without a further test.
  const bool keep = s.uncertain_word && s.uncertain_start && s.uncertain_end &&
                    brisel_core::sessions::confidence::range_matches(s.text, *s.uncertain_word, *s.uncertain_start, *s.uncertain_end);
  if (!keep) {
    s.uncertain_word.reset();
    s.uncertain_start.reset();
    s.uncertain_end.reset();
  }
  if (s.confidence) {
    // Tested before the clamp, which would turn an infinite value into 1.0, full confidence, and
    // let NaN through unchanged. Finite values are pulled into range: 1.2 becomes 1.0 and -0.1
    // becomes 0.0.
    if (!std::isfinite(*s.confidence)) {
      s.confidence.reset();
    } else {
      s.confidence = std::clamp(*s.confidence, 0.0f, 1.0f);
    }
  }
}

PostSaveSeams& post_save_seams() { return seams_slot(); }
// Assigns over the existing object, so references handed out earlier stay valid and see the
// original functions again.
void reset_post_save_seams() { seams_slot() = application_seams(); }

// Decides who separates the speakers of a saved meeting, the cloud job or this machine, and
// returns the status for the page: "pending", "unavailable" or "failed".
std::string post_save_processing(shell::AppHandle& app, state::AppState& state, const std::string& meeting_id,
                                 const std::optional<std::string>& summary_language) {
  auto& seams = post_save_seams();
  auto pool_ptr = state.pool();
  Pool& pool = *pool_ptr;
  if (seams.should_start_cloud_job(app, pool, meeting_id)) {
    if (auto started = seams.start_cloud_job(app, state, meeting_id, summary_language); !started) {
      // Not a return: with no cloud job in flight, the code below falls back to separating the
      // speakers locally.
      log::error(kTarget, "Could not start the cloud job for {}: {}", meeting_id, started.error());
    }
  }
  // Asks about the job itself instead of relying on the start above, so a job already running for
  // this meeting also keeps the local separation from starting beside it.
  if (seams.cloud_job_in_flight(meeting_id)) return cloud_diarization_status(pool, meeting_id);
  return start_diarization_or_dispatch_sync_outcome(app, pool, meeting_id);
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_save_transcript", Mode::Async, Area::MeetingData, api_save_transcript, "meeting_title", "transcripts",
                         "folder_path", "platform", "started_at", "ended_at", "auth_token", "summary_language", "recording_id"));
  table.add(ipc::command("api_get_meetings", Mode::Async, Area::MeetingData, api_get_meetings, "auth_token"));
  table.add(ipc::command("api_get_meeting", Mode::Async, Area::MeetingData, api_get_meeting, "meeting_id", "auth_token"));
  table.add(ipc::command("api_get_meeting_metadata", Mode::Async, Area::MeetingData, api_get_meeting_metadata, "meeting_id"));
  table.add(ipc::command("api_get_meeting_transcripts", Mode::Async, Area::MeetingData, api_get_meeting_transcripts, "meeting_id", "limit",
                         "offset"));
  table.add(ipc::command("api_search_transcripts", Mode::Async, Area::MeetingData, api_search_transcripts, "query", "auth_token", "limit",
                         "offset"));
}

}  // namespace app_lib::api::api
