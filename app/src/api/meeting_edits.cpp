// Changing and removing stored meetings: deletion with the meeting folder, discarding an unsaved
// recording's folder, showing a meeting's folder, renaming, line texts, and speakers.
#include "api/meeting_edits.h"

#include <nlohmann/json.hpp>

#include "database/kept_copies_removal.h"
#include "database/wal_checkpoint.h"
#include "database/repositories/meeting.h"
#include "database/repositories/speaker.h"
#include "database/repositories/transcripts.h"
#include "ipc/command_kit.h"
#include "log/log.h"
#include "privacy/user_writes.h"
#include "meeting_markdown/meeting_markdown.h"
#include "platform/open_path.h"
#include "privacy/after_removal.h"
#include "privacy/page_copies.h"
#include "recording/meeting_places.h"
#include "record_flow/cloud_process.h"
#include "retention/retention.h"
#include "settings/meeting_removals.h"
#include "settings/privacy/erasure_run.h"
#include "settings/retention.h"
#include "settings/retention_lock.h"
#include "audio/diarization/voiceprint.h"
#include "audio/recording/recording_places.h"
#include "audio/recording/save_wait.h"
#include "database/state.h"
#include "text/path_text.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace app_lib::api::meeting_edits {
namespace {

namespace fs = std::filesystem;
namespace log = brisel_core::log;
using nlohmann::json;
using brisel_core::database::Connection;
using brisel_core::database::DbError;
using brisel_core::database::DbResult;
using brisel_core::database::now_utc;
using brisel_core::database::Pool;
using brisel_core::database::Row;
using brisel_core::database::models::Speaker;
using brisel_core::database::repositories::meeting::MeetingsRepository;
using brisel_core::database::repositories::speaker::SpeakersRepository;
using brisel_core::database::repositories::transcripts::TranscriptsRepository;
using AppStateArg = ipc::State<state::AppState>;

// The log target of the lines written here. It differs from the namespace, so a log filter has to
// name this text to catch them.
constexpr std::string_view kTarget = "app_lib::api::api";
// The reserved id of the user's own speaker. It cannot be renamed, and the name matching below
// skips it, so that typing its name for someone else never merges that person's lines into it.
constexpr std::string_view kMe = "speaker-me";

// Used to test ids: one made of white space alone counts as empty, while an id that passes goes on
// to the database untrimmed, exactly as the page sent it.
bool blank(std::string_view text) { return brisel_core::text::trim_unicode_space(text).empty(); }

// The path with links, "." and ".." resolved as far as it exists; none when it cannot be made.
std::optional<fs::path> resolved(std::string_view text) {
  // A text that makes no path, or a file system error below, ends in none. Callers must then fall
  // back on comparing the texts.
  auto path = brisel_core::text::path_from_text(text);
  if (!path) return std::nullopt;
  std::error_code ec;
  // Made absolute first, because a relative path of which nothing exists would stay relative after
  // the next step and could match no absolute one.
  fs::path absolute = fs::absolute(*path, ec);
  if (ec) return std::nullopt;
  // Links are followed in the part that exists and the rest is only tidied by its text, so a
  // folder already gone from the disk can still be compared.
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// ---- Deletion -----------------------------------------------------------------------------------

constexpr std::string_view kOnHold = "This meeting is on legal hold. Lift the hold on the Privacy page to delete it.";

// The meeting and the meetings that share its folder, whose holds keep its files: what the
// deletion's removal step covers. The meeting alone when the others cannot be read.
std::vector<std::string> meeting_step_ids(Pool& pool, const std::string& meeting_id) {
  namespace kept = brisel_core::settings::retention;
  // Read before the step is taken, since the ids found here are what the step is asked for.
  auto listed = kept::rows(pool);
  if (!listed) return {meeting_id};
  // An id without a row gives a step for that id alone; the deletion then goes on and reports the
  // missing meeting itself.
  const auto row = std::find_if(listed->begin(), listed->end(), [&](const kept::Row& r) { return r.id == meeting_id; });
  if (row == listed->end()) return {meeting_id};
  return kept::step_ids(*row, kept::FolderUsers(*listed));
}

std::expected<json, std::string> api_delete_meeting(shell::AppHandle& app, AppStateArg state, std::string meeting_id,
                                                    std::optional<std::string> auth_token) {
  log::info(kTarget, "api_delete_meeting called for meeting_id(native): {}, auth_token: {}", meeting_id, auth_token.has_value());
  if (blank(meeting_id)) {
    return std::unexpected("Failed to delete meeting: " + DbError::protocol("meeting_id cannot be empty").display());
  }
  const auto roots = retention::recordings_roots(app);
  Pool& pool = *state->pool();
  namespace kept = brisel_core::settings::retention;
  // From before anything is removed until the pages are asked to forget the meeting, the question
  // is kept in the data folder: the program's end at any moment in between still has them asked
  // at the next start. Let go when the delete ends without removing anything.
  struct HeldForget {
    shell::AppHandle& app;
    std::string id;
    bool asked = false;
    ~HeldForget() {
      if (!asked) privacy::page_copies::let_go(app, id);
    }
  } held_forget{app, privacy::page_copies::hold_forget(app, false, {meeting_id})};
  // The meeting's removal step: a hold is read within it, and one asked meanwhile waits for it.
  auto step = kept::REMOVAL.removal(meeting_step_ids(pool, meeting_id));
  auto held = kept::is_held(pool, meeting_id);
  if (!held) return std::unexpected("Failed to delete meeting: " + held.error().display());
  if (*held) {
    log::info(kTarget, "Not deleting meeting {}: it is on legal hold", meeting_id);
    return std::unexpected(std::string(kOnHold));
  }
  std::optional<std::string> folder;
  // The recording the meeting was saved from: only its pieces at the folder's name are the meeting's.
  std::optional<std::string> recording;
  if (auto own = kept::find_row(pool, meeting_id); own && *own) recording = (*own)->recording_id;
  if (auto row = MeetingsRepository::get_meeting_metadata(pool, meeting_id); row && *row) {
    folder = (*row)->folder_path;
    // Nothing still running may write into the meeting once it is gone; its cloud job is deleted
    // at the service while its row still names the job.
    (void)brisel_core::settings::privacy::erasure::stop_meeting_work(meeting_id, /*deleting=*/true);
  }
  const auto data = app.app_data_dir();
  // The copies of the database kept beside it lose the meeting too.
  brisel_core::database::kept_copies::Forgetting copies(data ? *data : fs::path(), {meeting_id});
  // The moment the rows are gone the pages hear it, so that no window lists or opens the meeting
  // while the log, its files and the copies of the database follow (the log waits for a search's
  // read to end); their answer is waited for at the end. Pages that did not answer in time keep
  // being asked (also at later starts); the answer says so.
  std::optional<privacy::page_copies::ForgetAsked> forgetting;
  auto deleted = MeetingsRepository::delete_meeting(pool, meeting_id, [&] {
    held_forget.asked = true;
    forgetting.emplace(privacy::page_copies::ask_forget(
        app, {.meeting_ids = {meeting_id}, .folders = folder ? std::vector<std::string>{*folder} : std::vector<std::string>{}, .held = held_forget.id}));
  });
  if (!deleted) {
    log::error(kTarget, "Failed to delete meeting {}: {}", meeting_id, deleted.error().display());
    (void)copies.finish(pool);
    return std::unexpected("Failed to delete meeting: " + deleted.error().display());
  }
  if (!*deleted) {
    log::error(kTarget, "Meeting {} not found for deletion", meeting_id);
    (void)copies.finish(pool);
    return std::unexpected("Meeting not found or could not be deleted: " + meeting_id);
  }
  // What of the meeting is still on disk afterwards: the answer names it, rather than failing, as
  // the rows are gone for good.
  json stayed = json::array();
  // The rows' deletion marked the folder and the places beside it as still to go
  // (meeting_removals): the end of the program before they are gone leaves them to the next start.
  bool theirs = false;
  bool places_left = false;
  if (folder) {
    // A folder another meeting still names (a duplicate save, or a meeting saved inside it) stays
    // with that meeting.
    auto others = kept::rows(pool);
    auto path = brisel_core::text::path_from_text(*folder);
    kept::Row gone;
    gone.id = meeting_id;
    gone.folder_path = folder;
    gone.recording_id = recording;
    if (!others) {
      log::warn(kTarget, "Not removing meeting folder {}: the other meetings cannot be read: {}", *folder, others.error().display());
      stayed.push_back(brisel_core::text::replace_invalid_utf8(*folder));
    } else if (path && !kept::FolderUsers(*others).of(*path, meeting_id, /*nested=*/true).empty()) {
      log::info(kTarget, "Not removing the folder of meeting {}: another meeting still uses it", meeting_id);
      theirs = !kept::FolderUsers(*others).of(*path, meeting_id, /*nested=*/false).empty();
    } else if (!gone.holds_its_own()) {
      log::info(kTarget, "Not removing the folder of meeting {}: it holds another recording's pieces now", meeting_id);
      theirs = true;
    } else {
      // Its audio wherever it lies (the separation was stopped above), then the folder.
      const auto left = kept::remove_meeting_audio(gone, roots, data ? *data : fs::path(), kept::folders_of(*others)).left;
      if (!left.empty()) log::warn(kTarget, "{} place(s) of meeting {} beside its folder could not be removed", left.size(), meeting_id);
      for (const auto& place : left) stayed.push_back(brisel_core::text::replace_invalid_utf8(place.string()));
      places_left = !left.empty();
      if (!remove_meeting_folder(*folder, roots, meeting_id)) stayed.push_back(brisel_core::text::replace_invalid_utf8(*folder));
    }
    if (auto conn = pool.acquire(); conn && path) {
      brisel_core::settings::meeting_removals::settle(**conn, meeting_id, *path, places_left, theirs);
      // The mark named the folder: its log goes as the meeting's rows' did.
      (void)brisel_core::database::checkpoint_truncate(**conn, *brisel_core::sync::system_clock());
    }
  }
  step = {};
  // A copy of a library that failed to open is kept as it was (it may be the only one there is):
  // one that holds the meeting is named with what stayed.
  for (const auto& copy : copies.finish(pool).damaged_folders) stayed.push_back(brisel_core::text::replace_invalid_utf8(copy.string()));
  (void)privacy::after_removal::clear(app, {.meeting_ids = {meeting_id}, .folders = folder ? std::vector<std::string>{*folder} : std::vector<std::string>{}});
  const bool pages_left = forgetting && forgetting->wait() == privacy::page_copies::Forgotten::Left;
  // Its job at the service (and any other kept) goes in the background: the service is not waited for.
  record_flow::cloud_process::send_kept_deletions_later(app);
  log::info(kTarget, "Successfully deleted meeting {}", meeting_id);
  return json{{"message", "Meeting deleted successfully"}, {"status", "success"}, {"stayed", std::move(stayed)}, {"pagesLeft", pages_left ? 1 : 0}};
}

// ---- Folders ------------------------------------------------------------------------------------

DbResult<std::vector<std::string>> saved_folders(Pool& pool) {
  // A failed acquire is passed on as it is, so the caller sees one kind of error for the
  // connection and for the query.
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Meetings without a folder are left out by the query, so reading the column as text never meets
  // a NULL.
  return (*conn)->fetch_all<std::string>("SELECT folder_path FROM meetings WHERE folder_path IS NOT NULL", {},
                                         [](const Row& r) { return r.text("folder_path"); });
}

constexpr std::string_view kSavedSession = "That recording belongs to a saved session";
constexpr std::string_view kUnsavedRecording = "That folder holds a recording that is not saved yet, so it was kept";

std::string discard_refusal(audio::recording_places::DiscardRefusal why) {
  using audio::recording_places::DiscardRefusal;
  switch (why) {
    case DiscardRefusal::Running: return "That recording is still running: stop it first";
    case DiscardRefusal::Saved: return std::string(kSavedSession);
    case DiscardRefusal::BeingSaved: return "That recording is being saved, so it was kept";
    case DiscardRefusal::NotItsFolder: return "That folder is not the recording's, so it was kept";
  }
  return std::string(kUnsavedRecording);
}

// A take the page gives up. With its recording's identity (which its stop handed the page), what
// goes is the folder that recording's handle holds now, wherever the user moved it, and only once
// its saver has stopped writing and while no meeting was saved from it. Without one (an earlier
// run's take), the folder at the path, as before. Either way, never a folder a recording of this
// run not saved yet holds now (nor one holding such a folder), whatever name leads to it, and
// never a saved meeting's folder.
std::expected<void, std::string> api_discard_recording_folder(shell::AppHandle& app, AppStateArg state, std::string folder_path,
                                                              std::optional<std::string> recording_id) {
  namespace places = audio::recording_places;
  const auto given = brisel_core::text::path_from_text(folder_path);
  if (!given) return std::unexpected("The recording folder cannot be named: " + given.error());
  // Claimed as a save claims its recording: no save is answered with the folder meanwhile.
  struct Claim {
    std::optional<std::string> id;
    ~Claim() {
      if (id) places::claim_released(*id);
    }
  } claim;
  fs::path folder = *given;
  if (recording_id) {
    auto held = places::claim_discard(*recording_id, *given);
    if (!held) {
      log::warn(kTarget, "Not discarding the recording folder: {}", discard_refusal(held.error()));
      return std::unexpected(discard_refusal(held.error()));
    }
    if (*held) {
      folder = std::move(**held);
      claim.id = recording_id;
    }
  }
  const std::string except = claim.id.value_or("");
  if (places::recording_within(*given, except) || places::recording_within(folder, except)) {
    log::warn(kTarget, "Not discarding the recording folder: a recording not saved yet holds it");
    return std::unexpected(std::string(kUnsavedRecording));
  }
  const auto folder_text = brisel_core::text::path_to_text(folder);
  if (!folder_text) return std::unexpected("The recording folder cannot be named: " + folder_text.error());
  auto saved = saved_folders(*state->pool());
  if (!saved) return std::unexpected("Failed to check the recording folder: " + saved.error().display());
  // Compared once resolved, so that another spelling of a saved folder (a trailing separator,
  // ".." parts, a link) or a folder holding one is never taken for an unsaved recording.
  const auto candidate = resolved(*folder_text);
  for (const auto& stored : *saved) {
    if (stored == *folder_text || stored == folder_path) return std::unexpected(std::string(kSavedSession));
    if (!candidate) continue;
    const auto other = resolved(stored);
    if (other && (*other == *candidate || brisel_core::text::is_strictly_inside(*other, *candidate))) {
      log::warn(kTarget, "Refusing to discard {}: it holds the saved meeting folder {}", *folder_text, stored);
      return std::unexpected(std::string(kSavedSession));
    }
  }
  // A stopped recording whose page gave it up is no longer waited for: first, so that the marks
  // that keep every removal off its folder until then are gone when it is removed.
  audio::save_wait::save_answered(app, folder_path);
  if (remove_meeting_folder(*folder_text, retention::recordings_roots(app)) && claim.id) {
    places::recording_discarded(*std::exchange(claim.id, std::nullopt));
  }
  // What the recording held beside its folder goes with it.
  std::vector<fs::path> others;
  for (const auto& stored : *saved) {
    if (auto path = brisel_core::text::path_from_text(stored)) others.push_back(std::move(*path));
  }
  if (const auto data = app.app_data_dir()) (void)brisel_core::recording::meeting_places::remove_places_beside(*data, folder, others);
  return {};
}

// Each way to fail has its own message: the database, an unknown meeting, a meeting with no folder
// stored, a folder that is not there, and an opener that fails.
std::expected<void, std::string> open_meeting_folder(AppStateArg state, std::string meeting_id) {
  log::info(kTarget, "open_meeting_folder called for meeting_id: {}", meeting_id);
  // The result has three layers: an error, no row, and a row whose folder_path may be absent. They
  // have to be checked in this order before the folder can be read.
  auto row = MeetingsRepository::get_meeting_metadata(*state->pool(), meeting_id);
  if (!row) return std::unexpected("Database error: " + row.error().display());
  if (!*row) {
    log::warn(kTarget, "Meeting not found: {}", meeting_id);
    return std::unexpected(std::string("Meeting not found"));
  }
  const auto& folder = (*row)->folder_path;
  if (!folder) {
    log::warn(kTarget, "Meeting {} has no folder_path set", meeting_id);
    return std::unexpected(std::string("Recording folder path not available for this meeting"));
  }
  log::info(kTarget, "Opening the folder of meeting {}", meeting_id);
  // Only a folder is handed to the opener: a stored path naming a file would have the desktop
  // open (or run) that file.
  auto path = brisel_core::text::path_from_text(*folder);
  std::error_code ec;
  // The error code form does not throw, and an error counts as "not a directory". A link to a
  // folder passes, because is_directory follows links.
  if (!path || !fs::is_directory(*path, ec)) {
    log::warn(kTarget, "Folder path does not exist: {}", *folder);
    return std::unexpected("Recording folder not found: " + *folder);
  }
  if (auto opened = platform::open_path::open_path(*path); !opened) return std::unexpected("Failed to open folder: " + opened.error());
  log::info(kTarget, "Opened the folder of meeting {}", meeting_id);
  return {};
}

// ---- Title and line texts -----------------------------------------------------------------------

std::expected<json, std::string> api_save_meeting_title(AppStateArg state, std::string meeting_id, std::string title,
                                                        std::optional<std::string> auth_token) {
  log::info(kTarget, "api_save_meeting_title called for meeting_id: {}, auth_token: {}", meeting_id, auth_token.has_value());
  // This trimmed form is what gets stored, written to metadata.json and compared with empty; the
  // title as typed is not used again.
  const std::string trimmed(brisel_core::text::trim_unicode_space(title));
  if (trimmed.empty()) return std::unexpected(std::string("A meeting needs a title"));
  if (blank(meeting_id)) {
    return std::unexpected("Failed to update meeting: " + DbError::protocol("meeting_id cannot be empty").display());
  }
  Pool& pool = *state->pool();
  // False inside a good result means that no meeting has this id, which is told apart from a
  // database failure.
  auto renamed = MeetingsRepository::update_meeting_name(pool, meeting_id, trimmed);
  if (!renamed) return std::unexpected("Failed to update meeting: " + renamed.error().display());
  if (!*renamed) return std::unexpected("No meeting found with id " + meeting_id);
  // The title in the database is already changed at this point, so a metadata.json that cannot be
  // updated is logged and the command still answers success.
  if (auto synced = brisel_core::meeting_markdown::try_sync_metadata_title(pool, meeting_id, trimmed); !synced) {
    log::error(kTarget, "Failed to update metadata.json title for {}: {}", meeting_id, synced.error());
  }
  // Has to come after the rename, so that the Markdown is written from the new title.
  brisel_core::meeting_markdown::regenerate_meeting_markdown(pool, meeting_id);
  log::info(kTarget, "Successfully saved the title of meeting {}", meeting_id);
  return json{{"message", "Meeting title saved successfully"}};
}

// Reads one update in either of two shapes: ["line-1", "Hello"] and {"id": "line-1", "text":
// "Hello"} give the same pair. Other keys of an object are ignored, while an array must have
// exactly two elements. {"id": "line-1"} is refused with "missing field `text`".
std::expected<std::pair<std::string, std::string>, std::string> read_update(const json& element) {
  std::optional<std::string> id, text;
  // The type is tested before the value is read, because get throws on a value that is no string;
  // a number or a null becomes an error text instead.
  auto take = [](const json& v, const char* key) -> std::expected<std::string, std::string> {
    if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", v.type_name(), key));
    return v.get<std::string>();
  };
  if (element.is_array()) {
    if (element.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected struct TranscriptSegmentUpdate with 2 elements", element.size()));
    auto a = take(element[0], "id");
    if (!a) return std::unexpected(a.error());
    auto b = take(element[1], "text");
    if (!b) return std::unexpected(b.error());
    return std::pair{*a, *b};
  }
  if (!element.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct TranscriptSegmentUpdate", element.type_name()));
  // Both keys are looked for first: reading a missing key from a constant JSON object with [] is
  // undefined behaviour, not an empty value.
  if (!element.contains("id")) return std::unexpected(std::string("missing field `id`"));
  if (!element.contains("text")) return std::unexpected(std::string("missing field `text`"));
  auto a = take(element["id"], "id");
  if (!a) return std::unexpected(a.error());
  auto b = take(element["text"], "text");
  if (!b) return std::unexpected(b.error());
  return std::pair{*a, *b};
}

std::expected<void, std::string> api_update_transcript_segments(AppStateArg state, json updates) {
  if (!updates.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", updates.type_name()));
  std::vector<std::pair<std::string, std::string>> pairs;
  // Every update is read before the first is written. A bad third element therefore refuses the
  // whole call, and the two good ones before it change nothing.
  for (const auto& element : updates) {
    auto pair = read_update(element);
    if (!pair) return std::unexpected(pair.error());
    pairs.push_back(std::move(*pair));
  }
  log::info(kTarget, "api_update_transcript_segments called with {} update(s)", pairs.size());
  Pool& pool = *state->pool();
  // The updates name lines and not meetings, so the repository's answer is what tells which
  // meetings need their Markdown written again.
  auto touched = TranscriptsRepository::update_transcript_texts(pool, pairs);
  if (!touched) {
    const std::string text = "Failed to update transcript segments: " + touched.error().display();
    log::error(kTarget, "{}", text);
    return std::unexpected(text);
  }
  for (const auto& meeting : *touched) brisel_core::meeting_markdown::regenerate_meeting_markdown(pool, meeting);
  return {};
}

// ---- Speakers -----------------------------------------------------------------------------------

struct SpeakerRenameResult {
  // The speaker that the lines carry afterwards: the existing one after a merge, otherwise the one
  // the page asked to rename.
  std::string speaker_id;
  std::string display_name;
  // Tells the page that its speaker id was replaced by another, so it must use the id in the
  // answer from then on.
  bool merged = false;
  // Stays inside the program: it decides whether a voice enrollment is started and is not part of
  // the answer.
  bool enrol = false;
};

// Speakers are found through the lines they have in the meeting, so one without a line there is no
// candidate; DISTINCT folds many lines into one row. It takes a connection and not the pool, so
// that it can run inside the caller's transaction.
DbResult<std::vector<Speaker>> meeting_speakers(Connection& c, std::string_view meeting_id) {
  return c.fetch_all<Speaker>("SELECT DISTINCT s.* FROM speakers s INNER JOIN transcripts t ON t.speaker_id = s.id WHERE t.meeting_id = ?",
                              {meeting_id}, Speaker::from_row);
}

std::expected<json, std::string> api_rename_speaker(shell::AppHandle& app, AppStateArg state, std::string meeting_id, std::string speaker_id,
                                                    std::string display_name) {
  log::info(kTarget, "api_rename_speaker called for speaker_id: {}", speaker_id);
  if (speaker_id == kMe) return std::unexpected(std::string("The \"Me\" speaker cannot be renamed"));
  const std::string name(brisel_core::text::trim_unicode_space(display_name));
  Pool& pool = *state->pool();
  auto candidates = SpeakersRepository::get_speakers_for_meeting(pool, meeting_id);
  if (!candidates) return std::unexpected("Failed to load meeting speakers: " + candidates.error().display());
  SpeakerRenameResult result;
  const Speaker* target = nullptr;
  for (const auto& s : *candidates) {
    if (s.id != speaker_id && s.id != kMe && names_match(s.display_name, name)) {
      target = &s;
      break;
    }
  }
  if (target) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Failed to merge speakers: " + conn.error().display());
    auto moved = (*conn)->execute("UPDATE transcripts SET speaker_id = ? WHERE meeting_id = ? AND speaker_id = ?", {target->id, meeting_id, speaker_id});
    if (!moved) return std::unexpected("Failed to merge speakers: " + moved.error().display());
    brisel_core::meeting_markdown::regenerate_meeting_markdown(pool, meeting_id);
    result = {target->id, target->display_name, true, false};
  } else {
    auto renamed = SpeakersRepository::rename_speaker(pool, speaker_id, name);
    if (!renamed) return std::unexpected("Failed to rename speaker: " + renamed.error().display());
    result = {speaker_id, name, false, *renamed};
  }
  if (result.enrol) {
    app.link().spawn_blocking([meeting_id, speaker_id](shell::AppHandle& app) {
      if (auto enrolled = audio::voiceprint::enroll_speaker(app, meeting_id, speaker_id); !enrolled) {
        log::error(kTarget, "Voice enrollment failed: {}", enrolled.error());
      }
    });
  }
  return json{{"speaker_id", result.speaker_id}, {"display_name", result.display_name}, {"merged", result.merged}};
}

std::expected<json, std::string> api_reassign_transcript_speaker(AppStateArg state, std::string transcript_id, std::string meeting_id,
                                                                 std::string speaker_name) {
  const std::string name(brisel_core::text::trim_unicode_space(speaker_name));
  if (name.empty()) return std::unexpected(std::string("Speaker name cannot be empty"));
  log::info(kTarget, "api_reassign_transcript_speaker called for transcript_id: {}", transcript_id);
  // Made ahead of the transaction and used only if no speaker of the meeting has the name;
  // otherwise it is dropped.
  const std::string new_id = "speaker-" + brisel_core::text::new_uuid_v4();
  Pool& pool = *state->pool();
  // Filled in by the transaction below and read after it has succeeded, for the answer.
  std::string target_id, target_name;
  auto conn = pool.acquire();
  // A failed acquire is put into the same result that the transaction fills, so both kinds of
  // failure share the one error path below.
  DbResult<void> done = conn ? DbResult<void>{} : DbResult<void>(std::unexpected(conn.error()));
  if (done) {
    // Lookup, insert and update belong to one transaction, so that a failed update does not leave
    // behind a new speaker whom no line names.
    done = (*conn)->transaction([&](Connection& c) -> DbResult<void> {
      auto candidates = meeting_speakers(c, meeting_id);
      if (!candidates) return std::unexpected(candidates.error());
      for (const auto& s : *candidates) {
        if (s.id != kMe && names_match(s.display_name, name)) {
          target_id = s.id;
          target_name = s.display_name;
          break;
        }
      }
      // Still empty means that no candidate matched. The new speaker starts with neither
      // voiceprint nor embedding model, and both of its times are the same moment.
      if (target_id.empty()) {
        const auto now = now_utc();
        auto created = c.execute(
            "INSERT INTO speakers (id, display_name, voiceprint, embedding_model, created_at, updated_at) VALUES (?, ?, NULL, NULL, ?, ?)",
            {new_id, name, now, now});
        if (!created) return std::unexpected(created.error());
        // From here a new speaker is treated like a found one: the update and the answer read only
        // these two variables.
        target_id = new_id;
        target_name = name;
      }
      auto moved = c.execute("UPDATE transcripts SET speaker_id = ? WHERE id = ?", {target_id, transcript_id});
      if (!moved) return std::unexpected(moved.error());
      return {};
    });
  }
  if (!done) {
    const std::string text = "Failed to reassign transcript speaker: " + done.error().display();
    log::error(kTarget, "{}", text);
    return std::unexpected(text);
  }
  // After the transaction, so that the Markdown is written from the line's new speaker.
  brisel_core::meeting_markdown::regenerate_meeting_markdown(pool, meeting_id);
  return json{{"speaker_id", target_id}, {"display_name", target_name}};
}

}  // namespace

// For example " Anna " and "ANNA" match, while "Élise" and "élise" do not, as É is no ASCII
// letter.
bool names_match(std::string_view a, std::string_view b) {
  return brisel_core::text::equals_ignoring_ascii_case(brisel_core::text::trim_unicode_space(a), brisel_core::text::trim_unicode_space(b));
}

// The kind of thing at the path and the verdict of own_folder choose what happens: inside a root
// the whole folder goes, elsewhere only session files, and a folder that is not the program's own
// is refused. Deletion and discarding both rely on these refusals, so a new case has to end in one
// by default.
bool remove_meeting_folder(const std::string& folder_path, const std::vector<fs::path>& roots, std::string_view meeting_id) {
  auto path = brisel_core::text::path_from_text(folder_path);
  std::error_code ec;
  // The entry itself is looked at and not what it points to, so a link whose target is gone still
  // counts as present. Nothing at the path is a success, which makes a second call harmless.
  if (!path || !fs::exists(fs::symlink_status(*path, ec))) return true;
  const auto own = brisel_core::settings::retention::own_folder(*path, roots);
  // A link named as the folder goes, never what it points at; anything else that is not a folder
  // (a file stored as a meeting's folder, a pipe) is not the meeting's to remove.
  const auto status = fs::symlink_status(*path, ec);
  // The status is that of the entry itself, so a link to a folder is no directory here; without an
  // own folder it ends in the last branch and is kept.
  if (!own && fs::is_directory(status)) {
    log::warn(kTarget, "Not removing meeting folder outside the recordings folder: {}", folder_path);
    return false;
  }
  if (own && !own->inside) {
    // Only what a meeting writes goes, so that a file put there since the folder was judged stays.
    brisel_core::settings::retention::remove_session_files(*own);
  } else if (own && fs::is_symlink(status)) {
    // Removes the link alone; its target is not touched.
    fs::remove(*path, ec);
  } else if (own && fs::is_directory(status)) {
    // Links found inside the folder are removed as links, so nothing outside it is deleted through
    // them.
    fs::remove_all(*path, ec);
  } else {
    log::warn(kTarget, "Not removing meeting folder {}: it is not a folder", folder_path);
    return false;
  }
  // The path is looked at again because the removal of session files reports nothing through ec.
  // If a folder outside the roots also holds a file of the user's, the folder stays and the answer
  // is false.
  if (ec || fs::exists(fs::symlink_status(*path, ec))) {
    log::warn(kTarget, "Failed to remove meeting folder {}: {}", folder_path, ec ? ec.message() : std::string("something in it stayed"));
    return false;
  }
  // By the meeting's id, never its path: a log sent for help ties the step to the meeting.
  if (meeting_id.empty()) {
    log::info(kTarget, "Removed a meeting folder");
  } else {
    log::info(kTarget, "Removed the folder of meeting {}", meeting_id);
  }
  return true;
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_delete_meeting", Mode::Async, Area::MeetingData, api_delete_meeting, "meeting_id", "auth_token"));
  table.add(ipc::command("api_discard_recording_folder", Mode::Async, Area::MeetingData, api_discard_recording_folder, "folder_path", "recording_id"));
  table.add(ipc::command("open_meeting_folder", Mode::Async, Area::MeetingData, open_meeting_folder, "meeting_id"));
  table.add(ipc::command("api_save_meeting_title", Mode::Async, Area::MeetingData, privacy::refused_during_removal(&api_save_meeting_title), "meeting_id", "title", "auth_token"));
  table.add(ipc::command("api_update_transcript_segments", Mode::Async, Area::MeetingData, privacy::refused_during_removal(&api_update_transcript_segments), "updates"));
  table.add(ipc::command("api_rename_speaker", Mode::Async, Area::MeetingData, privacy::refused_during_removal(&api_rename_speaker), "meeting_id", "speaker_id", "display_name"));
  table.add(ipc::command("api_reassign_transcript_speaker", Mode::Async, Area::MeetingData, privacy::refused_during_removal(&api_reassign_transcript_speaker), "transcript_id",
                         "meeting_id", "speaker_name"));
}

}  // namespace app_lib::api::meeting_edits
