// The notes and markers of the running recording, and the calendar event linked to it: one
// process-wide live journal, written to the meeting folder after every accepted change and merged
// into the meeting's stored extras when the meeting is saved.
//
// Lock order: the recording manager's lock before this journal's.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "recording/journal.h"

namespace app_lib::audio::recording_extras {

using brisel_core::recording::journal::MarkersAndNotes;
using brisel_core::recording::journal::TypedNote;

struct NoteChange {
  double t = 0.0;
  std::string text;
};
struct MarkerChange {
  double t = 0.0;
};
using Change = std::variant<NoteChange, MarkerChange>;

// The calendar event link, kept in its JSON form: this journal only stores it and hands it back.
using CalendarEventLink = nlohmann::json;

// Stores `folder` when given (none keeps the stored one), applies the change, and writes the
// journal file when the change was accepted and a folder is known. A failed write is logged
// ("Could not journal markers and notes to {}: {}") and the change stays in memory.
void record(const std::optional<std::filesystem::path>& folder, const Change& change);

// Stores `folder` when given, then writes the journal there when it holds anything; a failed
// write is ignored.
void flush(const std::optional<std::filesystem::path>& folder);

// The union of `extras` and the journal (sorted, de-duplicated); removes the journal file, empties
// the journal and forgets the folder. The calendar event stays.
MarkersAndNotes take_merged(MarkersAndNotes extras);

// What a save took: the merged lists, and what the journal held with its folder, so that a save
// that fails can give the journal's part back.
struct Taken {
  MarkersAndNotes merged;
  brisel_core::recording::journal::ExtrasJournal journal;
  std::optional<std::filesystem::path> folder;
};
// As take_merged, keeping what the journal held.
Taken take_for_save(MarkersAndNotes extras);
// Gives a failed save's journal entries back: entries recorded since stay, the folder comes back
// when none was set since, and the journal file is written again.
void put_back(const Taken& taken);

void set_calendar_event(std::optional<CalendarEventLink> link);
std::optional<CalendarEventLink> take_calendar_event();

// Empties the journal, forgets the folder and drops the calendar event.
void reset();
// Removes the journal file from the stored folder, then resets.
void discard();

// A copy of the journal and the stored folder (for the checks of callers and tests).
struct Snapshot {
  brisel_core::recording::journal::ExtrasJournal journal;
  std::optional<std::filesystem::path> folder;
};
Snapshot snapshot();

}  // namespace app_lib::audio::recording_extras
