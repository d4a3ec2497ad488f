// What the user adds to the running recording (notes, markers, gaps, the consent record) and the
// calendar event linked to it: one live journal per application (its recording's state holds it),
// written to the meeting folder after every accepted change and merged into the meeting's stored
// extras when the meeting is saved.
// Its file outlives the program: a meeting saved after a crash takes what its folder's journal
// holds.
//
// Lock order: the recording manager's lock before this journal's.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "recording/journal.h"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::audio::recording_extras {

using brisel_core::recording::journal::JournalExtras;
using brisel_core::recording::journal::TypedNote;

struct NoteChange {
  double t = 0.0;
  std::string text;
};
struct MarkerChange {
  double t = 0.0;
};
struct GapChange {
  double t = 0.0;
  double duration = 0.0;
  std::string reason;
};
// The consent record as compact JSON, checked by the caller.
struct ConsentChange {
  std::string record;
};
using Change = std::variant<NoteChange, MarkerChange, GapChange, ConsentChange>;

// The calendar event link, kept in its JSON form: this journal only stores it and hands it back.
using CalendarEventLink = nlohmann::json;

// The application's live journal, its folder and the carried calendar event, under one lock.
struct Live {
  struct State {
    brisel_core::recording::journal::ExtrasJournal journal;
    std::optional<std::filesystem::path> folder;
    std::optional<CalendarEventLink> calendar_event;
  };
  std::mutex mutex;
  State state;
};

// Stores `folder` when given (none keeps the stored one), applies the change, and writes the
// journal file when the change was accepted and a folder is known. A failed write is logged
// ("Could not journal markers and notes to {}: {}") and the change stays in memory.
void record(shell::AppHandle& app, const std::optional<std::filesystem::path>& folder, const Change& change);

// Stores `folder` when given, then writes the journal there when it holds anything; a failed
// write is ignored.
void flush(shell::AppHandle& app, const std::optional<std::filesystem::path>& folder);

// The union of `extras` and the journal of the meeting in `meeting_folder` (sorted,
// de-duplicated): the live journal when it is that meeting's (its folder is that one, or either is
// not known), else what the folder's journal file holds (a journal left by a run that ended before
// its save). Removes the journal file, and empties the live journal and forgets its folder when it
// was taken. The calendar event stays.
JournalExtras take_merged(shell::AppHandle& app, JournalExtras extras, const std::optional<std::filesystem::path>& meeting_folder = std::nullopt);

// What a save took: the merged lists, and what the journal held with its folder, so that a save
// that fails can give the journal's part back.
struct Taken {
  JournalExtras merged;
  brisel_core::recording::journal::ExtrasJournal journal;
  std::optional<std::filesystem::path> folder;
  bool live = true;  // taken from the live journal, not only from a folder's file
};
// As take_merged, keeping what the journal held.
Taken take_for_save(shell::AppHandle& app, JournalExtras extras, const std::optional<std::filesystem::path>& meeting_folder = std::nullopt);
// Gives a failed save's journal entries back: to the live journal when they came from it (entries
// recorded since stay, the folder comes back when none was set since), and the journal file is
// written again.
void put_back(shell::AppHandle& app, const Taken& taken);

// What the journal of the meeting in `folder` holds, as take_merged would take it but leaving
// everything in place: the live journal's entries when it is that meeting's (or no folder is
// given), else the folder's journal file. Nothing when there are none.
std::optional<JournalExtras> journaled(shell::AppHandle& app, const std::optional<std::filesystem::path>& folder);

void set_calendar_event(shell::AppHandle& app, std::optional<CalendarEventLink> link);
std::optional<CalendarEventLink> take_calendar_event(shell::AppHandle& app);
// Drops the carried calendar event when `drop` says so of it (a removal's: it names the person);
// whether it did.
bool drop_calendar_event_if(shell::AppHandle& app, const std::function<bool(const CalendarEventLink&)>& drop);

// Empties the journal, forgets the folder and drops the calendar event.
void reset(shell::AppHandle& app);
// Removes the journal file from the stored folder, then resets.
void discard(shell::AppHandle& app);

// A copy of the journal and the stored folder (for the checks of callers and tests).
struct Snapshot {
  brisel_core::recording::journal::ExtrasJournal journal;
  std::optional<std::filesystem::path> folder;
};
Snapshot snapshot(shell::AppHandle& app);

}  // namespace app_lib::audio::recording_extras
