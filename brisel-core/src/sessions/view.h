// The session page's read model of one meeting: its header (from the meeting's timeline entry),
// the written outcome with the state of its job record, the transcript with corrections, speakers
// and recognition confidence, the recording's notes, markers, gaps and consent, the linked
// calendar event, the destination a send would go to, and the audio file. Built from the database
// and the meeting folder on every call, never stored; the reads are separate statements, so a
// change made meanwhile may show in some parts and not yet in others.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "database/repositories/calendar_event_link.h"
#include "database/repositories/recording_extras.h"
#include "database/repositories/transcript_confidence.h"

namespace brisel_core::sessions::view {

using database::repositories::recording_extras::CalendarEventLink;
using database::repositories::recording_extras::RecordingExtras;
using database::repositories::transcript_confidence::SessionLine;

// One decision or action of the outcome.
struct OutcomeItem {
  std::optional<double> t;  // seconds, from a time stamp that led the item
  std::string text;
  std::optional<std::string> owner;  // never set for decisions

  // {"t","text","owner"}
  void write_json(std::string& out) const;
};

struct SessionOutcome {
  std::string status = "none";  // the job record's status in lower case, "none" without one
  std::string summary;
  std::vector<OutcomeItem> decisions;
  std::vector<OutcomeItem> actions;
  std::optional<std::string> error;  // the job record's error as stored

  // {"status","summary","decisions","actions","error"}
  void write_json(std::string& out) const;
};

// A speaker of the lines, or the destination a send goes to: {"id","name"}.
struct SessionSpeaker {
  std::string id;
  std::string name;

  void write_json(std::string& out) const;
};
using SessionTarget = SessionSpeaker;

struct SessionView {
  std::string id;
  std::string title;
  database::DateTimeUtc started_at{};
  std::optional<double> duration;
  std::vector<std::string> languages;
  std::optional<std::string> tag;
  std::optional<std::string> rule_destination;  // name (or URL) of the destination whose send rule is the tag
  std::optional<SessionTarget> send_target;
  SessionOutcome outcome;
  RecordingExtras extras;
  std::optional<CalendarEventLink> calendar_event;
  std::vector<SessionLine> lines;
  std::vector<SessionSpeaker> speakers;  // of the lines, those with a `speakers` row, in order of first appearance
  std::optional<std::string> audio_path;
  std::optional<std::uint64_t> audio_bytes;
  std::optional<std::string> folder_path;  // as stored
  bool diarization_running = false;
  // The speaker separation's state as stored ("pending", "running", "completed", "failed",
  // "unavailable"): a page opened after a failed separation says the speakers were not separated.
  std::string diarization_status;

  // {"id","title","startedAt","duration","languages","tag","ruleDestination","sendTarget",
  // "outcome","extras","calendarEvent","lines","speakers","audioPath","audioBytes","folderPath",
  // "diarizationRunning","diarizationStatus"}; every key present, absent values as null.
  void write_json(std::string& out) const;
  std::string to_json() const;
};

// The view of `meeting_id`. Fails with "Session not found", or with the text of the part that
// could not be read: "Failed to load the session: {}", "Failed to load the outcome: {}",
// "Failed to load transcript: {}", "Failed to load transcript confidence: {}", "Failed to load
// transcript corrections: {}", "Failed to load speakers: {}", "Failed to load destinations: {}",
// "Failed to load notes and markers: {}" or "Failed to load the calendar event: {}" ({} the
// database error). A missing folder or audio file is no failure: the audio fields are null.
std::expected<SessionView, std::string> get_session(database::Pool& pool, std::string_view meeting_id);

}  // namespace brisel_core::sessions::view
