#include "api/session_commands.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <utility>

#include "preferences/app_preferences.h"
#include "context/app_config.h"
#include "database/repositories/webhook_delivery.h"
#include "database/repositories/webhooks.h"
#include "secrets/secret_store.h"
#include "sharing/outcome.h"
#include "sync/cancel_token.h"
#include "sync/clock.h"
#include "audio/recording/recording_extras.h"
#include "database/repositories/calendar_event_link.h"
#include "ask/ask.h"
#include "home/home.h"
#include "home/meetings_seen.h"
#include "outcome/write_outcome.h"
#include "summary/env.h"
#include "database/repositories/meeting.h"
#include "database/repositories/recording_extras.h"
#include "database/repositories/tag.h"
#include "database/repositories/transcript_edit.h"
#include "ipc/command_kit.h"
#include "log/log.h"
#include "privacy/user_writes.h"
#include "shell/asset_protocol.h"
#include "sessions/view.h"
#include "text/path_text.h"
#include "sessions/actions.h"
#include "database/state.h"
#include "text/unicode.h"
#include "timeline/timeline.h"
#include "webhooks/commands.h"

namespace app_lib::api::session_commands {
namespace {

using nlohmann::json;
using brisel_core::database::Pool;
using brisel_core::database::now_utc;
using brisel_core::database::to_db_text;
using brisel_core::database::repositories::recording_extras::CalendarEventLink;
using brisel_core::database::repositories::recording_extras::RecordingExtras;
using brisel_core::database::repositories::recording_extras::RecordingExtrasRepository;
using brisel_core::database::repositories::recording_extras::TypedNote;
using brisel_core::database::repositories::tag::TagError;
using brisel_core::database::repositories::tag::TagsRepository;
using brisel_core::database::repositories::transcript_edit::TranscriptEditsRepository;
namespace actions = brisel_core::sessions::actions;
using brisel_core::database::repositories::webhook_delivery::WebhookDeliveriesRepository;
using brisel_core::database::repositories::webhooks::WebhooksRepository;
namespace outcome = brisel_core::sharing::outcome;
using AppStateArg = ipc::State<state::AppState>;
using SecretsArg = ipc::State<brisel_core::secrets::SecretStore>;
using ipc::Area;

constexpr std::string_view kTarget = "app_lib::api::session_commands";
using ipc::Mode;

// A record's own JSON form, as a value the command kit answers.
template <typename T>
json as_json(const T& record) {
  // Goes through text: the record writes itself and the text is parsed back. write_json must
  // append one complete JSON value, as parse throws on anything else.
  std::string out;
  record.write_json(out);
  return json::parse(out);
}
// Preferred over the form above for a vector, being the more specialised template. The array is
// built as one text and parsed once: two records give [a,b], and an empty list gives [] and not
// null.
template <typename T>
json as_json(const std::vector<T>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out.push_back(',');
    records[i].write_json(out);
  }
  out.push_back(']');
  return json::parse(out);
}

// ---- Tags ---------------------------------------------------------------------------------------

std::string tag_err(const TagError& error) { return error.display(); }

std::expected<json, std::string> api_list_tags(AppStateArg state) {
  auto tags = TagsRepository::list(*state->pool());
  if (!tags) return std::unexpected("Failed to list tags: " + tags.error().display());
  return as_json(*tags);
}

// Unlike a failed listing, a tag error reaches the page in its own words with nothing put before
// it; renaming and setting a tag do the same.
std::expected<json, std::string> api_create_tag(AppStateArg state, std::string name) {
  auto tag = TagsRepository::ensure(*state->pool(), name);
  if (!tag) return std::unexpected(tag_err(tag.error()));
  return as_json(*tag);
}

std::expected<json, std::string> api_rename_tag(AppStateArg state, std::string from, std::string to) {
  auto tag = TagsRepository::rename(*state->pool(), from, to);
  if (!tag) return std::unexpected(tag_err(tag.error()));
  return as_json(*tag);
}

// False is passed on as an answer and not as an error, so the page can tell it from a failed
// database.
std::expected<bool, std::string> api_delete_tag(AppStateArg state, std::string name) {
  auto deleted = TagsRepository::remove(*state->pool(), name);
  if (!deleted) return std::unexpected("Failed to delete tag: " + deleted.error().display());
  return *deleted;
}

std::expected<json, std::string> api_set_meeting_tag(AppStateArg state, std::string meeting_id, std::optional<std::string> tag) {
  auto set = TagsRepository::set_meeting_tag(*state->pool(), meeting_id, tag);
  if (!set) return std::unexpected(tag_err(set.error()));
  // A result without a tag becomes null, so the page must expect either a tag object or null.
  return *set ? as_json(**set) : json(nullptr);
}

// ---- Recording extras ---------------------------------------------------------------------------

std::expected<json, std::string> api_add_session_note(AppStateArg state, std::string meeting_id, std::string text) {
  // A view into the text parameter, which lives until the function returns. The note is stored in
  // this trimmed form, and one of white space alone is refused before the database is asked.
  const std::string_view trimmed = brisel_core::text::trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected(std::string("The note is empty"));
  auto note = RecordingExtrasRepository::add_session_note(*state->pool(), meeting_id, trimmed);
  if (!note) return std::unexpected("Failed to save the note: " + note.error().display());
  return json(*note);
}

std::expected<json, std::string> api_get_recording_extras(AppStateArg state, std::string meeting_id) {
  auto extras = RecordingExtrasRepository::load(*state->pool(), meeting_id);
  if (!extras) return std::unexpected("Failed to load the recording's notes and markers: " + extras.error().display());
  return json(*extras);
}

namespace {

using brisel_core::recording::journal::JournalExtras;

// Copies the extras into the journal's own types so that the two can be merged. Markers, notes,
// gaps and consent go across; anything else stays in the caller's record. extras_form is the way
// back.
JournalExtras journal_form(const RecordingExtras& extras) {
  JournalExtras out;
  for (const auto& marker : extras.markers) out.markers.push_back(marker.t);
  for (const auto& note : extras.notes) out.notes.push_back({note.t, note.text});
  for (const auto& gap : extras.gaps) out.gaps.push_back({gap.t, gap.duration, gap.reason});
  // The journal holds consent as JSON text, so the record is written out here and parsed again in
  // extras_form. No consent stays none, which differs from an empty text.
  if (extras.consent) {
    std::string record;
    extras.consent->write_json(record);
    out.consent = std::move(record);
  }
  return out;
}

// The extras with the journal's lists; a journaled consent record that does not read is left out.
RecordingExtras extras_form(RecordingExtras extras, const JournalExtras& merged) {
  // The three lists are replaced and not added to. The page's own entries went into the merge, so
  // a marker at 12.5 seconds that comes back with it would be there twice if the old list were
  // kept.
  extras.markers.clear();
  for (const double t : merged.markers) extras.markers.push_back({t});
  extras.notes.clear();
  for (const auto& note : merged.notes) extras.notes.push_back({note.t, note.text});
  extras.gaps.clear();
  for (const auto& gap : merged.gaps) extras.gaps.push_back({gap.t, gap.duration, gap.reason});
  // A consent record sent by the page wins; the journaled one only fills the gap when the page has
  // none.
  if (!extras.consent && merged.consent) {
    using brisel_core::database::repositories::recording_extras::ConsentRecord;
    // The last argument turns exceptions off: text that is no JSON gives a discarded value, which
    // the next line turns into an ordinary error.
    const auto value = json::parse(*merged.consent, nullptr, false);
    // Bad JSON and a record that does not fit end in the same error type, so a single warning
    // covers both.
    if (auto record = value.is_discarded() ? std::unexpected(std::string("not JSON")) : ConsentRecord::from_json(value)) {
      extras.consent = std::move(*record);
    } else {
      // Only the consent is dropped. The markers, notes and gaps are still returned, so a damaged
      // record does not cost the user the rest.
      brisel_core::log::warn(kTarget, "The journaled consent record does not read: {}", record.error());
    }
  }
  return extras;
}

// None stands both for a meeting without a stored folder and for a stored text that makes no path;
// the caller does not tell them apart.
std::optional<std::filesystem::path> meeting_folder(Pool& pool, std::string_view meeting_id) {
  const auto stored = brisel_core::database::repositories::meeting::MeetingsRepository::stored_folder(pool, meeting_id);
  auto folder = stored ? brisel_core::text::path_from_text(*stored) : std::unexpected(std::string("none stored"));
  return folder ? std::optional(std::move(*folder)) : std::nullopt;
}

}  // namespace

// What the user added during the recording reaches the meeting whatever happened to the pages:
// the journal of the meeting's recording (the live one, or the one its folder keeps) is merged in.
// The live journal is emptied before the save and given back when the save fails, so nothing typed
// during a recording is lost to a failed save (and what is typed meanwhile is kept).
std::expected<void, std::string> api_save_recording_extras(shell::AppHandle& app, AppStateArg state, std::string meeting_id, RecordingExtras extras) {
  const auto taken = audio::recording_extras::take_for_save(app, journal_form(extras), meeting_folder(*state->pool(), meeting_id));
  extras = extras_form(std::move(extras), taken.merged);
  if (auto saved = RecordingExtrasRepository::save(*state->pool(), meeting_id, extras); !saved) {
    audio::recording_extras::put_back(app, taken);
    return std::unexpected("Failed to save the recording's notes and markers: " + saved.error().display());
  }
  return {};
}

// What the back end journaled for the recording of `folder_path` (or for the running recording):
// a page that comes back to a running recording, and a save that has nothing of its own, read it.
json recording_journaled_extras(shell::AppHandle& app, std::optional<std::string> folder_path) {
  std::optional<std::filesystem::path> folder;
  if (folder_path) {
    auto path = brisel_core::text::path_from_text(*folder_path);
    if (!path) return json(nullptr);
    folder = std::move(*path);
  }
  const auto found = audio::recording_extras::journaled(app, folder);
  if (!found) return json(nullptr);
  return json(extras_form(RecordingExtras{}, *found));
}

// ---- Line corrections ---------------------------------------------------------------------------

std::expected<json, std::string> api_edit_transcript_line(shell::AppHandle& app, AppStateArg state, std::string meeting_id,
                                                          std::string line_id, std::optional<std::string> text,
                                                          std::optional<std::string> speaker_id, std::optional<bool> add_to_vocabulary) {
  // The page's choice comes before the preference: true gives Explicit and false gives Off, even
  // when the preference is on. Without a choice, the preference decides between ByPreference and
  // Off, and it is loaded only in that case.
  actions::Learning learning = actions::Learning::Off;
  if (add_to_vocabulary) {
    learning = *add_to_vocabulary ? actions::Learning::Explicit : actions::Learning::Off;
  } else if (app_preferences::load_app_preferences(app).auto_add_to_dictionary) {
    learning = actions::Learning::ByPreference;
  }
  auto saved = actions::edit_transcript_line(*state->pool(), meeting_id, line_id, text, speaker_id, learning);
  if (!saved) return std::unexpected("Failed to save the correction: " + saved.error().display());
  // A good result that holds nothing reaches the page as null and not as an error.
  return *saved ? as_json(**saved) : json(nullptr);
}

std::expected<json, std::string> api_get_transcript_edits(AppStateArg state, std::string meeting_id) {
  auto edits = TranscriptEditsRepository::list_for_meeting(*state->pool(), meeting_id);
  if (!edits) return std::unexpected("Failed to load transcript corrections: " + edits.error().display());
  return as_json(*edits);
}

// ---- The view of one meeting ---------------------------------------------------------------------

// The recording may lie outside the data folder (the recordings folder defaults to one in the home
// folder), so that one file is allowed for the page's player by name.
std::expected<json, std::string> api_get_session(shell::AppHandle& app, AppStateArg state, std::string meeting_id) {
  // The view's error is shown as it is, without a text before it. It is changed below, before it
  // is written out, which is why it is not constant.
  auto view = brisel_core::sessions::view::get_session(*state->pool(), meeting_id);
  if (!view) return std::unexpected(view.error());
  if (view->audio_path) {
    auto path = brisel_core::text::path_from_text(*view->audio_path);
    // Starts as a failure, so that a path text that cannot be read goes straight to the warning
    // with its own reason. With a usable path the next line replaces it by the answer of allow.
    std::expected<void, std::string> allowed = std::unexpected(path ? std::string() : path.error());
    if (path) allowed = shell::allowed_files(app).allow(*path);
    if (!allowed) {
      brisel_core::log::warn(kTarget, "Could not allow the recording for playback: {}", allowed.error());
      // Path and size describe the same file and are cleared together, so the page is not offered
      // a recording it cannot play. The session itself still opens.
      view->audio_path.reset();
      view->audio_bytes.reset();
    }
  }
  // The view writes its own JSON text; it is parsed because the command answers a JSON value, not
  // a string.
  return json::parse(view->to_json());
}

// ---- Home, first opening and voices -------------------------------------------------------------

std::expected<void, std::string> api_mark_meeting_opened(AppStateArg state, std::string meeting_id) {
  auto conn = state->pool()->acquire();
  if (!conn) return std::unexpected("Failed to mark the session opened: " + conn.error().display());
  // Only the first opening is kept: later calls and unknown ids change nothing.
  auto done = (*conn)->execute("UPDATE meetings SET opened_at = ? WHERE id = ? AND opened_at IS NULL", {to_db_text(now_utc()), meeting_id});
  // An update that matches no row is still a success, so the page may call this each time a
  // meeting is shown.
  if (!done) return std::unexpected("Failed to mark the session opened: " + done.error().display());
  return {};
}

std::expected<json, std::string> api_get_timeline(AppStateArg state) {
  auto sessions = brisel_core::timeline::load_timeline(*state->pool());
  if (!sessions) return std::unexpected("Failed to load sessions: " + sessions.error().display());
  return as_json(*sessions);
}

// The sidebar asks one search at a time, its first lines and then its counts: each new ask stops
// the scan of the one before, whose answer the page no longer wants, so that a word typed key by
// key waits for no scan of the words before it.
class OneSearchAtATime {
 public:
  // Makes the caller's token the current one and stops the search before it. The caller shares
  // ownership and must hold the token for as long as its scan runs, because the next begin drops
  // the reference kept here.
  std::shared_ptr<brisel_core::sync::CancelToken> begin() {
    auto next = std::make_shared<brisel_core::sync::CancelToken>();
    std::shared_ptr<brisel_core::sync::CancelToken> before;
    {
      std::lock_guard lock(mutex_);
      // Reading the old token and storing the new one is one step under the lock. If two searches
      // begin at once, each gets a different predecessor, so no token is replaced without being
      // cancelled.
      before = std::exchange(current_, next);
    }
    // Done after the lock is released, so cancelling does not hold up another search that wants to
    // begin. The search before may have finished long ago; cancelling its token then stops
    // nothing.
    if (before) before->cancel();
    return next;
  }

 private:
  std::mutex mutex_;
  // The token of the latest search, guarded by the mutex. It stays here after that search has
  // ended, until the next one replaces it, and is null before the first.
  std::shared_ptr<brisel_core::sync::CancelToken> current_;
};

// The application's own: a search another application of the process runs stops none of its.
OneSearchAtATime& searches(shell::AppHandle& app) { return *app.state().get_or_make<OneSearchAtATime>(); }

// The application's view of its meetings that every search of the lines reads by (read again
// only once the library's meetings changed).
brisel_core::home::MeetingsSeen& meetings_seen(shell::AppHandle& app) { return *app.state().get_or_make<brisel_core::home::MeetingsSeen>(); }

// The first lines, newest meeting first, read without waiting for the whole scan. With
// "withCounts" the answer is {"moments": [the first lines], "total": every matching line,
// "meetings": the meetings they are in}, as callers that want both at once read it; the pages
// ask api_count_moments after the lines instead.
std::expected<json, std::string> api_search_moments(shell::AppHandle& app, AppStateArg state, std::string query, std::optional<std::string> speaker,
                                                    std::optional<std::string> tag, std::optional<std::string> from,
                                                    std::optional<std::string> to, std::optional<bool> with_counts) {
  const auto stop = begin_search(app);
  auto moments = brisel_core::home::search_moments(*state->pool(), meetings_seen(app), query, speaker, tag, from, to, stop.get());
  if (!moments) return std::unexpected(moments.error());
  if (!with_counts.value_or(false)) return as_json(*moments);
  auto counts = brisel_core::home::count_moments(*state->pool(), meetings_seen(app), query, speaker, tag, from, to, stop.get());
  if (!counts) return std::unexpected(counts.error());
  return json{{"moments", as_json(*moments)}, {"total", counts->total}, {"meetings", counts->meetings}};
}

// {"total": every line api_search_moments' filters match, "meetings": the meetings they are in}.
std::expected<json, std::string> api_count_moments(shell::AppHandle& app, AppStateArg state, std::string query, std::optional<std::string> speaker,
                                                   std::optional<std::string> tag, std::optional<std::string> from,
                                                   std::optional<std::string> to) {
  const auto stop = begin_search(app);
  brisel_core::log::debug(kTarget, "Counting the lines a search of {} characters matches", query.size());
  auto counts = brisel_core::home::count_moments(*state->pool(), meetings_seen(app), query, speaker, tag, from, to, stop.get());
  if (!counts) return std::unexpected(counts.error());
  return json{{"total", counts->total}, {"meetings", counts->meetings}};
}

std::expected<json, std::string> api_list_voices(AppStateArg state) {
  auto voices = actions::all_voices(*state->pool());
  if (!voices) return std::unexpected("Failed to load speakers: " + voices.error().display());
  return as_json(*voices);
}

std::expected<json, std::string> api_get_session_voices(AppStateArg state, std::string meeting_id) {
  auto voices = actions::session_voices(*state->pool(), meeting_id);
  if (!voices) return std::unexpected("Failed to load speakers: " + voices.error().display());
  return as_json(*voices);
}

// The action's result is handed on whole: its text is the answer, and its error reaches the page
// unchanged.
std::expected<std::string, std::string> api_name_voice(AppStateArg state, std::string speaker_id, std::string name) {
  return actions::name_voice(*state->pool(), speaker_id, name);
}

// ---- Outcome sends ------------------------------------------------------------------------------

// The send goes to the destination named even when it is switched off or has a tag rule: the user
// asked for it.
std::expected<json, std::string> api_send_outcome(shell::AppHandle& app, AppStateArg state, SecretsArg secrets, std::string meeting_id,
                                                  std::string webhook_id) {
  const auto device = outcome::DeviceInfo::current(std::string(context::kVersion));
  Pool& pool = *state->pool();
  // The outer result fails when the destination cannot be loaded, the inner one is empty when none
  // has this id. Both are checked before a worker is made, so an unknown id stores no send.
  auto destination = WebhooksRepository::get(pool, *secrets, webhook_id);
  if (!destination) return std::unexpected("Failed to load destination: " + destination.error().display());
  if (!*destination) return std::unexpected(std::string("Destination not found"));
  auto worker = webhooks::commands::make_worker(app, state->pool(), secrets.shared());
  // Gives back the stored send. From here on there is a record to answer with, whatever becomes of
  // the first attempt.
  auto stored = outcome::send_outcome(worker, std::move(**destination), meeting_id, device);
  if (!stored) return std::unexpected(stored.error());
  // A clock placed in the application's state is used for the wait; the system clock takes over
  // when there is none.
  auto clock = app.state().get<brisel_core::sync::Clock>();
  if (!clock) clock = brisel_core::sync::system_clock();
  // Waits for the first attempt no longer than the limit, so a slow destination does not keep the
  // page waiting without end.
  auto tried = outcome::wait_for_first_attempt(pool, stored->id, outcome::kFirstAttemptLimit, *clock);
  // Without an attempt to show, the send is answered as it was stored. A good answer therefore
  // does not prove delivery; the page has to read the state in the record.
  return as_json(tried ? *tried : *stored);
}

std::expected<json, std::string> api_list_meeting_sends(AppStateArg state, std::string meeting_id) {
  auto sends = WebhookDeliveriesRepository::list_for_meeting(*state->pool(), meeting_id);
  if (!sends) return std::unexpected("Failed to load sends: " + sends.error().display());
  return as_json(*sends);
}

}  // namespace

void recording_set_calendar_event(shell::AppHandle& app, std::optional<std::string> id, std::optional<std::string> source,
                                  std::optional<std::vector<std::string>> attendees) {
  std::optional<CalendarEventLink> link;
  if (id && source) link = CalendarEventLink::parse(*id, *source);
  if (!link) {
    audio::recording_extras::set_calendar_event(app, std::nullopt);
    return;
  }
  audio::recording_extras::set_calendar_event(app, as_json(link->with_attendees(attendees.value_or(std::vector<std::string>{}))));
}

// Starts the writing and answers with a message and a process id, not with the outcome itself. It
// takes the state by plain reference and has no part in the command table; pages reach it through
// api_write_outcome_command.
std::expected<json, std::string> api_write_outcome(shell::AppHandle& app, state::AppState& state, std::string meeting_id,
                                                  std::optional<std::string> summary_language) {
  // May be null: unlike in api_send_outcome, no system clock is put in its place, and the null
  // pointer is passed on.
  const auto clock = app.state().get<brisel_core::sync::Clock>();
  auto started =
      brisel_core::outcome::write_outcome(summary::env::outcome_env(app), state.pool(), meeting_id, summary_language, clock.get());
  if (!started) return std::unexpected(started.error());
  return json{{"message", started->message}, {"process_id", started->process_id}};
}

namespace {

// A question about one meeting (an id, even an empty one) or about all of them.
std::expected<json, std::string> api_ask(shell::AppHandle& app, AppStateArg state, std::optional<std::string> meeting_id,
                                         std::string question, std::optional<std::string> language) {
  // The same environment that writing an outcome uses, so a question gets its secrets, host,
  // built-in model and chat settings from the one place.
  const auto env = summary::env::outcome_env(app);
  // The meeting id is passed on as an optional and must not be tidied: an empty id still means one
  // meeting, and turning it into none would widen the question to all of them.
  auto answer = brisel_core::ask::ask(question, meeting_id, language,
                                      {.pool = state->pool(), .secrets = env.secrets, .host = env.host, .builtin = env.builtin,
                                       .chat_settings = env.chat_settings});
  if (!answer) return std::unexpected(answer.error());
  return json::parse(brisel_core::ask::answer_json(*answer));
}

// Fits api_write_outcome to the command kit, which hands over the state in its own wrapper. It
// adds nothing else, so changes to the behaviour belong in the function it calls.
std::expected<json, std::string> api_write_outcome_command(shell::AppHandle& app, AppStateArg state, std::string meeting_id,
                                                           std::optional<std::string> summary_language) {
  return api_write_outcome(app, *state, std::move(meeting_id), std::move(summary_language));
}

}  // namespace

std::shared_ptr<brisel_core::sync::CancelToken> begin_search(shell::AppHandle& app) { return searches(app).begin(); }

// Pages find a function by the first string, and the strings after it name the arguments in the
// order of the parameters, without app, state and secrets: api_send_outcome lists just
// "meeting_id" and "webhook_id". A parameter that is moved has to move here too. Wrapped functions
// are refused while a removal runs; a new command that stores what the user typed needs the same
// wrapper.
void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("api_get_session", Mode::Async, Area::SessionPage, api_get_session, "meeting_id"));
  table.add(ipc::command("api_list_tags", Mode::Async, Area::SessionPage, api_list_tags));
  table.add(ipc::command("api_create_tag", Mode::Async, Area::SessionPage, privacy::refused_during_removal(&api_create_tag), "name"));
  table.add(ipc::command("api_rename_tag", Mode::Async, Area::SessionPage, privacy::refused_during_removal(&api_rename_tag), "from", "to"));
  table.add(ipc::command("api_delete_tag", Mode::Async, Area::SessionPage, api_delete_tag, "name"));
  table.add(ipc::command("api_set_meeting_tag", Mode::Async, Area::SessionPage, privacy::refused_during_removal(&api_set_meeting_tag), "meeting_id", "tag"));
  table.add(ipc::command("api_add_session_note", Mode::Async, Area::SessionPage, privacy::refused_during_removal(&api_add_session_note), "meeting_id", "text"));
  table.add(ipc::command("api_get_recording_extras", Mode::Async, Area::SessionPage, api_get_recording_extras, "meeting_id"));
  table.add(ipc::command("api_save_recording_extras", Mode::Async, Area::SessionPage, privacy::refused_during_removal(&api_save_recording_extras), "meeting_id", "extras"));
  // The folder is optional in the function, so the page may leave this argument out to ask for the
  // running recording.
  table.add(ipc::command("recording_journaled_extras", Mode::Async, Area::SessionPage, recording_journaled_extras, "folder_path"));
  table.add(ipc::command("api_edit_transcript_line", Mode::Async, Area::SessionPage, privacy::refused_during_removal(&api_edit_transcript_line), "meeting_id", "line_id",
                         "text", "speaker_id", "add_to_vocabulary"));
  table.add(ipc::command("api_get_transcript_edits", Mode::Async, Area::SessionPage, api_get_transcript_edits, "meeting_id"));
  table.add(ipc::command("api_mark_meeting_opened", Mode::Async, Area::SessionPage, api_mark_meeting_opened, "meeting_id"));
  table.add(ipc::command("api_get_timeline", Mode::Async, Area::SessionPage, api_get_timeline));
  // The last argument is spelled "withCounts" although the parameter is with_counts; the string is
  // what the pages must send.
  table.add(ipc::command("api_search_moments", Mode::Async, Area::SessionPage, api_search_moments, "query", "speaker", "tag", "from", "to",
                         "withCounts"));
  table.add(ipc::command("api_count_moments", Mode::Async, Area::SessionPage, api_count_moments, "query", "speaker", "tag", "from", "to"));
  table.add(ipc::command("api_list_voices", Mode::Async, Area::SessionPage, api_list_voices));
  table.add(ipc::command("api_get_session_voices", Mode::Async, Area::SessionPage, api_get_session_voices, "meeting_id"));
  table.add(ipc::command("api_name_voice", Mode::Async, Area::SessionPage, privacy::refused_during_removal(&api_name_voice), "speaker_id", "name"));
  table.add(ipc::command("api_send_outcome", Mode::Async, Area::SessionPage, api_send_outcome, "meeting_id", "webhook_id"));
  table.add(ipc::command("api_ask", Mode::Async, Area::SessionPage, api_ask, "meeting_id", "question", "language"));
  // The adapter is registered and not api_write_outcome itself, while the pages use the name
  // without "command".
  table.add(ipc::command("api_write_outcome", Mode::Async, Area::SessionPage, privacy::refused_during_removal(&api_write_outcome_command), "meeting_id",
                         "summary_language"));
  table.add(ipc::command("api_list_meeting_sends", Mode::Async, Area::SessionPage, api_list_meeting_sends, "meeting_id"));
}

}  // namespace app_lib::api::session_commands
