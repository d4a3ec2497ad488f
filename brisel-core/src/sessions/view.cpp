/*
 * Gathers what the session page shows about one meeting into a single SessionView and writes that
 * view as JSON. get_session runs a series of database reads in turn, and a failed read ends the
 * load with a message and no partial view. Corrections are applied to the transcript before
 * speakers are looked up, since a correction can change who spoke, and the final lines are built
 * once the lookups are full. The helpers above it fill in the outcome, the send target and the
 * audio file, where finding nothing leaves the fields unset and is no error.
 */
#include "sessions/view.h"

#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "audio_files/audio_files.h"
#include "database/models/json_writer.h"
#include "database/models/row_fields.h"
#include "database/repositories/meeting.h"
#include "database/repositories/speaker.h"
#include "database/repositories/summary.h"
#include "database/repositories/transcript_edit.h"
#include "sessions/outcome.h"
#include "text/path_text.h"
#include "text/unicode.h"
#include "timeline/timeline.h"

namespace brisel_core::sessions::view {
namespace {

namespace fs = std::filesystem;
namespace json = database::models::json;
namespace repos = database::repositories;
using database::DbResult;
using database::Row;

// Needs a write_json on the element type that appends to its argument. An empty vector gives "[]".
template <typename T>
std::string list_json(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    items[i].write_json(out);
  }
  out.push_back(']');
  return out;
}

// The caller's text must bring its own ": ", as nothing is put between it and the error.
std::string failed(std::string_view what, const database::DbError& error) { return std::string(what) + error.display(); }

// What the view needs of a destination; its signing secret stays where it is.
struct Destination {
  std::string id;
  std::string url;
  std::optional<std::string> name;
  bool enabled = false;
  std::optional<std::string> auto_tag;

  // Only a null name falls back to the address; an empty stored name is shown as it is.
  std::string shown_name() const { return name ? *name : url; }
};

// Every destination, newest first.
DbResult<std::vector<Destination>> destinations(database::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The order matters to choose_destinations, which reads this list from both ends.
  return (*conn)->fetch_all<Destination>(
      "SELECT id, url, name, enabled, auto_tag FROM webhooks ORDER BY created_at DESC", {}, [](const Row& row) -> DbResult<Destination> {
        Destination d;
        database::models::RowFields f(row);
        f.read(d.id, &Row::text, "id")
            .read(d.url, &Row::text, "url")
            .read(d.name, &Row::optional_text, "name")
            .read(d.enabled, &Row::boolean, "enabled")
            .read(d.auto_tag, &Row::optional_text, "auto_tag");
        return f.finish(std::move(d));
      });
}

// The destination whose send rule is the meeting's tag, and where a send goes: that one, else
// the enabled destination created first (the last of the newest-first list).
void choose_destinations(const std::vector<Destination>& list, const std::optional<std::string>& tag, SessionView& view) {
  // Both pointers refer into the list, so the view takes copies of the texts and never the
  // pointers.
  const Destination* rule = nullptr;
  if (tag) {
    for (const auto& d : list) {
      // A disabled destination never matches, even when its tag does. When several match, the
      // newest wins because the list starts with it. Only ASCII case is ignored: "Sales" matches
      // "sales", but "Økonomi" does not match "økonomi".
      if (d.enabled && d.auto_tag && text::equals_ignoring_ascii_case(*d.auto_tag, *tag)) {
        rule = &d;
        break;
      }
    }
  }
  const Destination* target = rule;
  if (!target) {
    // Walking backwards meets the oldest first: if the oldest of three is disabled, the middle one
    // is taken when enabled. With none enabled there is no target.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->enabled) {
        target = &*it;
        break;
      }
    }
  }
  // Set only for a tag match, so a fallback target leaves it empty and the two cases can be told
  // apart.
  if (rule) view.rule_destination = rule->shown_name();
  if (target) view.send_target = SessionTarget{target->id, target->shown_name()};
}

// The items of the stored outcome: a leading time stamp becomes the item's time; an action's
// owner clause becomes its owner.
void fill_outcome(const outcome::OutcomeContent& content, SessionOutcome& out) {
  out.summary = content.summary;
  for (const auto& decision : content.decisions) {
    // A stamp at the end, as in "Ship it (12:30)", is taken off too. Any owner clause stays in a
    // decision's text.
    auto stamped = outcome::split_timestamp(decision);
    out.decisions.push_back(OutcomeItem{stamped.seconds, std::move(stamped.text), std::nullopt});
  }
  for (const auto& action : content.actions) {
    // The stamp must go first: in "Call Bo, owner: Anna (12:30)" the owner would otherwise read
    // "Anna (12:30". For example, "[01:05] Send the plan - Owner: Anna, due: Friday" gives 65
    // seconds, the text "Send the plan, due Friday" and the owner "Anna".
    const auto stamped = outcome::split_timestamp(action);
    auto owned = outcome::split_owner(stamped.text);
    out.actions.push_back(OutcomeItem{stamped.seconds, std::move(owned.text), std::move(owned.owner)});
  }
}

// The meeting's audio file and its size; nothing when the folder is unset, unusable or holds none.
void find_audio(const std::optional<std::string>& folder, SessionView& view) {
  if (!folder) return;
  const auto path = text::path_from_text(*folder);
  if (!path) return;
  const auto audio = audio_files::find_audio_file(*path);
  if (!audio) return;
  // The cleaned text is for display and JSON; the size below is read through the untouched path,
  // which still names the real file.
  view.audio_path = text::replace_invalid_utf8(audio->string());
  std::error_code ec;
  // The error-code form does not throw, so a file that vanishes or cannot be read keeps its path
  // and merely lacks a size.
  const auto bytes = fs::file_size(*audio, ec);
  if (!ec) view.audio_bytes = bytes;
}

}  // namespace

void OutcomeItem::write_json(std::string& out) const { json::ObjectWriter(out).real("t", t).text("text", text).text("owner", owner).close(); }

void SessionOutcome::write_json(std::string& out) const {
  json::ObjectWriter(out)
      .text("status", status)
      .text("summary", summary)
      .raw("decisions", list_json(decisions))
      .raw("actions", list_json(actions))
      .text("error", error)
      .close();
}

void SessionSpeaker::write_json(std::string& out) const { json::ObjectWriter(out).text("id", id).text("name", name).close(); }

void SessionView::write_json(std::string& out) const {
  // Languages are plain strings without a write_json, so list_json cannot serve here.
  std::string languages_json = "[";
  for (std::size_t i = 0; i < languages.size(); ++i) {
    if (i) languages_json.push_back(',');
    json::write_string(languages_json, languages[i]);
  }
  languages_json.push_back(']');
  // Each piece handed to raw below must already be one complete JSON value, hence "null" as the
  // start for the two optional objects.
  std::string outcome_json, extras_json, target_json = "null", calendar_json = "null";
  outcome.write_json(outcome_json);
  extras.write_json(extras_json);
  // write_json appends, so without the clear the result would be "null{...}".
  if (send_target) target_json.clear(), send_target->write_json(target_json);
  if (calendar_event) calendar_json.clear(), calendar_event->write_json(calendar_json);
  json::ObjectWriter(out)
      .text("id", id)
      .text("title", title)
      .text("startedAt", database::to_db_text(started_at))
      .real("duration", duration)
      .raw("languages", languages_json)
      .text("tag", tag)
      .text("ruleDestination", rule_destination)
      .raw("sendTarget", target_json)
      .raw("outcome", outcome_json)
      .raw("extras", extras_json)
      .raw("calendarEvent", calendar_json)
      .raw("lines", list_json(lines))
      .raw("speakers", list_json(speakers))
      .text("audioPath", audio_path)
      .raw("audioBytes", audio_bytes ? std::to_string(*audio_bytes) : std::string("null"))
      .text("folderPath", folder_path)
      .boolean("diarizationRunning", diarization_running)
      .text("diarizationStatus", diarization_status)
      .close();
}

std::string SessionView::to_json() const { return json::to_json(*this); }

std::expected<SessionView, std::string> get_session(database::Pool& pool, std::string_view meeting_id) {
  SessionView view;

  // Read first so that an unknown meeting stops here; the tag, folder and diarization state are
  // used further down.
  auto meeting = repos::meeting::MeetingsRepository::get_meeting_metadata(pool, meeting_id);
  if (!meeting) return std::unexpected(failed("Failed to load the session: ", meeting.error()));
  if (!*meeting) return std::unexpected("Session not found");

  auto header = timeline::load_timeline_for(pool, meeting_id);
  if (!header) return std::unexpected(failed("Failed to load the session: ", header.error()));
  // A meeting without a timeline entry is reported just like a missing one.
  if (header->empty()) return std::unexpected("Session not found");
  auto& entry = header->front();
  view.id = std::move(entry.id);
  view.title = std::move(entry.title);
  view.started_at = entry.started_at;
  view.duration = entry.duration;
  view.languages = std::move(entry.languages);
  view.tag = std::move(entry.tag);

  // The outcome is parsed from the job record just read, so its state and its text agree.
  auto record = repos::summary::SummaryProcessesRepository::get_summary_data(pool, meeting_id);
  if (!record) return std::unexpected(failed("Failed to load the outcome: ", record.error()));
  // Without a record the outcome keeps its defaults, and the load goes on.
  if (*record) {
    view.outcome.status = text::to_lower((*record)->status);
    view.outcome.error = (*record)->error;
    if ((*record)->result) {
      // A result that yields no content leaves the summary and lists empty, while the status and
      // error set above remain.
      if (const auto content = outcome::outcome_from_result(*(*record)->result)) fill_outcome(*content, view.outcome);
    }
  }

  auto lines = repos::meeting::MeetingsRepository::get_all_meeting_transcripts(pool, meeting_id);
  if (!lines) return std::unexpected(failed("Failed to load transcript: ", lines.error()));
  repos::transcript_confidence::SessionLookups lookups;
  lookups.end_times.reserve(lines->size());
  lookups.recognised_texts.reserve(lines->size());
  // Filled from the lines as stored, before corrections, so that the recognised text stays
  // available beside the corrected one.
  for (const auto& line : *lines) {
    lookups.end_times.emplace(line.id, line.audio_end_time);
    lookups.recognised_texts.emplace(line.id, line.transcript);
  }

  auto confidence = repos::transcript_confidence::for_meeting(pool, meeting_id);
  if (!confidence) return std::unexpected(failed("Failed to load transcript confidence: ", confidence.error()));
  lookups.confidence = std::move(*confidence);

  auto edits = repos::transcript_edit::TranscriptEditsRepository::list_for_meeting(pool, meeting_id);
  if (!edits) return std::unexpected(failed("Failed to load transcript corrections: ", edits.error()));
  const auto resolved = repos::transcript_edit::apply_edits(*lines, *edits);

  std::vector<std::string> speaker_ids;
  std::unordered_set<std::string> seen;
  for (const auto& line : resolved) {
    // insert reports true only for a new id, so lines by Anna, Bo and Anna again give the ids of
    // Anna, then Bo. Lines without a speaker add nothing.
    if (line.speaker_id && seen.insert(*line.speaker_id).second) speaker_ids.push_back(*line.speaker_id);
  }
  auto speakers = repos::speaker::SpeakersRepository::get_speakers_by_ids(pool, speaker_ids);
  if (!speakers) return std::unexpected(failed("Failed to load speakers: ", speakers.error()));
  for (auto& s : *speakers) lookups.speaker_names.emplace(std::move(s.id), std::move(s.display_name));
  // Goes through the ids rather than the returned rows to keep the order of first appearance. An
  // id with no speaker row is left out of the list.
  for (const auto& id : speaker_ids) {
    if (const auto found = lookups.speaker_names.find(id); found != lookups.speaker_names.end()) view.speakers.push_back({id, found->second});
  }
  // Must follow the steps above, as it draws on the end times, recognised texts, confidence and
  // names together.
  view.lines = repos::transcript_confidence::session_lines(resolved, lookups);

  auto list = destinations(pool);
  if (!list) return std::unexpected(failed("Failed to load destinations: ", list.error()));
  choose_destinations(*list, (*meeting)->tag, view);

  find_audio((*meeting)->folder_path, view);

  auto extras = repos::recording_extras::RecordingExtrasRepository::load(pool, meeting_id);
  if (!extras) return std::unexpected(failed("Failed to load notes and markers: ", extras.error()));
  view.extras = std::move(*extras);

  auto calendar = CalendarEventLink::load(pool, meeting_id);
  if (!calendar) return std::unexpected(failed("Failed to load the calendar event: ", calendar.error()));
  view.calendar_event = std::move(*calendar);

  view.folder_path = (*meeting)->folder_path;
  // An exact comparison: unlike the outcome's status, this one is not lower-cased, so "Running"
  // would count as not running.
  view.diarization_running = (*meeting)->diarization_status == "running";
  view.diarization_status = (*meeting)->diarization_status;
  return view;
}

}  // namespace brisel_core::sessions::view
