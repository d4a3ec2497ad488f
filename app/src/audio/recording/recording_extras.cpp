#include "audio/recording/recording_extras.h"

#include <mutex>

#include "log/log.h"

namespace app_lib::audio::recording_extras {

namespace {

constexpr auto kTarget = "app_lib::audio::recording_extras";
using brisel_core::recording::journal::ExtrasJournal;
using brisel_core::recording::journal::kJournalFile;

struct Live {
  ExtrasJournal journal;
  std::optional<std::filesystem::path> folder;
  std::optional<CalendarEventLink> calendar_event;
};

std::mutex live_mutex;
Live& live() {
  static Live instance;
  return instance;
}

void remove_journal_file(const Live& state) {
  if (!state.folder) return;
  std::error_code ec;
  std::filesystem::remove(*state.folder / kJournalFile, ec);
}

}  // namespace

void record(const std::optional<std::filesystem::path>& folder, const Change& change) {
  std::lock_guard lock(live_mutex);
  Live& state = live();
  if (folder) state.folder = folder;
  const bool accepted = std::visit(
      [&](const auto& c) {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, NoteChange>) {
          return state.journal.add_note(c.text, c.t);
        } else {
          return state.journal.add_marker(c.t);
        }
      },
      change);
  if (!accepted || !state.folder) return;
  if (auto written = state.journal.write_to(*state.folder); !written) {
    brisel_core::log::warn(kTarget, "Could not journal markers and notes to {}: {}", state.folder->string(), written.error());
  }
}

void flush(const std::optional<std::filesystem::path>& folder) {
  {
    std::lock_guard lock(live_mutex);
    if (folder) live().folder = folder;
  }
  std::lock_guard lock(live_mutex);
  const Live& state = live();
  if (state.folder && !state.journal.empty()) (void)state.journal.write_to(*state.folder);
}

MarkersAndNotes take_merged(MarkersAndNotes extras) { return take_for_save(std::move(extras)).merged; }

Taken take_for_save(MarkersAndNotes extras) {
  std::lock_guard lock(live_mutex);
  Live& state = live();
  Taken taken{state.journal.merge_into(std::move(extras)), std::move(state.journal), state.folder};
  remove_journal_file(state);
  state.journal = {};
  state.folder.reset();
  return taken;
}

void put_back(const Taken& taken) {
  std::lock_guard lock(live_mutex);
  Live& state = live();
  if (!state.folder) state.folder = taken.folder;
  for (const double t : taken.journal.markers()) state.journal.add_marker(t);
  for (const auto& note : taken.journal.notes()) state.journal.add_note(note.text, note.t);
  if (state.folder && !state.journal.empty()) {
    if (auto written = state.journal.write_to(*state.folder); !written) {
      brisel_core::log::warn(kTarget, "Could not journal markers and notes to {}: {}", state.folder->string(), written.error());
    }
  }
}

void set_calendar_event(std::optional<CalendarEventLink> link) {
  std::lock_guard lock(live_mutex);
  live().calendar_event = std::move(link);
}

std::optional<CalendarEventLink> take_calendar_event() {
  std::lock_guard lock(live_mutex);
  return std::exchange(live().calendar_event, std::nullopt);
}

void reset() {
  std::lock_guard lock(live_mutex);
  live() = {};
}

void discard() {
  std::lock_guard lock(live_mutex);
  remove_journal_file(live());
  live() = {};
}

Snapshot snapshot() {
  std::lock_guard lock(live_mutex);
  return {live().journal, live().folder};
}

}  // namespace app_lib::audio::recording_extras
