/*
 * Keeps what the user adds to a recording (notes, markers, gaps, consent) in one in-memory journal
 * per application, and mirrors it to a journal file in the recording's folder as soon as that
 * folder is known. Changes enter through `record`; a save takes the journal out merged with its
 * own extras, and `put_back` returns what was taken if it has to be kept. The file is the fallback
 * when the live journal is empty or belongs to another meeting. The calendar event shares the same
 * state but is never written to the file. One mutex guards all of it, also across the file reads
 * and writes.
 */
#include "audio/recording/recording_extras.h"

#include <mutex>

#include "audio/recording/recording_commands.h"
#include "log/log.h"

namespace app_lib::audio::recording_extras {

namespace {

constexpr auto kTarget = "app_lib::audio::recording_extras";
using brisel_core::recording::journal::ExtrasJournal;
using brisel_core::recording::journal::kJournalFile;

// The manager slot's lock comes before this state's mutex, so code holding the mutex must not go
// on to take the manager's.
Live& live_of(shell::AppHandle& app) { return recording_commands::recording_area(app).extras; }

// The error code overload keeps a failed removal from throwing; the result is ignored, and a
// missing file is no error to begin with.
void remove_journal_file(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove(folder / kJournalFile, ec);
}

// False tells `record` that there is nothing to write. The last branch takes whatever kind the
// others leave, so a new alternative of `Change` needs its own branch before it.
bool apply(ExtrasJournal& journal, const Change& change) {
  return std::visit(
      [&](const auto& c) {
        using Kind = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<Kind, NoteChange>) {
          return journal.add_note(c.text, c.t);
        } else if constexpr (std::is_same_v<Kind, MarkerChange>) {
          return journal.add_marker(c.t);
        } else if constexpr (std::is_same_v<Kind, GapChange>) {
          return journal.add_gap(c.t, c.duration, c.reason);
        } else {
          return journal.set_consent(c.record);
        }
      },
      change);
}

void write_logged(const ExtrasJournal& journal, const std::filesystem::path& folder) {
  if (auto written = journal.write_to(folder); !written) {
    brisel_core::log::warn(kTarget, "Could not journal markers and notes to {}: {}", folder.string(), written.error());
  }
}

// Whether two paths name one folder (a moved or linked spelling included).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Resolving links needs the file system; if either path fails, both are compared by spelling
  // alone, where "/a/x/../b" still equals "/a/b".
  std::error_code ec_a, ec_b;
  const auto real_a = std::filesystem::weakly_canonical(a, ec_a);
  const auto real_b = std::filesystem::weakly_canonical(b, ec_b);
  return ec_a || ec_b ? a.lexically_normal() == b.lexically_normal() : real_a == real_b;
}

// The live journal belongs to the meeting of `meeting_folder` unless both folders are known and differ.
bool live_is_of(const Live::State& state, const std::optional<std::filesystem::path>& meeting_folder) {
  return !state.folder || !meeting_folder || same_folder(*state.folder, *meeting_folder);
}

// The folder's journal file; a file that cannot be read counts as none (logged).
ExtrasJournal file_journal(const std::filesystem::path& folder) {
  auto read = ExtrasJournal::read_from(folder);
  if (!read) {
    brisel_core::log::warn(kTarget, "Could not read the journal of notes and markers in {}: {}", folder.string(), read.error());
    return {};
  }
  // A successful read can still hold no journal; that too becomes an empty one, so callers need
  // only test `empty()`.
  return *read ? std::move(**read) : ExtrasJournal{};
}

}  // namespace

void record(shell::AppHandle& app, const std::optional<std::filesystem::path>& folder, const Change& change) {
  Live& held = live_of(app);
  std::lock_guard lock(held.mutex);
  Live::State& state = held.state;
  // A call without a folder keeps the one already known. Until one is known, changes stay in
  // memory; the first accepted change after that writes the whole journal, earlier entries
  // included.
  if (folder) state.folder = folder;
  if (!apply(state.journal, change) || !state.folder) return;
  write_logged(state.journal, *state.folder);
}

void flush(shell::AppHandle& app, const std::optional<std::filesystem::path>& folder) {
  {
    Live& held = live_of(app);
    std::lock_guard lock(held.mutex);
    if (folder) held.state.folder = folder;
  }
  Live& held = live_of(app);
  std::lock_guard lock(held.mutex);
  const Live::State& state = held.state;
  if (state.folder && !state.journal.empty()) (void)state.journal.write_to(*state.folder);
}

JournalExtras take_merged(shell::AppHandle& app, JournalExtras extras, const std::optional<std::filesystem::path>& meeting_folder) {
  return take_for_save(app, std::move(extras), meeting_folder).merged;
}

Taken take_for_save(shell::AppHandle& app, JournalExtras extras, const std::optional<std::filesystem::path>& meeting_folder) {
  Live& held = live_of(app);
  std::lock_guard lock(held.mutex);
  Live::State& state = held.state;
  Taken taken;
  taken.live = live_is_of(state, meeting_folder);
  if (taken.live) {
    taken.journal = std::move(state.journal);
    taken.folder = state.folder ? state.folder : meeting_folder;
    // Journal and folder are cleared one by one because the calendar event in the same state must
    // survive; `take_calendar_event` takes it separately.
    state.journal = {};
    state.folder.reset();
  } else {
    taken.folder = meeting_folder;
  }
  // What a run that ended before its save left in the folder (the live journal is empty then, or
  // another meeting's).
  if (taken.journal.empty() && taken.folder) taken.journal = file_journal(*taken.folder);
  // The journal stays in `taken` beside the merged result, since `put_back` needs it to restore
  // the file removed below.
  taken.merged = taken.journal.merge_into(std::move(extras));
  if (taken.folder) remove_journal_file(*taken.folder);
  return taken;
}

void put_back(shell::AppHandle& app, const Taken& taken) {
  Live& held = live_of(app);
  std::lock_guard lock(held.mutex);
  // The live state belonged to another meeting at the take, so only the file is restored.
  if (!taken.live) {
    if (taken.folder && !taken.journal.empty()) write_logged(taken.journal, *taken.folder);
    return;
  }
  Live::State& state = held.state;
  if (!state.folder) state.folder = taken.folder;
  // Changes may have been recorded since the take, so the taken journal is combined with the
  // current one instead of replacing it.
  state.journal.absorb(taken.journal);
  if (state.folder && !state.journal.empty()) write_logged(state.journal, *state.folder);
}

// Works on a copy and leaves both the live journal and the file in place, unlike `take_for_save`.
std::optional<JournalExtras> journaled(shell::AppHandle& app, const std::optional<std::filesystem::path>& folder) {
  Live& held = live_of(app);
  std::lock_guard lock(held.mutex);
  const Live::State& state = held.state;
  ExtrasJournal found;
  if (live_is_of(state, folder)) found = state.journal;
  if (found.empty() && folder) found = file_journal(*folder);
  if (found.empty()) return std::nullopt;
  return found.merge_into({});
}

void set_calendar_event(shell::AppHandle& app, std::optional<CalendarEventLink> link) {
  Live& held = live_of(app);
  std::lock_guard lock(held.mutex);
  held.state.calendar_event = std::move(link);
}

std::optional<CalendarEventLink> take_calendar_event(shell::AppHandle& app) {
  Live& held = live_of(app);
  std::lock_guard lock(held.mutex);
  // Moving from the optional alone would leave it engaged; the exchange empties it, so a second
  // take gets nothing.
  return std::exchange(held.state.calendar_event, std::nullopt);
}

bool drop_calendar_event_if(shell::AppHandle& app, const std::function<bool(const CalendarEventLink&)>& drop) {
  Live& held = live_of(app);
  std::lock_guard lock(held.mutex);
  auto& carried = held.state.calendar_event;
  // The test runs under the mutex, so the link it judged is the one cleared. `drop` must not call
  // back into these functions, which lock the same mutex.
  if (!carried || !drop(*carried)) return false;
  carried.reset();
  return true;
}

// Forgets journal, folder and calendar event but leaves a journal file on disk, where
// `file_journal` can still find it; `discard` deletes it too.
void reset(shell::AppHandle& app) {
  Live& held = live_of(app);
  std::lock_guard lock(held.mutex);
  held.state = {};
}

void discard(shell::AppHandle& app) {
  Live& held = live_of(app);
  std::lock_guard lock(held.mutex);
  // Must come before the state is cleared, which forgets the folder.
  if (held.state.folder) remove_journal_file(*held.state.folder);
  held.state = {};
}

Snapshot snapshot(shell::AppHandle& app) {
  Live& held = live_of(app);
  std::lock_guard lock(held.mutex);
  return {held.state.journal, held.state.folder};
}

}  // namespace app_lib::audio::recording_extras
