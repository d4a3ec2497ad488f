/*
 * Answers the pages' commands on a recording that already runs, working through the manager slot
 * and its lock. Most handlers lock the slot, copy out a value or a shared handle, and let the lock
 * go before slower work such as building JSON or releasing the hold. An empty slot is an ordinary
 * case: queries answer null or default values, while changes answer an error or do nothing. Notes,
 * markers and consent pass through journal_folder into recording_extras, which keeps them in
 * memory while a consent hold leaves no folder to write to; releasing the hold then writes them
 * out. register_commands binds the handlers to their command names.
 */
#include "audio/recording/recording_live.h"

#include <nlohmann/json.hpp>

#include "audio/recording/mic_fallback.h"
#include "audio/recording/persistence_gate.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_extras.h"
#include "audio/recording/recording_manager.h"
#include "database/repositories/recording_extras.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "recording_session/stop_hand_over.h"
#include "text/path_text.h"
#include "text/unicode.h"
#include "tray/desktop.h"

namespace app_lib::audio {
namespace {

namespace rc = recording_commands;
using rc::kTarget;

// An absent value becomes JSON null, so its key stays in the answer instead of dropping out.
nlohmann::json optional_number(const std::optional<double>& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); }
// A device's name as the server gave it, made readable text.
nlohmann::json readable_text(const std::optional<std::string>& value) {
  // The JSON library throws when it serialises a string that is not valid UTF-8, so bad bytes are
  // replaced before the name enters the answer.
  return value ? nlohmann::json(brisel_core::text::replace_invalid_utf8(*value)) : nlohmann::json(nullptr);
}

// The default status: what the pages see with no recording or no hold.
nlohmann::json default_hold_status() { return nlohmann::json{{"held", false}, {"state", "released"}, {"bufferedSeconds", 0.0}, {"capSeconds", 600.0}}; }

// Pause and resume share their steps; they differ in the state's call and the event.
std::expected<void, std::string> change_pause(shell::AppHandle& app, bool pause) {
  auto& slot = rc::recording_area(app).manager;
  brisel_core::log::info(kTarget, "{}", pause ? "Pausing recording..." : "Resuming recording...");
  // The flag is read before the lock is taken, so a stop may empty the slot in between; the check
  // of the manager under the lock covers that case with its own error.
  if (!rc::running_flags(app).recording.load()) return std::unexpected(std::string("No recording is currently active"));
  std::lock_guard lock(slot.mutex);
  if (!slot.manager) return std::unexpected(std::string("No recording manager found"));
  auto& state = *slot.manager->recording_state();
  // A refused change returns here, before the event and the tray update, so the pages never hear
  // of a pause that did not happen.
  if (auto changed = pause ? state.pause_recording() : state.resume_recording(); !changed) return std::unexpected(changed.error());
  try {
    app.emit(pause ? "recording-paused" : "recording-resumed", nlohmann::json{{"message", pause ? "Recording paused" : "Recording resumed"}});
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The slot's lock is held until the function returns, so the event and this update are done
  // before another command here can act on the manager.
  tray::desktop::update_tray_menu(app);
  brisel_core::log::info(kTarget, "{}", pause ? "Recording paused successfully" : "Recording resumed successfully");
  return {};
}

// The hold and the saver of the running recording, copied out under the manager's lock.
struct HoldParts {
  std::optional<persistence_gate::HoldHandle> hold;
  // Shared ownership keeps the saver alive for the caller after the lock is gone, even when a stop
  // takes the manager out meanwhile.
  std::shared_ptr<recording_saver::RecordingSaver> saver;
};
// Absence has two levels: no value at all means no recording runs, while a value with an empty
// `hold` means a recording without a consent hold. The release answers an error for the first and
// 0.0 for the second.
std::optional<HoldParts> running_hold_parts(shell::AppHandle& app) {
  auto& slot = rc::recording_area(app).manager;
  std::lock_guard lock(slot.mutex);
  if (!slot.manager) return std::nullopt;
  const auto& saver = slot.manager->shared_saver();
  return HoldParts{saver->hold(), saver};
}

// No value can mean no recording or a recording whose folder is not known; a caller that must tell
// them apart uses journal_folder.
std::optional<std::filesystem::path> running_meeting_folder(shell::AppHandle& app) {
  auto& slot = rc::recording_area(app).manager;
  std::lock_guard lock(slot.mutex);
  if (!slot.manager) return std::nullopt;
  return slot.manager->saver().meeting_folder();
}

}  // namespace

namespace recording_commands {

std::expected<void, std::string> pause_recording(shell::AppHandle& app) { return change_pause(app, true); }
std::expected<void, std::string> resume_recording(shell::AppHandle& app) { return change_pause(app, false); }

bool is_recording_paused(shell::AppHandle& app) {
  auto& slot = rc::recording_area(app).manager;
  std::lock_guard lock(slot.mutex);
  return slot.manager && slot.manager->recording_state()->is_paused();
}

}  // namespace recording_commands

namespace recording_live {

nlohmann::json get_recording_state(shell::AppHandle& app) {
  auto& slot = rc::recording_area(app).manager;
  // This comes from the application's flag, not from the manager, and is reported as it stands
  // even when the slot is empty.
  const bool is_recording = rc::running_flags(app).recording.load();
  std::lock_guard lock(slot.mutex);
  if (!slot.manager) {
    // Added: a stop under way (the manager is out of its slot from the stop's start), with the
    // length it found, so that a page loaded meanwhile shows the stop and not a recording.
    const bool stopping = rc::running_flags(app).stopping.load();
    // The length is asked for only during a stop. If the stop found 95.5 seconds, the answer has
    // "active_duration" 95.5 and "recording_duration" null; with no stop under way both are null.
    const auto seconds = stopping ? recording_session::stop_hand_over::seconds_of_stop_under_way(app) : std::nullopt;
    auto answer = nlohmann::json{{"is_recording", is_recording},  {"is_paused", false},           {"is_active", false},
                                 {"recording_duration", nullptr}, {"active_duration", optional_number(seconds)},
                                 {"total_pause_duration", 0.0},   {"current_pause_duration", nullptr}};
    // The key is left out when nothing is stopping, so a reader has to allow for its absence.
    if (stopping) answer["is_stopping"] = true;
    return answer;
  }
  const auto& state = *slot.manager->recording_state();
  const bool paused = state.is_paused();
  const bool recording = state.is_recording();
  // "is_recording" is the application's flag and "is_active" comes from the manager's state: a
  // paused recording answers true for the first and false for the second.
  return nlohmann::json{{"is_recording", is_recording},
                        {"is_paused", paused},
                        {"is_active", recording && !paused},
                        {"recording_duration", optional_number(state.get_recording_duration())},
                        {"active_duration", optional_number(state.get_active_recording_duration())},
                        {"total_pause_duration", state.get_total_pause_duration()},
                        {"current_pause_duration", optional_number(state.get_current_pause_duration())},
                        {"microphone_gone", readable_text(rc::microphone_gone(app, slot.manager->recording_state()))}};
}

std::optional<std::string> get_recording_meeting_name(shell::AppHandle& app) {
  auto& slot = rc::recording_area(app).manager;
  std::lock_guard lock(slot.mutex);
  if (!slot.manager) return std::nullopt;
  auto name = slot.manager->saver().meeting_name();
  // `name` is a copy, so the repair leaves the saver's own meeting name as it was.
  if (name) *name = brisel_core::text::replace_invalid_utf8(*name);
  return name;
}

std::optional<std::string> get_meeting_folder_path(shell::AppHandle& app) {
  auto folder = running_meeting_folder(app);
  if (!folder) return std::nullopt;
  // The page sends it back: its exact text, or none (the follower gives such a folder a name that
  // can be stored at its next look).
  auto text = brisel_core::text::path_to_text(*folder);
  if (!text) return std::nullopt;
  return std::move(*text);
}

nlohmann::json get_transcript_history(shell::AppHandle& app) {
  auto& slot = rc::recording_area(app).manager;
  std::vector<recording_saver::LiveTranscriptSegment> lines;
  {
    // Only the copy is made under the lock; writing and parsing a long transcript afterwards does
    // not keep other commands waiting for the slot.
    std::lock_guard lock(slot.mutex);
    if (slot.manager) lines = slot.manager->saver().get_transcript_segments();
  }
  // The saver's own writer gives each confidence in the shortest form of its 32-bit value.
  return nlohmann::json::parse(recording_saver::transcript_history_json(lines));
}

// Only the flag is set here; the hold of a recording that already runs is not touched.
void recording_arm_persistence_hold(shell::AppHandle& app, bool armed) { rc::recording_area(app).hold_armed.store(armed); }

nlohmann::json recording_persistence_state(shell::AppHandle& app) {
  auto parts = running_hold_parts(app);
  if (!parts || !parts->hold) return default_hold_status();
  return nlohmann::json::parse(parts->hold->status().to_json());
}

std::expected<double, std::string> recording_release_persistence_hold(shell::AppHandle& app) {
  auto& slot = rc::recording_area(app).manager;
  auto parts = running_hold_parts(app);
  if (!parts) return std::unexpected(std::string("No recording in progress"));
  if (!parts->hold) return 0.0;
  // The saver releases under the gate's lock (made folder, held audio in order, then the
  // checkpoint writer), so audio that arrives meanwhile follows the held audio.
  auto released = parts->saver->release_hold();
  // A failure is logged and the steps below still run; the caller gets the error at the end.
  if (!released) brisel_core::log::error(kTarget, "Consent hold release: {}", released.error());
  {
    // The release ran without the slot's lock, so the manager may be gone by now and is looked up
    // again. This block must close before the flush, because running_meeting_folder takes the same
    // lock.
    std::lock_guard lock(slot.mutex);
    if (slot.manager) slot.manager->start_pending_transient_writers();
  }
  // The folder is asked for again because the release is what makes it. A note added at 12.5
  // seconds during the hold was recorded with no folder and so stayed in memory; this flush hands
  // the journal its folder and writes the note.
  recording_extras::flush(app, running_meeting_folder(app));
  return released;
}

void recording_discard_held(shell::AppHandle& app) {
  auto& slot = rc::recording_area(app).manager;
  auto parts = running_hold_parts(app);
  // Without a hold nothing is discarded, so a late or repeated call on an ordinary recording
  // leaves its notes and transcript alone.
  if (!parts || !parts->hold) return;
  parts->hold->discard();
  // Besides the notes and markers, this drops the consent record and the linked calendar event.
  recording_extras::discard(app);
  std::lock_guard lock(slot.mutex);
  if (slot.manager) slot.manager->discard_held_side_data();
}

// There are three outcomes: an error with no recording, an empty value while the hold is on or no
// folder is known, and otherwise the folder. Callers must treat the empty value as success, since
// the entry is then kept in memory.
std::expected<std::optional<std::filesystem::path>, std::string> journal_folder(shell::AppHandle& app) {
  auto& slot = rc::recording_area(app).manager;
  std::optional<std::filesystem::path> folder;
  std::optional<persistence_gate::HoldHandle> hold;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.manager) return std::unexpected(std::string("No recording in progress"));
    folder = slot.manager->saver().meeting_folder();
    hold = slot.manager->saver().hold();
  }
  // The hold's status is asked through the copied handle, after the slot's lock has been released.
  if (hold && hold->status().held) return std::optional<std::filesystem::path>();
  return folder;
}

std::expected<void, std::string> recording_add_note(shell::AppHandle& app, double t, std::string text) {
  auto folder = journal_folder(app);
  if (!folder) return std::unexpected(folder.error());
  // `*folder` is itself optional and may be empty. The journal answers nothing back, so success
  // here means the note was handed over, not that it is on disk.
  recording_extras::record(app, *folder, recording_extras::NoteChange{t, std::move(text)});
  return {};
}

std::expected<void, std::string> recording_add_marker(shell::AppHandle& app, double t) {
  auto folder = journal_folder(app);
  if (!folder) return std::unexpected(folder.error());
  recording_extras::record(app, *folder, recording_extras::MarkerChange{t});
  return {};
}

std::expected<void, std::string> recording_set_consent(shell::AppHandle& app, nlohmann::json consent) {
  using brisel_core::database::repositories::recording_extras::ConsentRecord;
  // The record is checked before the recording is looked for, so an unreadable one gets its own
  // error even when nothing is running.
  auto record = ConsentRecord::from_json(consent);
  if (!record) return std::unexpected("The consent record does not read: " + record.error());
  auto folder = journal_folder(app);
  if (!folder) return std::unexpected(folder.error());
  std::string text;
  // The journal gets the text written from the parsed record, not the page's JSON as it came,
  // which meets ConsentChange's demand for a record its caller has checked.
  record->write_json(text);
  recording_extras::record(app, *folder, recording_extras::ConsentChange{std::move(text)});
  return {};
}

namespace {
// Unlike readable_text this repairs nothing: the meeting name was repaired by its getter, and a
// folder path must stay exact to be usable when the page sends it back.
nlohmann::json optional_text(const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nlohmann::json(nullptr); }
nlohmann::json meeting_name_command(shell::AppHandle& app) { return optional_text(get_recording_meeting_name(app)); }
nlohmann::json meeting_folder_command(shell::AppHandle& app) { return optional_text(get_meeting_folder_path(app)); }
}  // namespace

// The names after a handler are its arguments' keys, in the order of its parameters after `app`:
// recording_add_note takes `t` and then `text`, so "t" comes before "text". A changed parameter
// list needs the same change here.
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("pause_recording", Mode::Async, Area::Recording, rc::pause_recording));
  table.add(ipc::command("resume_recording", Mode::Async, Area::Recording, rc::resume_recording));
  table.add(ipc::command("get_recording_state", Mode::Async, Area::Recording, get_recording_state));
  table.add(ipc::command("get_recording_meeting_name", Mode::Async, Area::Recording, meeting_name_command));
  table.add(ipc::command("get_meeting_folder_path", Mode::Async, Area::Recording, meeting_folder_command));
  table.add(ipc::command("get_transcript_history", Mode::Async, Area::Recording, get_transcript_history));
  table.add(ipc::command("recording_arm_persistence_hold", Mode::Async, Area::Recording, recording_arm_persistence_hold, "armed"));
  table.add(ipc::command("recording_persistence_state", Mode::Async, Area::Recording, recording_persistence_state));
  table.add(ipc::command("recording_release_persistence_hold", Mode::Async, Area::Recording, recording_release_persistence_hold));
  table.add(ipc::command("recording_discard_held", Mode::Async, Area::Recording, recording_discard_held));
  table.add(ipc::command("recording_add_note", Mode::Async, Area::Recording, recording_add_note, "t", "text"));
  table.add(ipc::command("recording_add_marker", Mode::Async, Area::Recording, recording_add_marker, "t"));
  table.add(ipc::command("recording_set_consent", Mode::Async, Area::Recording, recording_set_consent, "consent"));
}

}  // namespace recording_live
}  // namespace app_lib::audio
