// The extras a recording collects around its audio and transcript: the consent record, markers,
// gaps and typed notes; their JSON forms in both directions (the pages read them and send them
// back); loading one meeting's bundle; and the one-line consent tally. The link of a meeting to
// its calendar event is in calendar_event_link.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"

namespace brisel_core::database::repositories::recording_extras {

// Reading JSON (`from_json`, `parse`) is strict: required keys must be there, a key may appear
// once, unknown keys are ignored, a record may be an array of its values in field order, and one
// bad element fails the whole list. The errors are the texts the pages show ("missing field
// `wording`", "invalid type: null, expected a sequence", ...). `parse` also refuses a key given
// twice and anything after the value. Writing gives compact JSON, every key present, in field order.

// A marked moment, seconds from the start of the recording.
struct Marker {
  double t = 0;
};

// A stretch the recording did not capture.
struct Gap {
  double t = 0;         // where it begins, seconds
  double duration = 0;  // seconds
  std::string reason;   // shown with the gap
};

// A note typed during the recording; a negative `t` sorts after all others.
struct TypedNote {
  double t = 0;
  std::string text;

  static std::expected<TypedNote, std::string> from_json(const nlohmann::json& value);
  // {"t":12.0,"text":"..."}; also the form of the notes in a recording's extras journal.
  void write_json(std::string& out) const;
};

struct ConsentParticipant {
  std::string name;
  bool agreed = false;
};

// A `meeting_consent` row as stored; `participants` is the JSON array text.
struct ConsentRow {
  std::string announced_at;
  std::string region;
  std::string language;
  std::string wording;
  bool strict = false;
  std::string participants;

  static DbResult<ConsentRow> from_row(const Row& row);
};

// Who announced the recording, when, in which words, and who agreed.
struct ConsentRecord {
  std::string announced_at;  // as stored, never parsed as a time
  std::string region;
  std::string language;
  std::string wording;  // the announcement word for word
  bool strict = false;  // everyone had to agree
  std::vector<ConsentParticipant> participants;

  // The row's texts and flag; a `participants` text that does not read as a list of participants
  // gives an empty list, silently.
  static ConsentRecord from_row(const ConsentRow& row);
  static std::expected<ConsentRecord, std::string> from_json(const nlohmann::json& value);
  void write_json(std::string& out) const;

  // "Everyone agreed: Ann, Bo", or "Agreed: 1 of 3 (Ann) · Did not agree: Bo, Cy"; nothing when
  // nobody is listed.
  std::optional<std::string> tally() const;
};

// One meeting's extras.
struct RecordingExtras {
  std::optional<ConsentRecord> consent;
  std::vector<Marker> markers;
  std::vector<Gap> gaps;
  std::vector<TypedNote> notes;

  static std::expected<RecordingExtras, std::string> from_json(const nlohmann::json& value);
  static std::expected<RecordingExtras, std::string> parse(std::string_view text);
  // {"consent":null,"markers":[],"gaps":[],"notes":[]} for an empty bundle.
  void write_json(std::string& out) const;
  std::string to_json() const;
};

struct RecordingExtrasRepository {
  // The meeting's consent (if any), markers by time, gaps by time, and notes: those at 0 s or
  // later first, then the negative ones, each group by time and then by creation. A meeting id
  // that matches nothing loads an empty bundle; any failed statement fails the whole load.
  static DbResult<RecordingExtras> load(Pool& pool, std::string_view meeting_id);
  // Replaces all four kinds of the meeting's extras with `extras` in one transaction, every row
  // stamped with one time; what `extras` omits is deleted. Notes with a blank text are left out,
  // the others stored trimmed. On a failure nothing of the meeting's extras changes.
  static DbResult<void> save(Pool& pool, std::string_view meeting_id, const RecordingExtras& extras);
  // Stores a note typed after the meeting (time -1) with `text` as given; the meeting is not
  // looked up.
  static DbResult<TypedNote> add_session_note(Pool& pool, std::string_view meeting_id, std::string_view text);
};

// Conversions for IPC arguments and answers. Reading throws nlohmann's exception type carrying
// the reader's error text, which the argument reader shows.
void to_json(nlohmann::json& j, const RecordingExtras& value);
void from_json(const nlohmann::json& j, RecordingExtras& value);
void to_json(nlohmann::json& j, const TypedNote& value);
void from_json(const nlohmann::json& j, TypedNote& value);

}  // namespace brisel_core::database::repositories::recording_extras
